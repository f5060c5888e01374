// The cameras as klm-tool names and lists them: ids, listing lines, the JSON
// of each, and the camera a command reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/camlib_cameras.h"
#include "app/core/engine.h"
#include "app/core/image_identity.h"
#include "app/core/phrases.h"
#include "app/core/updater.h"

namespace cli {

struct Options;

struct Listed {
    app::CameraRecord record;
    std::optional<std::uint8_t> flashType;
    HRESULT flashTypeResult = 0;
    std::string id;    // the USB port path: stable while the camera stays in its port
    std::string node;  // the device node where the system has one
};
std::string FlashPartName(std::uint8_t type);

// One spelling for every state the tool names, in its text and its JSON.
const char* Verdict(const app::CameraRecord& r);
const char* OutcomeName(app::SearchOutcome o);
const char* OutcomeName(app::UpdateOutcome o);

// A camera's id: its USB port path as the platform knows it. A backend that
// cannot tell gives its location text ("Port_#0004.Hub_#0001" is hub 1, port
// 4), and without that the hub and port of the record.
std::string CameraId(const app::CameraRecord& r, std::string* node = nullptr);

// --device names this camera: by its id, or by its device node.
bool Names(const std::string& device, const std::string& id, const std::string& node);

// "Camera at 1-2 (/dev/video0)".
app::Text DescribeCamera(const Listed& l);
// The ids of the cameras, for a message that asks the user to choose.
app::Text IdList(const std::vector<Listed>& listed, bool modelOnly);

// Flash type of every camera of the model, for the listing. The camera to
// update was queried by the search itself; the answer is reused.
std::vector<Listed> ListCameras(const app::SearchResult& search, app::CameraLibrary& cameras);

nlohmann::json CameraJson(std::size_t index, const Listed& l, bool details);
// A camera as it was before or came back after an update: its identity and
// what it runs.
nlohmann::json IdentityJson(const std::optional<app::CameraRecord>& r);
std::string IdentityText(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev);
// What a camera that came back runs, in words.
app::Text RunningText(const app::CameraRecord& r);

// One line of the listing; with details, every field of the device
// information under it.
void PrintCameraLine(std::size_t index, const Listed& l, bool details);

bool SameModel(const app::CameraRecord& r, const app::ImageIdentity& id);

// The camera that verify and dump read: the one --device names, else the
// only camera of the model. Of several, none is read unasked: the answer
// would be about a camera the user may not mean. The camera goes into the
// document. Its index, or -1 with *exitCode set to that of the refusal, said.
std::int32_t ChooseCamera(app::CamlibCameras& cameras, const std::vector<Listed>& listed, const Options& opt,
                          nlohmann::json* doc, int* exitCode);
// The result of a read of the chosen camera's flash into the document:
// kExitOk, or the exit code of the failure, said.
int FlashReadOutcome(HRESULT result, nlohmann::json* doc);

}  // namespace cli
