// Chip core of the 062 family (chip type 'q').
#pragma once

#include <cstdint>
#include <optional>

#include "camlib/cores/core_types.h"
#include "camlib/image/prefix_record.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"

class Core_062 : public MyCoreExtBaseCustom {
public:
    // The secure download's answer for a camera in the normal layout.
    static constexpr HRESULT kNotSlotBased = 11;
    static constexpr HRESULT kSignatureMismatch = 13;
    static constexpr HRESULT kCannotDowngrade = static_cast<HRESULT>(0x80004021);
    // The target slot's updatable flag is 0.
    static constexpr HRESULT kSlotNotUpdatable = static_cast<HRESULT>(0x80070005);  // E_ACCESSDENIED
    // The device finished hashing but did not take the new slot (its digest
    // did not match the signature value).
    static constexpr HRESULT kSlotRejected = static_cast<HRESULT>(0x80090006);  // NTE_BAD_SIGNATURE
    // The signature blob the secure work area (512 bytes) holds, in 32-byte
    // blocks.
    static constexpr std::uint32_t kMaxBlobBlocks = 16;
    // Polls of register 0x6000, 10 ms apart, before the device counts as hung.
    static constexpr unsigned kHandshakePollLimit = 3000;

    using ProgressCallback = cores::ProgressCallback;

    // What the slot download does with an image, planned against the slot
    // table sector 0 holds when the code is written.
    struct SlotPlan {
        PrefixRecord updated{};        // the table written before the code: no current slot
        std::uint8_t next = 0;         // the slot the code goes to
        std::uint32_t base = 0;        // image offset of the code
        std::uint32_t slotAddress = 0;
        std::uint32_t hashed = 0;      // L: what the device hashes
        std::uint32_t codeLength = 0;  // C
        std::uint32_t eraseBound = 0;  // B, in sectors
        std::uint32_t slotPartEnd = 0; // code-relative end of what goes to the slot
        bool privacy = false;
        std::uint32_t privacyAt = 0;   // P: flash address and image offset of the privacy area
    };

    // A stand-alone core, owning its own state.
    Core_062() = default;
    // The core of a camera, borrowing its state (see MyCoreExtBase).
    explicit Core_062(MyCoreExtBase& camera)
        : MyCoreExtBaseCustom(camera, chip::CoreId::C062, true) {}
    ~Core_062() override = default;

