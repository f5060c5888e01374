// Marks of the 062-family layouts: the code image's `preSig`, the 100-byte
// `PrefixRecord` of the extended (ext) layout with its two `CodeSlot`s, and
// the layout type `FwType`. Header fields of images and flash are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Layout type of a 062-family image or flash sector.
enum class FwType : std::uint8_t {
    Normal = 0,     // a code image without the secure mark
    Secure = 1,     // a code image whose prefix attribute address is 0
    Ext = 2,        // a prefix-form image, or a sector without current code
    ExtSecure = 3,  // a prefix-form image with code, or a sector whose codeCurr is set
};

struct __attribute__((packed)) CodeSlot {
    std::uint32_t version;       // version of the code in the slot
    std::uint32_t startAddress;  // flash address of the slot's code image; its offset in a prefix-form image
    std::uint32_t updatable;     // 0: the secure download may not replace the slot's code
    std::uint8_t digest[32];     // digest of the slot's code; all 0xFF when erased
};

// As stored, every multi-byte field is big-endian; SwapPrefixRecord converts
// between that and host order in place.
struct __attribute__((packed)) PrefixRecord {
    std::uint16_t signature;  // bytes 0x95, 0x28
    std::uint32_t extVersion; // version of the ext code behind the record
    std::uint8_t slotCount;   // slots in use; the record has room for two
    std::uint8_t codeCurr;    // slot holding the current code; 0xFF none
    std::uint8_t previousSlot;
    std::uint8_t reserved[3];
    CodeSlot slots[2];
};
static_assert(sizeof(CodeSlot) == 44);
static_assert(sizeof(PrefixRecord) == 100);
static_assert(offsetof(PrefixRecord, slots) == 12);

namespace image {

inline constexpr std::size_t kPrefixRecordSize = 100;
inline constexpr std::size_t kPrefixSlotCapacity = 2;
inline constexpr std::uint8_t kNoSlot = 0xFF;
// First two bytes of a PrefixRecord.
inline constexpr std::uint8_t kPrefixSignature[2] = {0x95, 0x28};
// `preSig`: bytes 0x95, 0x27 at offset 0x100 of a 062-family code image.
inline constexpr std::size_t kPreSigOffset = 0x100;
inline constexpr std::uint8_t kPreSig[2] = {0x95, 0x27};
// Big-endian header words of a code image.
inline constexpr std::size_t kPrefixAttrAddrOffset = 0x124;
inline constexpr std::size_t kCodeVersionOffset = 0x130;
// A prefix-form image holds the record and the ext code in its first
// 0x3000 bytes; an Ext image is at most this long.
inline constexpr std::uint32_t kExtAreaSize = 0x3000;

}  // namespace image

// Converts a PrefixRecord in place between big-endian and host order: the
// signature, the ext version and, for each slot in use (a count above 2 counts
// as 2), version, start address and updatable flag. Single bytes and digests
// are not touched; applying it twice restores the record.
void SwapPrefixRecord(PrefixRecord* record);
