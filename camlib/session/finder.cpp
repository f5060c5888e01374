#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camlib/diag/log.h"
#include "camlib/session/camera.h"
#include "camlib/session/device_info_scope.h"
#include "camlib/session/recognize.h"
#include "camlib/session/text_util.h"
#include "camlib/xu/ext_unit.h"

using namespace session_detail;

namespace {

// Device-installation answers are untrusted sizes; a property larger than this
// is refused rather than allocated.
constexpr std::uint32_t kMaxPropertyBytes = 64 * 1024;

// The device path field in a candidate is wider than the one in a record.
constexpr std::size_t kCandidatePathChars = sizeof(CamCandidate{}.devicePath) - 1;

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// The decimal number at the start of text; 0 when there is none. Saturates
// at 255, the width of the record field.
std::uint8_t LeadingDecimalByte(std::string_view text) {
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return 255;
    }
    return static_cast<std::uint8_t>(value);
}

// Reads a device property with the two-call idiom, growing the buffer while
// the platform asks for more. False when it cannot be read or is oversized.
bool ReadProperty(platform::DeviceInstallation& devices, platform::DevNode node, platform::DeviceProperty property,
                  std::vector<std::uint8_t>* out) {
    std::uint32_t required = 0;
    std::uint32_t answer = devices.GetProperty(node, property, nullptr, 0, &required);
    for (int round = 0; round < 8 && answer == ERROR_INSUFFICIENT_BUFFER_CODE; ++round) {
        if (required == 0 || required > kMaxPropertyBytes) return false;
        out->assign(required, 0);
        answer = devices.GetProperty(node, property, out->data(), required, &required);
    }
    return answer == ERROR_SUCCESS_CODE && !out->empty();
}

// NUL-terminated text at the start of a property buffer.
std::string_view PropertyText(const std::vector<std::uint8_t>& buffer) {
    const char* p = reinterpret_cast<const char*>(buffer.data());
    return std::string_view(p, strnlen(p, buffer.size()));
}

enum class Search { Found, NotFound, ListFailed, EnumFailed };

// What a device-information read learns of one device besides its identifier.
struct DeviceFacts {
    bool addressRead = false;
    std::uint8_t address = 0;
    bool locationRead = false;
    std::string location;
    std::string hardwareId;  // empty when it cannot be read
    bool hubRead = false;
    std::string hubId;
};

DeviceFacts ReadFacts(platform::DeviceInstallation& devices, platform::DevNode node) {
    DeviceFacts f;
    std::vector<std::uint8_t> buffer;
    f.addressRead = ReadProperty(devices, node, platform::DeviceProperty::Address, &buffer);
    if (!f.addressRead) return f;  // the device is passed over; nothing else is read
    f.address = buffer[0];
    f.locationRead = ReadProperty(devices, node, platform::DeviceProperty::LocationInformation, &buffer);
    if (f.locationRead) f.location = std::string(PropertyText(buffer));
    if (ReadProperty(devices, node, platform::DeviceProperty::HardwareId, &buffer))
        f.hardwareId = std::string(PropertyText(buffer));
    platform::DevNode parent = 0;
    platform::DevNode hub = 0;
    f.hubRead = devices.GetParent(node, &parent) == ERROR_SUCCESS_CODE &&
                devices.GetParent(parent, &hub) == ERROR_SUCCESS_CODE &&
                devices.GetInstanceId(hub, &f.hubId) == ERROR_SUCCESS_CODE;
    return f;
}

// The present devices of one class, in the platform's order.
struct ClassListing {
    bool listed = false;               // the device list could be made
    std::uint32_t endAnswer = 0;       // what ended the walk: no-more-items or an error
    struct Device {
        platform::DevNode node = 0;
        bool idRead = false;
        std::string id;                // lower case
        std::optional<DeviceFacts> facts;  // read at the first match
    };
    std::vector<Device> devices;
    // Where the walk for a path ended, kept for the reads that log nothing
    // per device: the device it matched with what it wrote into a zeroed
    // record, or none (the end of the list).
    struct End {
        std::optional<std::size_t> index;
        Information_OS written{};
    };
    std::map<std::string, End, std::less<>> ends;
};

// Writes what a match wrote: every field it always sets, and the location and
// hub only when they could be read (otherwise the record keeps its own).
void ApplyMatch(Information_OS* record, const Information_OS& written, const DeviceFacts& facts) {
    std::memcpy(record->DevicePath, written.DevicePath, sizeof record->DevicePath);
    std::memcpy(record->DeviceID, written.DeviceID, sizeof record->DeviceID);
    record->MI = written.MI;
    record->Port = written.Port;
    record->VID = written.VID;
    record->PID = written.PID;
    record->REV = written.REV;
    if (facts.locationRead) std::memcpy(record->LocationInfo, written.LocationInfo, sizeof record->LocationInfo);
    if (facts.hubRead) std::memcpy(record->HubName, written.HubName, sizeof record->HubName);
}

