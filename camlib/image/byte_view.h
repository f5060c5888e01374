// A read-only, bounds-checked view of untrusted bytes (images, flash sectors,
// files). Every read names its offset and width and is checked against the
// length first; a read that does not fit answers "absent" instead of reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace image {

class ByteView {
public:
    constexpr ByteView() = default;
    constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(data ? size : 0) {}

    [[nodiscard]] constexpr const std::uint8_t* data() const { return data_; }
    [[nodiscard]] constexpr std::size_t size() const { return size_; }

    // True when [offset, offset + width) lies inside the view (no overflow).
    [[nodiscard]] constexpr bool Has(std::size_t offset, std::size_t width) const {
        return offset <= size_ && width <= size_ - offset;
    }

    [[nodiscard]] std::optional<std::uint8_t> U8(std::size_t offset) const {
        if (!Has(offset, 1)) return std::nullopt;
        return data_[offset];
    }
    [[nodiscard]] std::optional<std::uint16_t> U16BE(std::size_t offset) const {
        if (!Has(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>((data_[offset] << 8) | data_[offset + 1]);
    }
    [[nodiscard]] std::optional<std::uint16_t> U16LE(std::size_t offset) const {
        if (!Has(offset, 2)) return std::nullopt;
        return static_cast<std::uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    }
    [[nodiscard]] std::optional<std::uint32_t> U32BE(std::size_t offset) const {
        if (!Has(offset, 4)) return std::nullopt;
        return (static_cast<std::uint32_t>(data_[offset]) << 24) | (static_cast<std::uint32_t>(data_[offset + 1]) << 16) |
               (static_cast<std::uint32_t>(data_[offset + 2]) << 8) | static_cast<std::uint32_t>(data_[offset + 3]);
    }

    // True when the bytes at offset equal `bytes`; false when they do not fit.
    [[nodiscard]] bool Matches(std::size_t offset, const void* bytes, std::size_t width) const {
        return Has(offset, width) && (width == 0 || std::memcmp(data_ + offset, bytes, width) == 0);
    }
    [[nodiscard]] bool Matches(std::size_t offset, std::string_view text) const {
        return Matches(offset, text.data(), text.size());
    }

    // Copies [offset, offset + width) to out; false (nothing copied) when it does not fit.
    [[nodiscard]] bool Copy(std::size_t offset, std::size_t width, void* out) const {
        if (!Has(offset, width)) return false;
        if (width != 0) std::memcpy(out, data_ + offset, width);
        return true;
    }

    // The sub-view [offset, offset + width); absent when it does not fit.
    [[nodiscard]] std::optional<ByteView> Sub(std::size_t offset, std::size_t width) const {
        if (!Has(offset, width)) return std::nullopt;
        return ByteView(data_ + offset, width);
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace image
