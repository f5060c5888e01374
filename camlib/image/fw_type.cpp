// Layout type and code offsets of 062- and 056-family images and sectors.
#include <algorithm>
#include <cstring>

#include "camlib/diag/log.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"

using image::ByteView;

// The prefix signature is tested first and the pre-signature second; the first mark that matches
// decides. size matters only in the prefix form. For a flash sector (size 0), or an image no
// longer than the ext area, the codeCurr byte decides: kNoSlot gives Ext, and any other value
// gives ExtSecure.
HRESULT image::GetFWType_062(const std::uint8_t* bytes, std::uint8_t* type, std::uint32_t size,
                             std::uint32_t length) {
    KLOG_IN("MyCoreExtBase::GetFWType_062");
    if (bytes == nullptr || type == nullptr) return KLOG_MISSING_PARAMETER();
    const ByteView view(bytes, length);
    if (view.Matches(0, image::kPrefixSignature, sizeof(image::kPrefixSignature))) {
        // An image longer than the prefix and ext area carries code.
        if (size != 0 && size > image::kExtAreaSize) {
            *type = static_cast<std::uint8_t>(FwType::ExtSecure);
            return S_OK;
        }
        const auto codeCurr = view.U8(offsetof(PrefixRecord, codeCurr));
        if (!codeCurr) return E_INVALIDARG;
        *type = static_cast<std::uint8_t>(*codeCurr != image::kNoSlot ? FwType::ExtSecure : FwType::Ext);
        return S_OK;
    }
    if (view.Matches(image::kPreSigOffset, image::kPreSig, sizeof(image::kPreSig))) {
        const auto address = view.U32BE(image::kPrefixAttrAddrOffset);
        if (!address) return E_INVALIDARG;
        *type = static_cast<std::uint8_t>(*address == 0 ? FwType::Secure : FwType::Normal);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT image::GetFWCodeOffset_062(const std::uint8_t* image, std::uint32_t size, std::uint32_t* offset) {
    KLOG_IN("MyCoreExtBase::GetFWCodeOffset_062");
    if (image == nullptr || offset == nullptr) return KLOG_MISSING_PARAMETER();
    std::uint8_t type = 0;
    // Passing size as both the size and the readable length treats the bytes as a whole image, so
    // one longer than the ext area is ExtSecure without its slot byte being read.
    HRESULT hr = GetFWType_062(image, &type, size, size);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    // Only ExtSecure images have code located through a prefix record; Ext, Secure and Normal
    // answer 0.
    if (type != static_cast<std::uint8_t>(FwType::ExtSecure)) {
        *offset = 0;
        return S_OK;
    }
    PrefixRecord record;
    // The record is copied out before swapping, so the caller's const image is left unchanged.
    if (!ByteView(image, size).Copy(0, sizeof(record), &record)) {
        KLOG_ERR("Prefix record cut off: image of %u bytes\r\n", size);
        KLOG_HR_FAILURE(E_INVALIDARG);
        return E_INVALIDARG;
    }
    SwapPrefixRecord(&record);
    // kNoSlot falls back to slot 0. Through the max with 1, a slotCount of 0 still admits slot 0;
    // slotCount 2 admits slots 0 and 1, as long as both are below kPrefixSlotCapacity.
    std::size_t slot = record.codeCurr == image::kNoSlot ? 0 : record.codeCurr;
    // Only the slots the record says it uses hold code.
    if (slot >= image::kPrefixSlotCapacity || slot >= std::max<std::size_t>(record.slotCount, 1)) {
        KLOG_ERR("codeCurr = %d names no code slot\r\n", record.codeCurr);
        KLOG_HR_FAILURE(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *offset = record.slots[slot].startAddress;
    return S_OK;
}

HRESULT image::GetFWPrefixAttrAddr(const std::uint8_t* image, std::uint32_t size, std::uint32_t* address) {
    KLOG_IN("MyCoreExtBase::GetFWPrefixAttrAddr");
    if (image == nullptr || address == nullptr) return KLOG_MISSING_PARAMETER();
    *address = 0;
    // *address was zeroed first, so every failure after the null check leaves 0.
    if (GetFWChipType(image, size) != 'q') {
        KLOG_HR_FAILURE(E_NOINTERFACE);
        return E_NOINTERFACE;
    }
    const auto word = ByteView(image, size).U32BE(image::kPrefixAttrAddrOffset);
    if (!word) {
        KLOG_ERR("Image header cut off: image of %u bytes\r\n", size);
        KLOG_HR_FAILURE(E_INVALIDARG);
        return E_INVALIDARG;
    }
    // 0xFFFFFFFF, which the digest reader takes as no record yet, and 0 both report E_NOTIMPL.
    // Otherwise the mask drops the flag bits: 0x00810006 gives 0x10006.
    if (*word == 0 || *word == 0xFFFFFFFFu) {
        KLOG_HR_FAILURE(E_NOTIMPL);
        return E_NOTIMPL;
    }
    *address = *word & 0xFFFFFu;
    return S_OK;
}

HRESULT image::GetFWType_056(const std::uint8_t* image, char* kind, std::uint32_t size) {
    KLOG_IN("MyCoreExtBase::GetFWType_056");
    if (image == nullptr || kind == nullptr) return KLOG_MISSING_PARAMETER();
    const ByteView view(image, size);
    // The "CY" at 0x7000 is tried before the tags at 0x100, so an image carrying both is 'T' or
    // 'V'. A flag byte outside the image counts as zero and gives 'T'.
    if (view.Matches(image::k056AltTagOffset, "CY")) {
        const auto flag = view.U8(image::k056FlagOffset);
        *kind = flag && *flag != 0 ? 'V' : 'T';
    } else if (view.Matches(image::k056TagOffset, "DZ")) {
        *kind = 'U';
    } else if (view.Matches(image::k056TagOffset, "CY")) {
        *kind = 'S';
    } else {
        *kind = 'W';
        // kind is set to 'W' even though the call fails.
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT image::GetFWCodeOffset_056(const std::uint8_t* image, std::uint32_t size, std::uint32_t* offset) {
    KLOG_IN("MyCoreExtBase::GetFWCodeOffset_056");
    if (image == nullptr || offset == nullptr) return KLOG_MISSING_PARAMETER();
    char kind = 0;
    HRESULT hr = GetFWType_056(image, &kind, size);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    *offset = kind == 'V' ? image::k056AltCodeOffset : 0;
    return S_OK;
}
