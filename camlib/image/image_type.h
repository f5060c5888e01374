// Classification of firmware images by the marks each chip family carries,
// and the USB device descriptor search of the boot-loader family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "camlib/image/byte_view.h"
#include "platform/hresult.h"

namespace image {

// Marks of the 056 family.
inline constexpr std::size_t k056TagOffset = 0x100;       // "CY" kind 'S', "DZ" kind 'U'
inline constexpr std::size_t k056AltTagOffset = 0x7000;   // "CY" kind 'T' / 'V'
inline constexpr std::size_t k056FlagOffset = 0x7041;     // non-zero: kind 'V'
inline constexpr std::size_t k056ProDzOffset = 0x8100;    // "DZ" of a pro image
inline constexpr std::size_t k056ProTagOffset = 0x6000;   // "PRO"
inline constexpr std::size_t k056ProVersionOffset = 0x6003;
inline constexpr std::uint32_t k056AltCodeOffset = 0x8000;  // code offset of kind 'V'

// Marks of the boot-loader family ('l').
inline constexpr std::size_t kBootLoaderSize = 0x2000;
inline constexpr std::size_t kBootLoaderVersion1Offset = 0x1FFC;  // big-endian word
inline constexpr std::size_t kBootLoaderVersion2Offset = 0x1FFE;  // big-endian word
inline constexpr std::size_t kUpdatableBootLoaderTagOffset = 0x2000;  // "KUN"
inline constexpr std::size_t kImageTailOffset = 0x10000;
inline constexpr std::uint16_t kBootLoaderVendorId = 0x1BCF;
inline constexpr std::uint16_t kBootLoaderProductId = 0x2089;
inline constexpr std::uint16_t kBootLoaderMinRelease = 0xBEEF;

// First eight bytes of the USB device descriptors the search looks for.
inline constexpr std::uint8_t kUsbDeviceDescriptorHead[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};

struct UsbDeviceDescriptor {
    std::size_t offset = 0;     // where the descriptor starts
    std::uint16_t vendorId = 0;  // little-endian word at offset + 8
    std::uint16_t productId = 0; // at offset + 10
    std::uint16_t release = 0;   // at offset + 12
};

// The first descriptor whose eight head bytes start at an offset in
// [begin, end) and whose ids lie inside the data; absent when there is none.
[[nodiscard]] std::optional<UsbDeviceDescriptor> FindUsbDeviceDescriptor(ByteView data, std::size_t begin,
                                                                         std::size_t end);

// True when the eight head bytes of a descriptor start at an offset in
// [begin, end), whether or not its ids follow inside the data.
[[nodiscard]] bool HasUsbDeviceDescriptorHead(ByteView data, std::size_t begin, std::size_t end);

// True when the descriptor is the boot loader's own: vendor 0x1BCF, product
// 0x2089, release at least 0xBEEF.
[[nodiscard]] bool IsBootLoaderDescriptor(const UsbDeviceDescriptor& descriptor);

// The first descriptor starting in [begin, end) that is the boot loader's own
// (other descriptors before it are passed over).
[[nodiscard]] std::optional<UsbDeviceDescriptor> FindBootLoaderDescriptor(ByteView data, std::size_t begin,
                                                                          std::size_t end);

// Layout type and code offsets of 062- and 056-family images and flash
// sectors: pure functions of the bytes they are given. Every read is
// bounds-checked against the lengths passed; a mark that lies outside the
// bytes counts as absent.

// Layout type (an FwType value) of an image of `size` bytes, or of a flash
// sector when size is 0. `length` is the number of readable bytes at
// `bytes` (size again for an image). E_INVALIDARG, out unchanged, when no
// type applies.
[[nodiscard]] HRESULT GetFWType_062(const std::uint8_t* bytes, std::uint8_t* type, std::uint32_t size,
                                    std::uint32_t length);
// Offset of the current code in a prefix-form image (0 for the other
// types). E_INVALIDARG when codeCurr names no slot.
[[nodiscard]] HRESULT GetFWCodeOffset_062(const std::uint8_t* image, std::uint32_t size, std::uint32_t* offset);
// Low 20 bits of the prefix attribute address. E_NOINTERFACE when the
// image is not of the 'q' family, E_NOTIMPL when it has no address.
[[nodiscard]] HRESULT GetFWPrefixAttrAddr(const std::uint8_t* image, std::uint32_t size, std::uint32_t* address);
// Kind letter 'S', 'T', 'U', 'V' of a 056-family image of `size` bytes;
// 'W' and E_INVALIDARG when it has none of the marks.
[[nodiscard]] HRESULT GetFWType_056(const std::uint8_t* image, char* kind, std::uint32_t size);
// 0x8000 for kind 'V', else 0.
[[nodiscard]] HRESULT GetFWCodeOffset_056(const std::uint8_t* image, std::uint32_t size, std::uint32_t* offset);


}  // namespace image

// The chip type letter of the family an image was built for, from the marks
// it carries ('r' when none applies). Reads only inside image[0..size).
[[nodiscard]] char GetFWChipType(const std::uint8_t* image, std::uint32_t size);
