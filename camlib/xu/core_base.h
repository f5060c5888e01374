// The per-camera state record and the base of every chip core.
//
// MyCoreExtBase is the common base of the camera's data object and of the
// chip cores. The camera's data owns a CameraState; a core is a typed view
// that borrows its camera's state (made for one call, see cores::WithCore),
// so it owns nothing and holds no copy. Its operations belong to several
// areas; each area defines its members in its own library (camlib/xu,
// camlib/flash) and declares them in its section below; the flash
// identification is camlib/flash's alone (flash_identification.h). Nothing
// here is virtual except the destructor: the camera chooses a core per call
// by its chip type.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "camlib/chip/chip_families.h"
#include "camlib/xu/flash_descriptor.h"
#include "platform/platform.h"

class ExtUnitChannel;
class ExtUnitDevice;
struct SpiCommandBlock;

// The device session: channels to the extension units, USB identity, names
// and platform interfaces. The camera's own data owns what these point to.
struct CamSession {
    ExtUnitDevice* pExt = nullptr;        // main extension-unit channel (owned by the camera's data)
    ExtUnitChannel* pUart = nullptr;      // UART extension unit channel
    ExtUnitChannel* pI2c = nullptr;       // I2C extension unit channel
    std::uint16_t vendorId = 0xFEFE;
    std::uint16_t productId = 0xFEFE;
    std::uint16_t revision = 0xFEFE;
    char devicePath[260] = {};            // lower case
    char friendlyName[260] = {};
    std::unique_ptr<std::uint8_t[]> workBuffer;
    std::uint8_t BldSourceType = 0;
    std::uint8_t BldTargetType = 0;
    std::uint8_t BldRomFlag = 0;
    std::uint32_t BldExtFlag = 0;
    std::shared_ptr<platform::CaptureFilter> captureFilter;
    // Whether the driver offers its custom camera property interface (only
    // its presence is used; no reference is held).
    bool pAmp = false;
};

// The flash identification last classified (flashId[0..2], zero until then)
// and the decrypted description copies, in file-name order.
struct FlashCache {
    std::array<std::uint8_t, 4> flashId{};
    std::vector<ExtensionFileEntry> extensionFiles;
};

// Everything one camera holds: owned by the camera's data, borrowed by the
// core that speaks for it.
struct CameraState {
    CamSession session;
    // Whether a core sees the session's channels. They are lent from a
    // successful binding until the next initialisation starts; a core made
    // in between (or after a binding that failed) works on `unbound`, which
    // has none, and answers as a core without a channel.
    bool channelsLent = false;
    CamSession unbound;

    // Calls on the camera's data itself identify the flash into `flash`;
    // each family's core into its own entry of `coreFlash`, which lasts as
    // long as the camera (a core is made per call). A Core_062 also hands
    // what it identifies on to `flash`.
    FlashCache flash;
    std::array<FlashCache, chip::kCoreCount> coreFlash{};

    // The commands of the custom flash (type 74) last sent to this camera,
    // for later loads of that type: the class 0 commands until then. Shared
    // by the camera's handle with each data it makes, so that a release and
    // a new binding within one update (a restart, a reopen) keep them (see
    // command_table.h).
    std::shared_ptr<FlashCommandTable> customFlashTable = std::make_shared<FlashCommandTable>(kClassZeroDefaultTable);

    // The signed image's sealed signature value and the value it holds,
    // sent to a secure 062 camera before its code.
    std::array<std::uint8_t, 512> secureWork{};
    std::uint16_t secureValueLength = 0;
    std::array<std::uint8_t, 32> secureValue{};

    // What the 062 mode preparation hands to the download that follows it
    // (see Core_062::headerCopyFound and keysSkipSecure).
    std::optional<std::uint32_t> headerCopyFound;
    std::optional<bool> keysSkipSecure;
};

class MyCoreExtBase {
private:
    // The camera's own state; null in a core (declared first: the references
    // below are bound to it).
    std::unique_ptr<CameraState> own_;

public:
    // A camera (or a stand-alone core): owns its state.
    MyCoreExtBase();
    // A core of `family` borrowing `camera`'s state.
    // `handsFlashToCamera`: what it identifies also goes to the camera's own
    // flash cache.
    MyCoreExtBase(MyCoreExtBase& camera, chip::CoreId family, bool handsFlashToCamera = false);
    virtual ~MyCoreExtBase();
    MyCoreExtBase(const MyCoreExtBase&) = delete;
    MyCoreExtBase& operator=(const MyCoreExtBase&) = delete;

    // The camera's state, owned here in the camera's data, borrowed in a core.
    CameraState& state;
    // The session this object works on: the camera's, or in a core made
    // while the channels are not lent, the empty one.
    CamSession& session;
    // This object's flash cache (see CameraState).
    std::array<std::uint8_t, 4>& flashId;
    std::vector<ExtensionFileEntry>& extensionFiles;

    // --- camlib/xu and camlib/flash: primitives and range transfers ---------
    // Register and flash primitives (camlib/xu/registers.h), sector erase and
    // write protection; the range transfers, which load the flash command
    // table first, are defined with the flash area (camlib/flash/range.h).
    // Each acts on session.pExt.

    // Receives a flash address from the range transfers and a small count from
    // SectorEraseRange; may be null.
    using ProgressCallback = void (*)(int);

