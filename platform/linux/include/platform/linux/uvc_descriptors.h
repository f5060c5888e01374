// The UVC VideoControl units and terminals of a USB device, read from the raw
// descriptors that sysfs offers in the device's "descriptors" file (the device
// descriptor followed by every configuration descriptor with its interfaces).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/hresult.h"

namespace platform::linux_uvc {

enum class EntityKind {
    InputTerminal,
    CameraTerminal,
    MediaTransportInput,
    OutputTerminal,
    MediaTransportOutput,
    StreamingTerminal,
    SelectorUnit,
    ProcessingUnit,
    ExtensionUnit,
    EncodingUnit,
};

// One unit or terminal; guid, numControls and controls only for extension units.
struct UvcEntity {
    EntityKind kind = EntityKind::InputTerminal;
    std::uint8_t id = 0;
    Guid guid;
    std::uint8_t numControls = 0;
    std::vector<std::uint8_t> controls;  // bmControls: bit n set = selector n + 1 exists
};

// The entities of one VideoControl interface (class 0x0E, subclass 0x01), in
// descriptor order.
struct VideoControlInterface {
    std::uint8_t configuration = 0;  // bConfigurationValue of the configuration holding it
    std::uint8_t interfaceNumber = 0;
    std::vector<UvcEntity> entities;
};

// Walks the descriptors by bLength as the USB core does: inside a
// configuration, a descriptor whose length cannot be walked (below 2, or past
// the configuration's end) ends that configuration, and what came before it
// stands; a short interface descriptor is skipped with its class
// descriptors; a configuration shorter than its wTotalLength is read as far
// as the data goes. E_INVALID_DATA (0x8007000D) where the kernel would not
// bind either: a broken device or configuration header, a unit or terminal
// too short for the fields it announces, or two entities with the same id in
// one interface.
[[nodiscard]] HRESULT ParseUsbDescriptors(std::span<const std::uint8_t> bytes,
                                          std::vector<VideoControlInterface>* out);

// The VideoControl interface with that number in that configuration; any
// configuration when configuration is negative. Null when absent.
const VideoControlInterface* FindVideoControl(const std::vector<VideoControlInterface>& all, int configuration,
                                              std::uint8_t interfaceNumber);

// Topology node type and name of an entity: extension units are the standard
// vendor-specific node type, every other entity the video node type of its kind.
Guid NodeTypeOf(EntityKind kind);
std::string NodeNameOf(const UvcEntity& entity);

// Standard video node types of the kernel-streaming topology.
inline constexpr Guid KSNODETYPE_VIDEO_STREAMING = Guid::Parse("{DFF229E1-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_INPUT_TERMINAL = Guid::Parse("{DFF229E2-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_OUTPUT_TERMINAL = Guid::Parse("{DFF229E3-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_SELECTOR = Guid::Parse("{DFF229E4-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_PROCESSING = Guid::Parse("{DFF229E5-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_CAMERA_TERMINAL = Guid::Parse("{DFF229E6-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_INPUT_MTT = Guid::Parse("{DFF229E7-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_VIDEO_OUTPUT_MTT = Guid::Parse("{DFF229E8-F70F-11D0-B917-00A0C9223196}");

}  // namespace platform::linux_uvc
