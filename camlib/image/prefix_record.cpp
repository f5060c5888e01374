#include "camlib/image/prefix_record.h"

#include <algorithm>
#include <bit>

namespace {

void ReverseBytes(std::uint8_t* bytes, std::size_t width) { std::reverse(bytes, bytes + width); }

}  // namespace

void SwapPrefixRecord(PrefixRecord* record) {
    if (record == nullptr) return;
    if constexpr (std::endian::native == std::endian::big) return;  // stored order is host order

    auto* bytes = reinterpret_cast<std::uint8_t*>(record);
    ReverseBytes(bytes + offsetof(PrefixRecord, signature), 2);
    ReverseBytes(bytes + offsetof(PrefixRecord, extVersion), 4);
    // A count read from a camera is untrusted; the record has room for two.
    const std::size_t slots = std::min<std::size_t>(record->slotCount, image::kPrefixSlotCapacity);
    for (std::size_t i = 0; i < slots; ++i) {
        std::uint8_t* slot = bytes + offsetof(PrefixRecord, slots) + i * sizeof(CodeSlot);
        ReverseBytes(slot + offsetof(CodeSlot, version), 4);
        ReverseBytes(slot + offsetof(CodeSlot, startAddress), 4);
        ReverseBytes(slot + offsetof(CodeSlot, updatable), 4);
    }
}