ClassListing ListClass(platform::DeviceInstallation& devices, const platform::Guid& deviceClass) {
    ClassListing listing;
    std::unique_ptr<platform::DeviceInfoList> list;
    if (devices.GetPresentDevices(deviceClass, &list) != ERROR_SUCCESS_CODE || !list) return listing;
    listing.listed = true;
    for (std::uint32_t index = 0;; ++index) {
        ClassListing::Device d;
        std::uint32_t answer = list->EnumDevice(index, &d.node);
        if (answer != ERROR_SUCCESS_CODE) {
            listing.endAnswer = answer;
            return listing;
        }
        std::string rawId;
        d.idRead = devices.GetInstanceId(d.node, &rawId) == ERROR_SUCCESS_CODE;
        if (d.idRead) d.id = LowerAscii(rawId);
        listing.devices.push_back(std::move(d));
    }
}

// The listing of a search in progress on this thread (DeviceInfoScope).
struct Snapshot {
    std::map<std::string, ClassListing> classes;  // by the class GUID's bytes
};
thread_local Snapshot* activeSnapshot = nullptr;

// The device-information search of one device class for `path` (lower case).
// `owner`, when given, is the camera whose own record is read: it adds its
// log lines and receives the friendly name.
Search SearchClass(Information_OS* record, std::string_view path, const platform::Guid& deviceClass,
                   CamSession* owner) {
    platform::DeviceInstallation& devices = platform::Current().Devices();
    // Listed afresh for this read, or once for the whole search in progress.
    ClassListing fresh;
    ClassListing* listing = &fresh;
    if (activeSnapshot) {
        const std::string key(reinterpret_cast<const char*>(&deviceClass), sizeof deviceClass);
        auto [it, added] = activeSnapshot->classes.try_emplace(key);
        if (added) it->second = ListClass(devices, deviceClass);
        listing = &it->second;
    } else {
        fresh = ListClass(devices, deviceClass);
    }
    if (!listing->listed) {
        if (owner) KLOG_DBG("camera::SetupDiGetClassDevs fail : INVALID_HANDLE_VALUE\n");
        return Search::ListFailed;
    }
    // A read without an owner logs nothing for the devices it passes over:
    // within one listing, a path read before ends where it ended then.
    ClassListing::End* end = nullptr;
    if (activeSnapshot && !owner) {
        if (auto it = listing->ends.find(path); it != listing->ends.end()) {
            const ClassListing::End& known = it->second;
            if (!known.index)
                return listing->endAnswer == ERROR_NO_MORE_ITEMS_CODE ? Search::NotFound : Search::EnumFailed;
            ApplyMatch(record, known.written, *listing->devices[*known.index].facts);
            return Search::Found;
        }
        end = &listing->ends[std::string(path)];
    }

    std::string normalised(path);
    for (char& c : normalised)
        if (c == '#') c = '\\';
    normalised = LowerAscii(normalised);

    for (std::size_t index = 0;; ++index) {
        if (index == listing->devices.size()) {
            if (listing->endAnswer == ERROR_NO_MORE_ITEMS_CODE) return Search::NotFound;
            if (owner) KLOG_ERR("camera::Get_information_OS() ERROR or NO ITEM");
            return Search::EnumFailed;
        }
        ClassListing::Device& device = listing->devices[index];
        if (!device.idRead) continue;
        const std::string& id = device.id;
        if (id.empty() || normalised.find(id) == std::string::npos) {
            if (owner) KLOG_INF("camera::not match, see the next one.\n");
            continue;
        }
        // Filled on a copy: a device that turns out not to match leaves the
        // caller's record as it was.
        Information_OS staged = *record;
        Information_OS* info = &staged;
        CopyField(info->DevicePath, path);
        CopyField(info->DeviceID, id);

        // USB\VID_2588&PID_F401&MI_00\7&1A2B&0&0000: the interface number
        // follows "MI_" in the second part, the unique part is the second
        // "&" token of the instance part.
        std::vector<std::string_view> parts = Split(id, '\\');
        std::uint8_t mi = 0;
        std::string_view unique;
        if (parts.size() > 1) {
            std::vector<std::string_view> tokens = Split(parts[1], '&');
            if (tokens.size() > 2) {
                std::size_t underscore = tokens[2].find('_');
                if (underscore != std::string_view::npos) mi = LeadingDecimalByte(tokens[2].substr(underscore + 1));
            }
        }
        if (parts.size() > 2) {
            std::vector<std::string_view> tokens = Split(parts[2], '&');
            if (tokens.size() > 1) unique = tokens[1];
        }
        info->MI = mi;
        if (path.find(unique) == std::string_view::npos) {
            if (owner) KLOG_INF("camera::not match, see the next one..\n");
            continue;
        }

        if (!device.facts || !activeSnapshot) device.facts = ReadFacts(devices, device.node);
        const DeviceFacts& facts = *device.facts;
        if (!facts.addressRead) {
            if (owner) KLOG_DBG("camera::Get_information_OS() ERROR_INSUFFICIENT_BUFFER!");
            continue;
        }
        std::uint8_t port = facts.address;
        if (mi == 2 && port > 1) port = static_cast<std::uint8_t>(port - 2);
        info->Port = port;

        if (facts.locationRead) CopyField(info->LocationInfo, facts.location);

        // The first hardware identifier has the fixed form
        // USB\VID_xxxx&PID_xxxx&REV_xxxx; a shorter one reads as NULs there.
        char hardwareId[32] = {};
        CopyField(hardwareId, facts.hardwareId);
        info->VID = ParseHex4(hardwareId + 8);
        info->PID = ParseHex4(hardwareId + 17);
        info->REV = ParseHex4(hardwareId + 26);

        std::vector<std::uint8_t> buffer;
        if (owner && ReadProperty(devices, device.node, platform::DeviceProperty::FriendlyName, &buffer)) {
            std::string_view friendly = PropertyText(buffer);
            CopyField(owner->friendlyName, friendly);
            if (!friendly.empty()) CopyField(info->FriendlyName, friendly);
        }

        if (facts.hubRead) CopyField(info->HubName, facts.hubId);

        if (owner) {
            KLOG_INF("---------------------------------\n");
            KLOG_INF("HubName:%s\n", info->HubName);
            KLOG_INF("DeviceID:%s\n", info->DeviceID);
            KLOG_INF("Port:%d\n", info->Port);
            KLOG_INF("MI:%d\n", info->MI);
            KLOG_INF("---------------------------------\n");
        }
        if (end) {
            end->index = index;
            ApplyMatch(&end->written, staged, facts);
        }
        *record = staged;
        return Search::Found;
    }
}

