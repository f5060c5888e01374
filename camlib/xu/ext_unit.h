// Property channels to the camera's extension units.
//
// Every command the library sends to a camera is a node property request on
// the capture filter: a property set (GUID), a one-byte control selector, a
// get/set flag word and the node id of the extension unit. ExtUnitChannel is
// one such channel; ExtUnitDevice is the camera's main channel (`pExt`), which
// also carries the device-type marker and the chip type letters.
//
// Usable after: construction, storing the filter's KsControl in `control`,
// and a successful node search (FindNode, or VerifyDevice for the main
// channel), which fills the request's property set and node id.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace xu {

// Property sets of the camera's extension units.
inline constexpr platform::Guid kMainXuGuid = platform::Guid::Parse("{63610682-5070-49AB-B8CC-B3855E8D221D}");
inline constexpr platform::Guid kMainXuGuidAlt = platform::Guid::Parse("{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}");
inline constexpr platform::Guid kUartXuGuid = platform::Guid::Parse("{D5C2F42C-1808-4D9F-BE56-753E271C9244}");
inline constexpr platform::Guid kI2cXuGuid = platform::Guid::Parse("{B726ABEA-8E72-4154-BDEA-EAA0940F79C8}");

// Request flags (property type | topology).
inline constexpr std::uint32_t kFlagsGet = platform::KSPROPERTY_TYPE_GET | platform::KSPROPERTY_TYPE_TOPOLOGY;
inline constexpr std::uint32_t kFlagsSet = platform::KSPROPERTY_TYPE_SET | platform::KSPROPERTY_TYPE_TOPOLOGY;

// Node id of a channel before any node search.
inline constexpr std::uint32_t kInitialNodeId = 3;

// Selectors of the main extension unit. Multi-byte values are little-endian.
inline constexpr std::uint8_t SEL_REG_ADDR = 2;        // set, 2: register address for SEL_REG_DATA
inline constexpr std::uint8_t SEL_REG_DATA = 3;        // set/get, 1: register data byte
inline constexpr std::uint8_t SEL_CMD_SLOT = 7;        // set, 1: flash command slot (1..12 table, 13 ident read)
inline constexpr std::uint8_t SEL_CMD_BYTE = 8;        // set, 1: command byte for the slot of SEL_CMD_SLOT
inline constexpr std::uint8_t SEL_ISP_ENABLE = 9;      // set/get, 1: programming mode ("XU_ISP_ENABLE")
inline constexpr std::uint8_t SEL_DFU_ACCESS = 10;     // set, size (1,024): DFU data block
inline constexpr std::uint8_t SEL_DFU_CHECKSUM = 11;   // get, 1: DFU checksum
inline constexpr std::uint8_t SEL_DL_FINISH = 12;      // set, 1: end of download (value 1)
inline constexpr std::uint8_t SEL_SECTOR_ERASE = 13;   // set, 4: erase the 4,096-byte sector at this address
inline constexpr std::uint8_t SEL_FLASH_ADDR = 14;     // set, 4: address for SEL_FLASH_DATA / SEL_FLASH_WINDOW
inline constexpr std::uint8_t SEL_FLASH_DATA = 15;     // set/get, size (1,024 or 4,096): flash chunk
inline constexpr std::uint8_t SEL_FLASH_ATTR = 16;     // set, 1: flash attribute of the command table
inline constexpr std::uint8_t SEL_VARIANT = 17;        // size only: 4 marks a chip variant
inline constexpr std::uint8_t SEL_FLASH_WINDOW = 22;   // set/get 64: window at SEL_FLASH_ADDR; set 4: dump start
inline constexpr std::uint8_t SEL_FLASH_ID_DUMP = 23;  // get 3: flash identification; get size: dump block
inline constexpr std::uint8_t SEL_CHIP_ERASE_BLOCK = 24;  // set, 27: DFU chip erase block
inline constexpr std::uint8_t SEL_LONG_ADDR = 26;      // set, 4: 32-bit address, bit 23 set for a read
inline constexpr std::uint8_t SEL_LONG_DATA = 27;      // get, 4: data at SEL_LONG_ADDR
inline constexpr std::uint8_t SEL_SIGNATURE = 31;      // set, 32: secure download signature value

inline constexpr std::uint32_t kFlashWindowSize = 64;
inline constexpr std::uint32_t kSectorSize = 4096;

// A node search ended without a matching node.
inline constexpr HRESULT kNoMatchingNode = 1;

// The device answers "not ready" while it settles; node searches retry that
// answer 20 ms apart, but a device that never leaves the state must not hold
// the caller forever: after this many retries the search ends with the
// not-ready answer (about 4 s for FindNode, 2 s for FindNodeWithSize).
inline constexpr unsigned kNotReadyRetryLimit = 100;
inline constexpr std::uint32_t kNotReadyPauseMs = 20;

// Transfer sizes reported by the device are untrusted. A size of 0 would make
// a chunk loop spin forever and a huge one would allocate without bound.
inline constexpr std::uint32_t kMaxTransferSize = 65536;
// Range transfers index the caller's buffer by flash address and always move
// whole chunks; callers size their buffers with a margin of one chunk of at
// most this many bytes, so a larger chunk would run past the buffer.
inline constexpr std::uint32_t kMaxChunkMargin = 4096;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA): a transfer size the device reported
// is out of range.
inline constexpr HRESULT E_BAD_TRANSFER_SIZE = 0x8007000D;