    // The download of this family; see core_types.h for the arguments.
    [[nodiscard]] HRESULT Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                      void* passThrough1, void* passThrough2, std::uint8_t* statusByte,
                                      std::uint8_t* progressByte, int resetAfter, int eraseWholeFlash,
                                      ProgressCallback progressCallback, void* trailing);
    // Erases and programs [start, end) of `data` (indexed by flash address,
    // end plus one chunk long) without enabling programming mode; no read-back.
    [[nodiscard]] HRESULT BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start,
                                          std::uint32_t end, std::uint8_t* statusByte, std::uint8_t* progressByte,
                                          ProgressCallback progressCallback);
    // The slot download of the secure, ext and ext secure layouts: the next
    // code slot is recorded in sector 0, erased, and written while the device
    // hashes it against the owner's signature value. kNotSlotBased (nothing
    // written) when the camera runs the normal layout, E_NOINTERFACE (nothing
    // written) when the image is a secure one: it never goes from address 0.
    [[nodiscard]] HRESULT Download_FW_Secure(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                             void* unused1, void* unused2, std::uint8_t* statusByte,
                                             std::uint8_t* progressByte, int eraseWholeFlash, int unused3,
                                             ProgressCallback progressCallback, void* unused4);
    // Every image-side check of the slot download, made before anything is
    // written: the table's slot count and current slot, the target slot's
    // updatable flag, the downgrade, the header words against the image and
    // the slot, the slot inside the flash and clear of the other slots and of
    // the code they hold, and
    // the privacy area clear of sector 0, the ext area and the code the other
    // slots hold (read from the camera at each other slot, whether the
    // table is the camera's or one about to be written over a normal
    // layout, which leaves the slots as they are), and, on a camera with a
    // boot header in sector 0 (`bootHeader`: the secure layout), the header
    // copy inside the slot erase. A signature the host already found bad (`knownMismatch` not 0) is refused
    // when the slot to replace is the current or the previous one: the camera
    // would refuse the code with nothing left to start. Reads only.
    [[nodiscard]] HRESULT PlanSlotDownload(const std::uint8_t* image, std::uint32_t imageSize, FwType imageType,
                                           bool bootHeader, const PrefixRecord& table, FlashType flashType,
                                           int eraseWholeFlash, HRESULT knownMismatch, SlotPlan* plan);
    // Flash sector 0 in chunks of the device's transfer size; `destination`
    // holds 4,096 bytes plus one chunk. The code of the last request.
    [[nodiscard]] HRESULT ReadDeviceFirstSectorData(std::uint8_t* destination);
    // A secure layout's sector 0 whose boot header was rewritten and read
    // back whole, with its commit word (0x124 = 0) in, but whose code mark at
    // 0x100 is still erased: the rewrite was cut before its mark went back.
    // The camera starts its ROM, and the next slot download restores the
    // header with its mark. A cleared mark (0x0000) is never taken up: the
    // header rewrite clears it before it erases the sector, and an erase cut
    // part-way leaves the same mark and commit word over torn bytes.
    [[nodiscard]] static bool IsUnmarkedSecureHeader(const std::uint8_t* sector);
    // The slot table of a camera's sector 0, judged before anything trusts
    // it: a sector-0 erase cut part-way leaves each of its bytes old, erased
    // or in between, under a signature or mark that may have survived. The
    // table is sound when its slot count, current and previous slot name
    // slots it lists, every listed slot starts on a sector at or above
    // `lowest` and inside a flash of `flashSize` bytes (0: size unknown, not
    // checked), and the slot the camera starts (current, else previous)
    // records the version its own code header carries (`runningVersion`,
    // read from the slot; absent when the slot holds no marked code), unless
    // the table is a boot header (no record signature) listing one slot and
    // no current one: the update that wrote it is writing that slot, whose
    // header a cut may have left torn.
    [[nodiscard]] static bool IsSoundSlotTable(const PrefixRecord& table, std::uint32_t lowest,
                                               std::uint32_t flashSize, std::optional<std::uint32_t> runningVersion);
    // The slot the camera starts by its table (current, else previous);
    // image::kNoSlot when it names none.
    [[nodiscard]] static std::uint8_t RunningSlot(const PrefixRecord& table);
    // The secure layout's boot header is rewritten in place: before its mark
    // is cleared, the complete new sector 0 (as it is programmed, mark and
    // commit word erased) is copied to the first sector of the slot the
    // download replaces, which the slot erase takes next, and the sector
    // after it holds this record: the SHA-256 of the copy followed by the
    // copy's address (big-endian), both covered by the digest, and the tag,
    // programmed on its own after the rest was read back.
    static constexpr std::uint32_t kHeaderCopyRecordSize = 64;
    static constexpr std::uint32_t kHeaderCopyTagAt = 48;
    static constexpr std::uint8_t kHeaderCopyTag[16] = {'K', 'L', 'M', ' ', '0', '6', '2', ' ',
                                                        'H', 'E', 'A', 'D', 'E', 'R', '\0', '\1'};
    // The record of a copy of `content` (4,096 bytes) at flash address `at`,
    // tag included, into record[0..kHeaderCopyRecordSize).
    [[nodiscard]] static HRESULT MakeHeaderCopyRecord(const std::uint8_t* content, std::uint32_t at,
                                                      std::uint8_t* record);
    // Whether `content` (4,096 bytes read at `at`) and `record` (read at
    // at + 4,096) are a whole header copy this download wrote: the tag, the
    // address and the digest hold; the content is a secure boot header as it
    // is programmed (no record signature, mark and commit word erased) whose
    // table is sound (IsSoundSlotTable with sector 0 below every slot and the
    // version the running slot's code carries); the table names no current
    // slot, and the copy lies at the start of the slot after the one running,
    // whose digest is erased. Anything else (a copy cut part-way, the tag
    // among ordinary code bytes, a table that does not fit the camera) is
    // never taken up.
    [[nodiscard]] static bool IsHeaderCopy(const std::uint8_t* content, const std::uint8_t* record, std::uint32_t at,
                                           std::uint32_t flashSize, std::optional<std::uint32_t> runningVersion);
    // Looks for a header copy (IsHeaderCopy, the running version read from
    // the camera) in the flash from sector 1 on: one chunk read per sector,
    // and the copy itself where the tag is found. *found false when there is
    // none; `sector` (4,096 bytes plus one chunk) then holds nothing of use,
    // else the copy, and *at its address. A failed read is returned as it is.
    // `only`: the one address to look at (where an earlier search of this
    // update found the copy) instead of the whole flash. A flash size that
    // cannot be told is returned as the failure it is.
    [[nodiscard]] HRESULT FindHeaderCopy(FlashType flashType, std::uint8_t* sector, std::uint32_t* at, bool* found,
                                         std::optional<std::uint32_t> only = std::nullopt);
    // The layout a camera's sector 0 (`sector`, 4,096 bytes plus one chunk,
    // as read) stands for, judged the same way by the mode preparation and
    // by the slot download: a marked record or header with a sound table;
    // else, with the mark at 0x100 missing and a secure image to write, the
    // header copy (which then replaces `sector`, and *copyAt its address);
    // else an unmarked header (IsUnmarkedSecureHeader) with a sound table;
    // anything else is the normal layout. `knownCopy`: where this update
    // already found the copy, confirmed there before the flash is searched.
    struct CameraLayout {
        FwType type = FwType::Normal;
        std::optional<std::uint32_t> copyAt;
    };
    [[nodiscard]] HRESULT ClassifyCamera(std::uint8_t* sector, FwType imageType, FlashType flashType,
                                         std::optional<std::uint32_t> knownCopy, CameraLayout* layout);
    // Where the mode preparation found the header copy, for the slot
    // download that follows it to confirm rather than search again; taken
    // (and cleared) by that download. Kept in the camera's state: the core
    // of each call is a new object.
    std::optional<std::uint32_t>& headerCopyFound = state.headerCopyFound;
    // Whether Shift+Ctrl was held when the mode preparation decided (set by
    // it, taken by the download): keys pressed while the preparation already
    // changed the flash must not turn the rest of the download another way.
    std::optional<bool>& keysSkipSecure = state.keysSkipSecure;
    // IsSoundSlotTable for the table at the start of `sector` (the camera's
    // sector 0, as read) into *sound, with the running slot's version read
    // from the camera. A failed read is returned as it is, never taken as a
    // verdict on the table.
    [[nodiscard]] HRESULT CheckCameraSlotTable(const std::uint8_t* sector, std::uint32_t lowest, FlashType flashType,
                                               bool* sound);
    // The image's own digest: as the base reader, and for a secure code image
    // (prefix attribute address 0) the SHA-256 of its hashed length.
    [[nodiscard]] static HRESULT RaraviZAZ_SHA_Reader(std::uint8_t* image, std::uint32_t length,
                                                      std::uint8_t* digest, std::uint32_t capacity);
    // Recovers the 32-byte signature value sealed in `blob` into
    // `destination` and checks it against the image's digest. The image is
    // read only (the digest is taken on a copy). 0 match, kSignatureMismatch
    // otherwise (destination all 'x' when the blob cannot be decoded).
    [[nodiscard]] static HRESULT DecodeImageSignature(const std::uint8_t* image, std::uint32_t length,
                                                      const std::uint8_t* blob, std::uint32_t blobLength,
                                                      std::uint8_t* destination);
    [[nodiscard]] HRESULT CheckWriteProtected();
    [[nodiscard]] HRESULT AsicReset();
    [[nodiscard]] HRESULT SoftReset();
    [[nodiscard]] HRESULT Flash_Unlock(std::uint32_t flashType);
    [[nodiscard]] HRESULT Get_FlashType(std::uint8_t* flashType);
    [[nodiscard]] HRESULT ReadSF_Method(FlashId* id, std::uint8_t command);
    [[nodiscard]] HRESULT ResetToROMBeforeDL();
    [[nodiscard]] HRESULT sfSpiBusyWait();
    [[nodiscard]] HRESULT sfSectorErase(std::uint32_t sectorIndex);

private:
    // The version in the code header of the slot the table starts (current,
    // else previous), read from the camera: none when the table names no
    // such slot or the slot holds no marked code.
    [[nodiscard]] HRESULT RunningVersion(const PrefixRecord& table, std::optional<std::uint32_t>* version);
    // The end of the code a slot of the camera holds, from its own header
    // words (code and hashed length), rounded up as the slot download erases;
    // the slot's start when it holds no marked code header (no 0x95 0x27 at
    // +0x100: erased, or bytes that never were a slot's code).
    [[nodiscard]] HRESULT HeldCodeEnd(std::uint32_t start, std::uint64_t* end);
    // The normal-layout download from `work` (the image with 64 KiB of 0xFF
    // behind it); *written receives the length written.
    [[nodiscard]] HRESULT NormalDownload(const cores::DownloadArgs& args, std::uint8_t* work, std::uint32_t* written);
};

// The name every instance is made under.
using Core_062_Custom = Core_062;
