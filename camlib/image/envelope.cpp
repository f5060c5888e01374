/*
 * Finds, parses and checks the "encrypt" envelope that may wrap a firmware image, and produces the
 * plain image in a new buffer. FWDecryption copies the image into a 0xFF-filled buffer with 4096
 * bytes of margin. When no marker shows in the clear, it deciphers the copy in place and searches
 * again, restoring the original bytes if that fails too. FindEnvelopeMarker gives the header
 * offset and ReadEnvelope its fields. CheckEnvelope hashes from the body offset to the image end
 * and compares the result with the stored digest.
 */
#include "camlib/image/envelope.h"

#include <cstring>
#include <new>

#include "camlib/crypto/aes.h"
#include "camlib/crypto/sha256.h"
#include "camlib/diag/log.h"

namespace image {

std::optional<std::size_t> FindEnvelopeMarker(ByteView data) {
    // Only offsets 0..255 are tried, and the scan stops where the 7-byte marker would run past the
    // data, so a 100-byte image is searched at offsets 0..93.
    for (std::size_t i = 0; i < EncryptEnvelope::kSearchLimit; ++i) {
        if (!data.Has(i, EncryptEnvelope::kMarker.size())) break;
        if (data.Matches(i, EncryptEnvelope::kMarker)) return i;
    }
    return std::nullopt;
}

std::optional<EncryptEnvelope> ReadEnvelope(ByteView data, std::size_t at) {
    const auto header = data.Sub(at, EncryptEnvelope::kSize);
    if (!header) return std::nullopt;
    EncryptEnvelope envelope;
    envelope.at = at;
    // No check is needed here: header is a sub-view of exactly 80 bytes, so the word at 8 and the
    // 32 bytes at 16 always fit.
    envelope.bodyOffset = *header->U32BE(EncryptEnvelope::kBodyOffsetField);
    if (!header->Copy(EncryptEnvelope::kDigestField, envelope.digest.size(), envelope.digest.data())) {
        return std::nullopt;
    }
    return envelope;
}

}  // namespace image

namespace {

constexpr const char* kName = "MyCoreExtBase::FWDecryption";
constexpr std::size_t kBufferMargin = 4096;

// Checks the envelope at `at` of data[0..size) against its digest.
HRESULT CheckEnvelope(const std::uint8_t* data, std::uint32_t size, std::size_t at) {
    const image::ByteView view(data, size);
    const auto envelope = image::ReadEnvelope(view, at);
    if (!envelope) {
        KLOG_ERR("Envelope at %u cut off: image of %u bytes\r\n", static_cast<unsigned>(at), size);
        KLOG_ERR("Invalid FW hash\n");
        return E_UNEXPECTED;
    }
    // A body offset equal to size passes this test and hashes zero bytes.
    if (envelope->bodyOffset > size) {
        // The digest would cover a negative range: nothing can vouch for it.
        KLOG_ERR("Envelope body offset 0x%X beyond image of %u bytes\r\n", envelope->bodyOffset, size);
        KLOG_ERR("Invalid FW hash\n");
        return E_UNEXPECTED;
    }
    crypto::Sha256Digest digest{};
    HRESULT hr = Sha256(digest.data(), data + envelope->bodyOffset, size - envelope->bodyOffset);
    if (hr != S_OK) {
        KLOG_HR_ERR(hr);
        return hr;
    }
    if (digest != envelope->digest) {
        KLOG_ERR("Invalid FW hash\n");
        return E_UNEXPECTED;
    }
    return S_OK;
}

}  // namespace

HRESULT image::FWDecryption(const std::uint8_t* image, std::uint32_t size,
                            std::unique_ptr<std::uint8_t[]>* buffer) {
    KLOG_IN(kName);
    if (image == nullptr || buffer == nullptr) return KLOG_MISSING_PARAMETER();
    // The sum is formed in size_t, so where size_t is wider than 32 bits a size near 2^32 does not
    // wrap.
    const std::size_t bufferSize = static_cast<std::size_t>(size) + kBufferMargin;
    std::unique_ptr<std::uint8_t[]> work(new (std::nothrow) std::uint8_t[bufferSize]);
    if (!work) {
        KLOG_HR_ERR(E_OUTOFMEMORY);
        KLOG_OUT(kName);
        return E_OUTOFMEMORY;
    }
    // The 0xFF fill is what callers find beyond the image's size bytes.
    std::memset(work.get(), 0xFF, bufferSize);

    HRESULT result = S_OK;
    auto at = image::FindEnvelopeMarker(image::ByteView(image, size));
    if (at) {
        // With the marker in the clear, the image is copied unchanged and checked as it stands.
        std::memcpy(work.get(), image, size);
    } else {
        // The whole image, envelope included, may be enciphered. Blocks are
        // whole: a partial last block is completed with zeros, which the
        // buffer's margin has room for.
        const std::size_t padded = crypto::AesPaddedLength(size);
        if (padded != size) {
            KLOG_DBG("Image of %u bytes: last cipher block completed with zeros\r\n", size);
        }
        std::memset(work.get(), 0, padded);
        std::memcpy(work.get(), image, size);
        HRESULT hr = AesDecryptBuffer(work.get(), size, work.get());
        if (hr != S_OK) {
            KLOG_HR_ERR(hr);
            KLOG_OUT(kName);
            return hr;
        }
        // Bytes deciphered from the padding are not part of the image.
        std::memset(work.get() + size, 0xFF, padded - size);
        // The search covers only the image's size bytes, not the refilled padding.
        at = image::FindEnvelopeMarker(image::ByteView(work.get(), size));
        if (!at) {
            result = E_NOTIMPL;
            // When neither the clear nor the deciphered form has a marker, the deciphered bytes
            // are replaced by the original ones and E_NOTIMPL reports a plain image.
            std::memcpy(work.get(), image, size);
        }
    }
    // Both paths that found a marker check the bytes in work, so an enciphered image is verified
    // in its deciphered form.
    if (at) result = CheckEnvelope(work.get(), size, *at);

    *buffer = std::move(work);
    // The buffer is handed over even when the check fails, so the caller gets the bytes along with
    // E_UNEXPECTED or E_NOTIMPL; only allocation and decipher failures return without it.
    KLOG_OUT(kName);
    return result;
}