// Checks a transfer size the device reported against [1, limit]; logs and
// returns E_BAD_TRANSFER_SIZE when it is outside. `selector` names the control
// in the log line.
[[nodiscard]] HRESULT CheckTransferSize(std::uint8_t selector, std::uint32_t size,
                                        std::uint32_t limit = kMaxTransferSize);

// The flash-data control (selector 15) moves 1,024 or 4,096 bytes a chunk;
// the sector, image and read-back buffers and the chunk loops are built for
// those two sizes only. Any other size the device reports is refused here,
// before anything is erased or written: logged, E_BAD_TRANSFER_SIZE.
inline constexpr std::uint32_t kFlashChunkSmall = 1024;
inline constexpr std::uint32_t kFlashChunkSector = 4096;
[[nodiscard]] HRESULT CheckFlashChunkSize(std::uint32_t size);

// How many requests, on every channel of the process, found their device gone
// (E_DEVICE_NOT_FUNCTIONING) since a camera was last bound afresh
// (NoteCameraOpened, at every successful initialisation of a handle). A
// download may end with a code of its own after such an answer; its caller
// tells a camera that was cut off from a refused or failed download by this
// count. A restart the download asks for ends with the camera bound afresh,
// so the answers it cut short do not count.
[[nodiscard]] std::uint64_t DeviceGoneAnswers();
void NoteCameraOpened();

}  // namespace xu

class ExtUnitChannel {
public:
    ExtUnitChannel();
    virtual ~ExtUnitChannel();
    ExtUnitChannel(const ExtUnitChannel&) = delete;
    ExtUnitChannel& operator=(const ExtUnitChannel&) = delete;

    // get `length` bytes of `selector` into buffer. E_POINTER without a
    // control, E_CANCELLED when the thread's download was cancelled; otherwise
    // the platform's answer unchanged.
    [[nodiscard]] HRESULT Get(std::uint8_t selector, std::uint32_t length, void* buffer);
    // set `length` bytes of `selector` from buffer.
    [[nodiscard]] HRESULT Set(std::uint8_t selector, std::uint32_t length, const void* buffer);
    // Size query: on the platform's "more data" answer stores the byte count
    // and returns 0; any other answer is returned and *size left untouched.
    [[nodiscard]] HRESULT GetSize(std::uint8_t selector, std::uint32_t* size);

    // Finds the vendor-specific node that answers a size probe for selector 0
    // in `propertySet`. 0 found (the request now addresses it); kNoMatchingNode
    // when no node answered, after which `control` is released; a topology
    // failure, E_DEVICE_NOT_READY after kNotReadyRetryLimit retries, or
    // E_CANCELLED.
    [[nodiscard]] HRESULT FindNode(platform::KsTopologyInfo* topology);

    // Set before a node search; copied into the request when a node is chosen.
    platform::Guid propertySet{};
    std::uint32_t nodeId = xu::kInitialNodeId;
    // The capture filter's control; null makes every request fail with E_POINTER.
    std::shared_ptr<platform::KsControl> control;
    // Reused by every call; filled by the node searches.
    platform::KsNodeRequest request{};

protected:
    // One request with the cancellation and null-control checks.
    [[nodiscard]] HRESULT Request(std::uint8_t selector, std::uint32_t flags, void* data, std::uint32_t length,
                                  std::uint32_t* returned);
    void SelectNode(std::uint32_t index);
};

class ExtUnitDevice : public ExtUnitChannel {
public:
    ExtUnitDevice();
    ~ExtUnitDevice() override;

    // Finds the vendor-specific node of `propertySet` whose `selector` has
    // `expectedSize` bytes. 0 found; kNoMatchingNode none; a node-count failure,
    // E_DEVICE_NOT_READY after kNotReadyRetryLimit retries, or E_CANCELLED.
    [[nodiscard]] HRESULT FindNodeWithSize(platform::KsTopologyInfo* topology, std::uint8_t selector,
                                           std::uint32_t expectedSize);
    // FindNodeWithSize on the first-choice main property set, then on the second.
    [[nodiscard]] HRESULT VerifyXu(platform::KsTopologyInfo* topology, std::uint8_t selector,
                                   std::uint32_t expectedSize);
    // The device check: selectors 2 (2 bytes) and 3 (1 byte), and 10 + 15 of
    // 1,024 bytes, or 15 of 4,096, or 23 of 4,096. 0 accepted.
    [[nodiscard]] HRESULT VerifyDevice(platform::KsTopologyInfo* topology);

    // 3 after construction, 0 when the driver offers its custom interface;
    // VerifyDevice turns 3 into 2 and 0 into 1.
    std::uint32_t dt = 3;
    char ChipType = 'd';
    char ChipSubType = 'd';
    // Chip-select level of the register-level SPI engine on this camera: 2 for
    // chip types 'f' and 'g', 0 for every other chip; written by chip
    // recognition, 0 until then.
    std::uint8_t spiCsActive = 0;
};
