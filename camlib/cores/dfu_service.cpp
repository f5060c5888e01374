/*
 * Shared pieces of the block-stream firmware update: an XOR checksum over bytes, the block-length
 * range check, building one block with 0xFF padding past the image's end, and the checksum read
 * with its resend path.
 */
#include "camlib/cores/dfu_service.h"

#include <algorithm>

#include "camlib/cores/core_types.h"
#include "camlib/diag/log.h"
#include "camlib/xu/ext_unit.h"

namespace cores::dfu {

std::uint8_t Checksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    // An empty span gives 0; since XOR is associative, the XOR of each block's checksum equals the
    // checksum of the whole stream.
    for (std::uint8_t b : bytes) sum ^= b;
    return sum;
}

HRESULT CheckBlockLength(std::uint32_t length) {
    if (length >= 1 && length <= kMaxBlockLength) return S_OK;
    KLOG_ERR("XU_DFU_ACCESS_CONTROL size %u out of range (1..%u), nothing sent\r\n", length, kMaxBlockLength);
    return E_BAD_CHUNK_SIZE;
}

void BuildBlock(std::span<const std::uint8_t> image, std::uint32_t position, std::span<std::uint8_t> block,
                std::uint8_t* checksum) {
    // A position at or past the image's end takes nothing, so the block is all padding; e.g. image
    // 10 bytes, position 8, block 4: two bytes copied, two 0xFF.
    const std::size_t available = position < image.size() ? image.size() - position : 0;
    const std::size_t taken = std::min(available, block.size());
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(position, image.size())), taken,
                block.begin());
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(taken), block.end(), 0xFF);
    // Worked: two padding bytes give 0xFF ^ 0xFF = 0 and leave the checksum as is, while three
    // flip every bit of it.
    if (((block.size() - taken) & 1) != 0) *checksum ^= 0xFF;
}

HRESULT ReadChecksum(ExtUnitDevice& ext, std::uint8_t* checksum, const ResendTexts& texts, int* resends) {
    const auto read = [&] { return ext.Get(xu::SEL_DFU_CHECKSUM, 1, checksum); };
    // A first read that succeeds never enters the resend path; otherwise SendWithResend reruns the
    // same lambda into the same checksum and its code is returned.
    if (read() == S_OK) return S_OK;
    return SendWithResend(texts, resends, read);
}

}  // namespace cores::dfu
