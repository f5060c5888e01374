// Chip core of the 056 family (chip type 'n').
#pragma once

#include <cstdint>
#include <optional>

#include "camlib/cores/core_types.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"

class Core_056 : public MyCoreExtBaseCustom {
public:
    using ProgressCallback = cores::ProgressCallback;

    // A stand-alone core, owning its own state.
    Core_056() = default;
    // The core of a camera, borrowing its state (see MyCoreExtBase).
    explicit Core_056(MyCoreExtBase& camera)
        : MyCoreExtBaseCustom(camera, chip::CoreId::C056) {}
    ~Core_056() override = default;

    // Option byte that the trailing argument of Download_FW may point to.
    static constexpr std::uint8_t kKeepDigests = 'x';
    static constexpr std::uint8_t kDigestPatch = 0x87;

    // The download of this family; see core_types.h for the arguments. The
    // trailing argument may point to an option byte (kKeepDigests,
    // kDigestPatch).
    [[nodiscard]] HRESULT Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                      void* passThrough1, void* passThrough2, std::uint8_t* statusByte,
                                      std::uint8_t* progressByte, int resetAfter, int eraseWholeFlash,
                                      ProgressCallback progressCallback, void* trailing);
    // The download of chips that keep a second code area: "Normal mode"
    // rewrites the whole flash, "Pro mode" writes the code area that the
    // prefix data in sector 7 names and then rewrites the prefix data.
    // keepDigests: put the device's two stored digests back.
    [[nodiscard]] HRESULT ProModeDownload(const std::uint8_t* image, std::uint32_t imageSize,
                                          std::uint32_t flashType, void* unused1, void* unused2,
                                          std::uint8_t* statusByte, std::uint8_t* progressByte,
                                          int eraseWholeFlash, int unused3, ProgressCallback progressCallback,
                                          int keepDigests);
    [[nodiscard]] HRESULT CheckWriteProtected();
    // Zeroes the two bytes of the boot mark at `at` (programming needs no
    // erase) and reads them back: the boot code then passes over the code
    // behind them. Every path spoils the mark of the code it replaces before
    // it erases or writes any of that code.
    [[nodiscard]] HRESULT SpoilBootMark(std::uint32_t at);
    [[nodiscard]] HRESULT AsicReset();
    [[nodiscard]] HRESULT SoftReset();
    [[nodiscard]] HRESULT Flash_Unlock(std::uint32_t flashType);
    [[nodiscard]] HRESULT Get_FlashType(std::uint8_t* flashType);
    [[nodiscard]] HRESULT ReadSF_Method(FlashId* id, std::uint8_t command);
    [[nodiscard]] HRESULT ResetToROMBeforeDL();
    [[nodiscard]] HRESULT sfSpiBusyWait();
    [[nodiscard]] HRESULT sfSectorErase(std::uint32_t sectorIndex);
};

namespace core056 {

// The prefix data in sector 7 and the second code area it names.
inline constexpr std::uint32_t kPrefixAddress = 0x7000;
inline constexpr std::uint32_t kDefaultCodeAddress = 0x8000;
// The boot mark ("CY" or "DZ") stands this far into a code area.
inline constexpr std::uint32_t kMarkOffset = 0x100;

// True when the two bytes at `p` are a mark the boot code starts code by.
bool IsAreaMark(const std::uint8_t* p);

// The address of the mark of the second code area that the prefix data in
// `prefix` (`size` bytes from address 0x7000) names: none without prefix data
// or with an active entry other than 1 or 2.
std::optional<std::uint32_t> NamedAreaMark(const std::uint8_t* prefix, std::size_t size);

// Programs a held-back area mark at `at` on its own and reads it back; a
// mark that did not take has its sector erased, so that none is left.
[[nodiscard]] HRESULT ProgramAreaMark(Core_056& core, std::uint32_t at, const std::uint8_t* mark);

}  // namespace core056

// The name every instance is made under.
using Core_056_Custom = Core_056;