// Both device classes when none is given: the still-image class, then the
// camera class. 0, or 1 when a device list could not be made or walked.
HRESULT SearchDeviceInfo(Information_OS* info, std::string_view path, const platform::Guid* deviceClass,
                         CamSession* owner) {
    const platform::Guid first = deviceClass ? *deviceClass : platform::GUID_DEVCLASS_IMAGE;
    Search outcome = SearchClass(info, path, first, owner);
    if (outcome == Search::NotFound && first == platform::GUID_DEVCLASS_IMAGE)
        outcome = SearchClass(info, path, platform::GUID_DEVCLASS_CAMERA, owner);
    return (outcome == Search::Found || outcome == Search::NotFound) ? S_OK : 1;
}

std::vector<CamCandidate>& CandidateList() {
    static std::vector<CamCandidate> list;
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace session_detail {

DeviceInfoScope::DeviceInfoScope() : outermost_(activeSnapshot == nullptr) {
    if (outermost_) activeSnapshot = new Snapshot();
}

DeviceInfoScope::~DeviceInfoScope() {
    if (!outermost_) return;
    delete activeSnapshot;
    activeSnapshot = nullptr;
}

}  // namespace session_detail

std::uint16_t ParseHex4(const char* text) {
    if (!text) return 0xFFFF;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = text[i];
        // The rest of a short text counts as NUL, never read past it.
        if (c == '\0') break;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= ':' && c <= '?')
            digit = static_cast<unsigned>(c - ':' + 10);
        else if (c == ' ')
            digit = 0;
        else
            return 0xFFFF;
        value |= digit << (12 - 4 * i);
    }
    return static_cast<std::uint16_t>(value);
}

HRESULT Get_information_OS_By_DevicePath(Information_OS* info, const char* devicePath,
                                         const platform::Guid* deviceClass) {
    KLOG_SCOPE("Get_information_OS_By_DevicePath");
    if (!info || !devicePath) return KLOG_MISSING_PARAMETER();
    return SearchDeviceInfo(info, devicePath, deviceClass, nullptr);
}

HRESULT camera::Get_information_OS(Information_OS* info, const platform::Guid* deviceClass) {
    KLOG_SCOPE("camera::Get_information_OS");
    if (!info) return KLOG_MISSING_PARAMETER();
    if (!hand) {
        KLOG_ERR("hand is NULL\r\n");
        return E_POINTER;
    }
    std::string path(FieldText(hand->session.devicePath));
    return SearchDeviceInfo(info, path, deviceClass, &hand->session);
}

// ---------------------------------------------------------------------------

