#include "platform/linux/uvc_descriptors.h"

#include <algorithm>
#include <cstdio>

#include "platform/linux/errno_map.h"
#include "platform/platform.h"

namespace platform::linux_uvc {

namespace {

constexpr std::uint8_t kTypeConfiguration = 0x02;
constexpr std::uint8_t kTypeInterface = 0x04;
constexpr std::uint8_t kTypeClassInterface = 0x24;

constexpr std::uint8_t kClassVideo = 0x0E;
constexpr std::uint8_t kSubclassVideoControl = 0x01;

constexpr std::uint8_t kVcInputTerminal = 0x02;
constexpr std::uint8_t kVcOutputTerminal = 0x03;
constexpr std::uint8_t kVcSelectorUnit = 0x04;
constexpr std::uint8_t kVcProcessingUnit = 0x05;
constexpr std::uint8_t kVcExtensionUnit = 0x06;
constexpr std::uint8_t kVcEncodingUnit = 0x07;

constexpr std::uint16_t kTerminalStreaming = 0x0101;
constexpr std::uint16_t kTerminalCamera = 0x0201;
constexpr std::uint16_t kTerminalMediaTransportInput = 0x0202;
constexpr std::uint16_t kTerminalMediaTransportOutput = 0x0302;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A class-specific VideoControl descriptor d of length len (len >= 3 checked).
// Appends its entity, if it describes one. False when it is too short for
// the fields it announces.
bool ParseVideoControlEntity(const std::uint8_t* d, std::size_t len, std::vector<UvcEntity>* entities) {
    UvcEntity e;
    switch (d[2]) {
        case kVcInputTerminal: {
            if (len < 8) return false;
            std::uint16_t type = Le16(d + 4);
            e.kind = type == kTerminalCamera               ? EntityKind::CameraTerminal
                     : type == kTerminalMediaTransportInput ? EntityKind::MediaTransportInput
                     : type == kTerminalStreaming           ? EntityKind::StreamingTerminal
                                                            : EntityKind::InputTerminal;
            break;
        }
        case kVcOutputTerminal: {
            if (len < 9) return false;
            std::uint16_t type = Le16(d + 4);
            e.kind = type == kTerminalStreaming               ? EntityKind::StreamingTerminal
                     : type == kTerminalMediaTransportOutput ? EntityKind::MediaTransportOutput
                                                             : EntityKind::OutputTerminal;
            break;
        }
        case kVcSelectorUnit: {
            // bUnitID, bNrInPins, baSourceID[p], iSelector
            if (len < 5 || len < 6u + d[4]) return false;
            e.kind = EntityKind::SelectorUnit;
            break;
        }
        case kVcProcessingUnit: {
            // bUnitID, bSourceID, wMaxMultiplier, bControlSize n, bmControls[n], iProcessing
            if (len < 8 || len < 9u + d[7]) return false;
            e.kind = EntityKind::ProcessingUnit;
            break;
        }
        case kVcExtensionUnit: {
            // bUnitID, guidExtensionCode[16], bNumControls, bNrInPins p, baSourceID[p],
            // bControlSize n, bmControls[n], iExtension: 24 + p + n bytes.
            if (len < 24) return false;
            std::size_t p = d[21];
            if (len < 24 + p) return false;
            std::size_t n = d[22 + p];
            if (len < 24 + p + n) return false;
            e.kind = EntityKind::ExtensionUnit;
            // guidExtensionCode is stored as the device sends it: the first
            // three fields little-endian, the last eight bytes in order.
            e.guid.data1 = Le32(d + 4);
            e.guid.data2 = Le16(d + 8);
            e.guid.data3 = Le16(d + 10);
            for (std::size_t i = 0; i < 8; ++i) e.guid.data4[i] = d[12 + i];
            e.numControls = d[20];
            e.controls.assign(d + 23 + p, d + 23 + p + n);
            break;
        }
        case kVcEncodingUnit: {
            if (len < 4) return false;
            e.kind = EntityKind::EncodingUnit;
            break;
        }
        default:
            return true;  // header and descriptors that describe no entity
    }
    e.id = d[3];
    entities->push_back(std::move(e));
    return true;
}

}  // namespace

HRESULT ParseUsbDescriptors(std::span<const std::uint8_t> bytes, std::vector<VideoControlInterface>* out) {
    if (out == nullptr) return E_POINTER;
    out->clear();
    std::vector<VideoControlInterface> found;

    const std::size_t size = bytes.size();
    std::size_t pos = 0;
    std::size_t configEnd = 0;  // end of the configuration being walked; 0 outside one
    std::uint8_t configValue = 0;
    VideoControlInterface* current = nullptr;  // VideoControl interface collecting entities

    while (pos < size) {
        if (configEnd != 0 && pos >= configEnd) configEnd = 0;
        const std::uint8_t* d = bytes.data() + pos;
        if (configEnd != 0) {
            // Inside a configuration the USB core reads descriptors up to the
            // first that cannot be walked (a length below 2, or one past the
            // configuration's end) and ignores the remainder, as it ignores
            // a trailing byte; the driver binds to what came before.
            const std::size_t left = configEnd - pos;
            if (left < 2 || d[0] < 2 || d[0] > left) {
                pos = configEnd;
                current = nullptr;
                continue;
            }
        } else if (size - pos < 2 || d[0] < 2 || d[0] > size - pos) {
            // Outside every configuration: only the device descriptor is
            // there, and a length that cannot be walked ends the data.
            return E_INVALID_DATA;
        }
        const std::size_t len = d[0];
        const std::uint8_t type = d[1];

        if (type == kTypeConfiguration) {
            // The core refuses a configuration whose own header is broken.
            if (configEnd != 0 || len < 9) return E_INVALID_DATA;
            const std::size_t total = Le16(d + 2);
            if (total < len) return E_INVALID_DATA;
            // A configuration shorter than it claims is used as far as it goes.
            configEnd = pos + std::min(total, size - pos);
            configValue = d[5];
            current = nullptr;
        } else if (type == kTypeInterface) {
            current = nullptr;
            // The core skips a short interface descriptor, and with it the
            // class descriptors that follow it.
            if (len >= 9) {
                const bool videoControl = d[5] == kClassVideo && d[6] == kSubclassVideoControl;
                // Class-specific VideoControl descriptors follow alternate setting 0.
                if (configEnd != 0 && videoControl && d[3] == 0) {
                    found.push_back(VideoControlInterface{configValue, d[2], {}});
                    current = &found.back();
                }
            }
        } else if (type == kTypeClassInterface && current != nullptr) {
            // uvcvideo does not bind a function with a unit it cannot read.
            if (len < 3) return E_INVALID_DATA;
            if (!ParseVideoControlEntity(d, len, &current->entities)) return E_INVALID_DATA;
        }
        pos += len;
    }

    for (const auto& vc : found)
        for (std::size_t i = 0; i < vc.entities.size(); ++i)
            for (std::size_t j = i + 1; j < vc.entities.size(); ++j)
                if (vc.entities[i].id == vc.entities[j].id) return E_INVALID_DATA;

    *out = std::move(found);
    return S_OK;
}

const VideoControlInterface* FindVideoControl(const std::vector<VideoControlInterface>& all, int configuration,
                                              std::uint8_t interfaceNumber) {
    for (const auto& vc : all)
        if (vc.interfaceNumber == interfaceNumber && (configuration < 0 || vc.configuration == configuration))
            return &vc;
    return nullptr;
}

Guid NodeTypeOf(EntityKind kind) {
    switch (kind) {
        case EntityKind::ExtensionUnit: return KSNODETYPE_DEV_SPECIFIC;
        case EntityKind::CameraTerminal: return KSNODETYPE_VIDEO_CAMERA_TERMINAL;
        case EntityKind::MediaTransportInput: return KSNODETYPE_VIDEO_INPUT_MTT;
        case EntityKind::MediaTransportOutput: return KSNODETYPE_VIDEO_OUTPUT_MTT;
        case EntityKind::InputTerminal: return KSNODETYPE_VIDEO_INPUT_TERMINAL;
        case EntityKind::OutputTerminal: return KSNODETYPE_VIDEO_OUTPUT_TERMINAL;
        case EntityKind::StreamingTerminal: return KSNODETYPE_VIDEO_STREAMING;
        case EntityKind::SelectorUnit: return KSNODETYPE_VIDEO_SELECTOR;
        case EntityKind::ProcessingUnit: return KSNODETYPE_VIDEO_PROCESSING;
        // Encoding units have no node type of their own; they show as
        // processing nodes, which is what they do to the stream.
        case EntityKind::EncodingUnit: return KSNODETYPE_VIDEO_PROCESSING;
    }
    return Guid{};
}

std::string NodeNameOf(const UvcEntity& entity) {
    const char* what = "Unit";
    switch (entity.kind) {
        case EntityKind::ExtensionUnit: what = "Extension Unit"; break;
        case EntityKind::CameraTerminal: what = "Camera Terminal"; break;
        case EntityKind::MediaTransportInput: what = "Media Transport Input Terminal"; break;
        case EntityKind::MediaTransportOutput: what = "Media Transport Output Terminal"; break;
        case EntityKind::InputTerminal: what = "Input Terminal"; break;
        case EntityKind::OutputTerminal: what = "Output Terminal"; break;
        case EntityKind::StreamingTerminal: what = "Streaming Terminal"; break;
        case EntityKind::SelectorUnit: what = "Selector Unit"; break;
        case EntityKind::ProcessingUnit: what = "Processing Unit"; break;
        case EntityKind::EncodingUnit: what = "Encoding Unit"; break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s %u", what, static_cast<unsigned>(entity.id));
    return text;
}

}  // namespace platform::linux_uvc