    [[nodiscard]] HRESULT ReadASICRegister(std::uint16_t address, std::uint8_t* out);
    [[nodiscard]] HRESULT WriteASICRegister(std::uint16_t address, std::uint8_t value);
    // Writes (address, value) pairs in order; the first failure, already
    // logged by WriteASICRegister, ends it.
    [[nodiscard]] HRESULT WriteASICRegisters(std::initializer_list<std::pair<std::uint16_t, std::uint8_t>> writes);
    // At most 64 bytes (one flash window); more is E_INVALIDARG.
    [[nodiscard]] HRESULT ReadFlash64(std::uint32_t address, std::uint32_t length, std::uint8_t* out);
    [[nodiscard]] HRESULT ReadASICLong(std::uint32_t address, std::uint8_t out[4]);
    // length is the transfer size of selector 15 (at most xu::kMaxTransferSize).
    [[nodiscard]] HRESULT ReadFlashChunk(std::uint32_t address, std::uint32_t length, std::uint8_t* out);
    [[nodiscard]] HRESULT WriteFlashChunk(std::uint32_t address, std::uint32_t length, const std::uint8_t* data);
    [[nodiscard]] HRESULT EraseSector(std::uint32_t sectorIndex);
    // At most 32 bytes: the flash window on chips that have it, else the
    // register-level page program at the 16-bit address.
    [[nodiscard]] HRESULT WriteFlashSmall(std::uint32_t address, std::uint32_t length, const std::uint8_t* data);
    [[nodiscard]] HRESULT SpiWaitIdle();
    [[nodiscard]] HRESULT SpiWriteEnable();
    [[nodiscard]] HRESULT SpiWriteDisable();
    [[nodiscard]] HRESULT SpiEnableWriteStatus();
    // E_TIMEOUT after xu::kSpiReadyPollLimit busy answers; *status holds the last status.
    [[nodiscard]] HRESULT SpiWaitReady(std::uint8_t* status);
    [[nodiscard]] HRESULT SpiProgram(const SpiCommandBlock& block);
    [[nodiscard]] HRESULT SpiWriteStatus(std::uint8_t value, bool useEnableWriteStatus);
    [[nodiscard]] HRESULT ChipReset();
    [[nodiscard]] HRESULT ISPEnable();
    // Flash address of the two bytes whose mark makes the boot code start the
    // code in flash (ISPEnable spoils them): the device code offset | 0x100
    // on 'n', 0x100 on 'q', 0 elsewhere. Reads register 0x20D9 on 'n'.
    [[nodiscard]] HRESULT BootMarkAddress(std::uint32_t* address);
    // Erases sectors end-1 down to first; progress gets k / (end / 5 + 1), k from 5.
    [[nodiscard]] HRESULT SectorEraseRange(std::uint32_t first, std::uint32_t end, ProgressCallback progress);
    // 1 write-protected, 0 not or unknown, E_POINTER without pExt.
    [[nodiscard]] HRESULT CheckWriteProtected();
    // 0x8000 when bit 7 of register 0x20D9 is set, else 0.
    [[nodiscard]] HRESULT GetDeviceCodeOffset_056(std::uint32_t* offset);

    // Range transfers over [start, end). Buffers are indexed by flash address
    // and must hold end plus one chunk (4,096) bytes: the last chunk is whole.
    [[nodiscard]] HRESULT BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start,
                                          std::uint32_t end, std::uint8_t* statusByte, std::uint8_t* progressByte,
                                          ProgressCallback progressCallback);
    [[nodiscard]] HRESULT BasicUploadSF(std::uint8_t* data, FlashType flashType, std::uint32_t start,
                                        std::uint32_t end, ProgressCallback progressCallback);
    // Reads one 4,096-byte sector (low 24 bits of the index); 87 when the
    // flash type is refused or its command table cannot be sent; E_INVALIDARG
    // for sector 0xFFFFF and above, whose end lies beyond 32-bit addresses.
    [[nodiscard]] HRESULT Upload_Sector(std::uint8_t* destination, std::uint32_t sectorIndex, FlashType flashType);
    // Flash dump through selectors 22 and 23; `unused` is not read.
    [[nodiscard]] HRESULT BasicUploadMCM(std::uint8_t* data, void* unused, std::uint32_t start, std::uint32_t end,
                                         ProgressCallback progressCallback);
    // Only some cores implement the boot-loader download; the base answers
    // E_NOTIMPL (E_POINTER without pExt, E_INVALIDARG without an image).
    [[nodiscard]] HRESULT BootLoaderDownload(const std::uint8_t* image, std::uint32_t imageSize,
                                             FlashType flashType, void* arg4, void* arg5,
                                             std::uint8_t* statusByte, std::uint8_t* progressByte,
                                             std::uint8_t bldSourceType, std::uint8_t bldTargetType,
                                             std::uint8_t bldRomFlag, int tagLast, int resetAfter,
                                             ProgressCallback progressCallback);


    // Whether what this object identifies of the flash (camlib/flash/
    // flash_identification.h) also goes to the camera's own cache: set in a
    // Core_062 borrowing its camera's state.
    const bool handsFlashToCamera = false;
};

// The base the chip cores and the camera's data derive from; it adds nothing.
using MyCoreExtBaseCustom = MyCoreExtBase;