std::vector<CamCandidate>& m_cam_finder::Candidates() { return CandidateList(); }

void m_cam_finder::ClearCandidates() { std::vector<CamCandidate>().swap(CandidateList()); }

HRESULT m_cam_finder::Howmany_Quorran_Camera(std::uint32_t* count) {
    KLOG_SCOPE("m_cam_finder::Howmany_Quorran_Camera");
    ClearCandidates();
    platform::ComScope com;
    DeviceInfoScope oneListing;
    std::uint32_t found = 0;
    HRESULT result = Howmany_Quorran_NormalCamera(&found, CandidateList());
    if (count) *count = found;
    KLOG_DBG("find %d\n", static_cast<int>(found));
    return result;
}

HRESULT Howmany_Quorran_NormalCamera(std::uint32_t* count, std::vector<CamCandidate>& list) {
    KLOG_SCOPE("Howmany_Quorran_NormalCamera");
    if (!count) return KLOG_MISSING_PARAMETER();
    platform::ComScope com;
    constexpr HRESULT kEnumerationFailed = 648;

    std::shared_ptr<platform::DeviceEnumerator> deviceEnum;
    if (platform::Current().CreateSystemDeviceEnumerator(&deviceEnum) != S_OK || !deviceEnum) {
        KLOG_ERR("Create the System Device Enumerator.\r\n");
        KLOG_ERR("[0x%X]", kEnumerationFailed);
        return kEnumerationFailed;
    }
    std::shared_ptr<platform::MonikerEnum> monikers;
    if (deviceEnum->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers) != S_OK ||
        !monikers) {
        KLOG_ERR(" Obtain a class enumerator for the video compressor category fail\r\n");
        KLOG_ERR("[0x%X]", kEnumerationFailed);
        return kEnumerationFailed;
    }
    deviceEnum.reset();
    monikers->Reset();

    std::uint32_t found = 0;
    std::shared_ptr<platform::Moniker> moniker;
    while (monikers->Next(&moniker) == S_OK && moniker) {
        // Every probe works on its own throw-away data; only the candidate
        // record survives it.
        auto data = std::make_unique<camera::kData>();
        data->session.pExt = new ExtUnitDevice();
        data->state.channelsLent = true;
        ExtUnitDevice* ext = data->session.pExt;
        std::shared_ptr<platform::PropertyBag> bag;

        do {
            // A refused bind is named with its code: a device that Windows'
            // camera privacy setting blocks answers E_ACCESSDENIED here.
            const HRESULT bound = moniker->BindToFilter(&data->session.captureFilter);
            if (bound != S_OK || !data->session.captureFilter) {
                KLOG_ERR("  Binding IBaseFilter fail, next\r\n");
                KLOG_HR_ERR(bound != S_OK ? bound : E_NOINTERFACE);
                break;
            }
            std::string raw;
            if (moniker->BindToPropertyBag(&bag) != S_OK || !bag || bag->Read("DevicePath", &raw) != S_OK) break;
            std::string path = NormalisePath(raw);
            KLOG_INF("Read DevicePath : %s\r\n", path.c_str());
            if (!IsUsbPath(path)) break;

            HRESULT hr = data->session.captureFilter->QueryKsControl(&ext->control);
            std::shared_ptr<platform::KsTopologyInfo> topology;
            if (hr == S_OK) hr = data->session.captureFilter->QueryKsTopologyInfo(&topology);
            if (hr == S_OK) hr = ext->VerifyDevice(topology.get());
            topology.reset();
            if (hr != S_OK) {
                KLOG_HR_TRACE(hr);
                break;
            }

            CamCandidate candidate{};
            CopyField(candidate.devicePath, std::string_view(path).substr(0, kCandidatePathChars));
            hr = Get_information_OS_By_DevicePath(&candidate.information, candidate.devicePath, nullptr);
            if (hr != S_OK) {
                KLOG_HR_TRACE(hr);
                break;
            }
            candidate.probeMark = kCandidateProbed;
            std::uint8_t chipId = 0;
            hr = data->ReadASICRegister(chip::kRegChipId, &chipId);
            if (hr != S_OK) {
                // Recognition then sees a 0 byte; its registers decide.
                KLOG_DBG("Read IC fail, identification taken as 0\r\n");
                KLOG_HR_DBG(hr);
                chipId = 0;
            }
            (void)data->RecognizeChip(chipId, candidate.information.VID, candidate.information.PID,
                                      candidate.information.REV);
            candidate.chipType = ext->ChipType;
            list.push_back(candidate);
            ++found;
        } while (false);

        bag.reset();
        ext->control.reset();
        data->session.pAmp = false;
        data->session.captureFilter.reset();
        moniker.reset();
        data.reset();
    }
    monikers.reset();
    *count = found;
    return S_OK;
}
