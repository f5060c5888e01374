/*
 * Builds 062-family code images and the flash a simulated camera holds in each layout. Code062
 * places the header words, descriptor and signature trailer around seeded code and seals it. The
 * ext area and the secure boot header share the 100-byte record form of WriteRecordBody, whose
 * slot 0 then takes the code's SHA-256. Flash062 puts the chosen header in front of the code so
 * the code starts at slot 0's address.
 */
#include "firmware_image/firmware_image_062.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware_image/boot_check.h"
#include "firmware_image/sha256.h"
#include "firmware_image/splitmix.h"

namespace klm::firmware {
namespace {

void Put32(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v >> 24);
    at[1] = static_cast<std::uint8_t>(v >> 16);
    at[2] = static_cast<std::uint8_t>(v >> 8);
    at[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t Get32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

void Fill(std::uint8_t* at, std::size_t size, std::uint64_t seed) {
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = NextSeeded(state);
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) at[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
}

constexpr std::uint8_t kDescriptorHead[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};

// Slot k of a record at `record` (stored form).
std::uint8_t* Slot(std::uint8_t* record, int k) { return record + 12 + 44 * k; }

void WriteRecordBody(std::uint8_t* record, std::uint8_t codeCurr, std::uint8_t previous,
                     std::array<std::uint32_t, 2> starts, std::array<std::uint32_t, 2> versions) {
    // Bytes 0..5 are left to the caller: the ext area puts its mark and version there, while the
    // secure header leaves them zero.
    record[6] = 2;
    record[7] = codeCurr;
    record[8] = previous;
    record[9] = record[10] = record[11] = 0;
    for (int k = 0; k < 2; ++k) {
        std::uint8_t* s = Slot(record, k);
        Put32(s, versions[k]);
        Put32(s + 4, starts[k]);
        Put32(s + 8, 1);
        std::memset(s + 12, 0xFF, 32);
    }
}

}  // namespace

std::vector<std::uint8_t> Code062(const Code062Spec& spec) {
    const std::uint32_t total = spec.codeSize + k062TrailerSize;
    std::vector<std::uint8_t> code(total, 0);
    // The code fills from 0x200 up to codeSize, and the header area 0..0xFF from a related seed;
    // 0x100..0x1FF stays zero apart from the fields written below.
    Fill(code.data() + 0x200, spec.codeSize - 0x200, spec.seed);
    Fill(code.data(), 0x100, spec.seed ^ 0x5A5A);
    code[0x100] = 0x95;
    code[0x101] = 0x27;
    std::memset(code.data() + 0x102, 0, 0x3E);
    // With the default codeSize 0x12000, total is 0x12086; 0x12086 / 4096 = 18, so the word is (18
    // + 1) * 4096 + 4096 = 0x14000.
    Put32(code.data() + 0x120, (total / 4096 + 1) * 4096 + 4096);
    Put32(code.data() + 0x124, spec.secure ? 0 : 0xFFFFFFFFu);
    Put32(code.data() + 0x128, (spec.secure ? k062ExtAreaSize : 0) + total);
    Put32(code.data() + 0x12C, spec.codeSize);
    Put32(code.data() + 0x130, spec.version);
    Put32(code.data() + 0x134, 0);
    std::uint8_t* d = code.data() + 0x140;
    std::copy(std::begin(kDescriptorHead), std::end(kDescriptorHead), d);
    d[8] = 0x88;  // vendor 0x2588
    d[9] = 0x25;
    d[10] = 0x01;  // product 0xF401
    d[11] = 0xF4;
    d[12] = static_cast<std::uint8_t>(spec.release);
    d[13] = static_cast<std::uint8_t>(spec.release >> 8);
    d[14] = 1;
    d[15] = 2;
    d[16] = 0;
    d[17] = 1;
    for (std::uint32_t i = 0x200; i + 8 <= spec.codeSize; ++i)
        if (std::equal(std::begin(kDescriptorHead), std::end(kDescriptorHead), code.begin() + i)) code[i] ^= 0x80;
    // The trailer starts at codeSize with the zero 128-byte blob; its length follows big-endian at
    // codeSize + 128 and KSIG at codeSize + 130, ending exactly at total.
    std::uint8_t* trailer = code.data() + spec.codeSize + k062SignatureBlobSize;
    trailer[0] = static_cast<std::uint8_t>(k062SignatureBlobSize >> 8);
    trailer[1] = static_cast<std::uint8_t>(k062SignatureBlobSize);
    std::memcpy(trailer + 2, "KSIG", 4);
    SealImage(CheckFormat::Code062, code);
    return code;
}

std::vector<std::uint8_t> ExtArea062(std::uint32_t extVersion, std::uint8_t codeCurr,
                                     std::array<std::uint32_t, 2> slotVersions) {
    std::vector<std::uint8_t> area(k062ExtAreaSize, 0);
    Fill(area.data() + 100, area.size() - 100, 0xE7E7 + extVersion);
    area[0] = 0x95;
    area[1] = 0x28;
    Put32(area.data() + 2, extVersion);
    WriteRecordBody(area.data(), codeCurr, 0xFF, {k062ExtSlot0, k062ExtSlot0 + k062SlotSpan}, slotVersions);
    return area;
}

std::vector<std::uint8_t> ExtSecureImage062(std::uint32_t extVersion, const Code062Spec& spec) {
    // Slot 0 is current and holds the code's version; its digest stays erased, and the code starts
    // at 0x3000, slot 0's address.
    std::vector<std::uint8_t> image = ExtArea062(extVersion, 0, {spec.version, 0});
    const std::vector<std::uint8_t> code = Code062(spec);
    image.insert(image.end(), code.begin(), code.end());
    return image;
}

std::array<std::uint8_t, 32> CodeDigest062(const std::uint8_t* code, std::size_t size) {
    Sha256Digest digest{};
    // A code too short to hold the length word hashes nothing; otherwise the hash covers
    // min(hashed length, size) raw bytes, with the marks and check field included.
    const std::uint32_t hashed = size >= 0x130 ? Get32(code + 0x12C) : 0;
    // Test data cannot be made without a hash; nothing sensible can go on.
    if (!Sha256(code, std::min<std::size_t>(hashed, size), &digest)) {
        std::fputs("firmware image: the system's SHA-256 failed\n", stderr);
        std::abort();
    }
    return digest;
}

std::vector<std::uint8_t> Flash062(Layout062 layout, const std::vector<std::uint8_t>& code, std::uint32_t extVersion) {
    const std::uint32_t version = code.size() >= 0x134 ? Get32(code.data() + 0x130) : 0;
    if (layout == Layout062::Normal) return code;
    const std::array<std::uint8_t, 32> digest = CodeDigest062(code.data(), code.size());
    std::vector<std::uint8_t> flash;
    std::uint32_t slot0 = k062ExtSlot0;
    if (layout == Layout062::Secure) {
        // The secure layout's sector 0: a boot header whose slot table has
        // the record's form, the code mark and a zero prefix attribute.
        flash.assign(4096, 0x00);
        WriteRecordBody(flash.data(), 0, 0xFF, {k062SecureSlot0, k062SecureSlot0 + k062SlotSpan}, {version, 0});
        flash[0x100] = 0x95;
        flash[0x101] = 0x27;
        slot0 = k062SecureSlot0;
    } else {
        const bool current = layout == Layout062::ExtSecure;
        flash = ExtArea062(extVersion, current ? 0 : 0xFF, {version, 0});
        if (!current) flash[8] = 0;
    }
    // The digest goes into slot 0's digest field at record byte 24, replacing the erased 0xFF.
    std::memcpy(Slot(flash.data(), 0) + 12, digest.data(), digest.size());
    // Sizes the header to exactly slot 0's offset (0x1000 secure, 0x3000 ext) so the appended code
    // starts at slot 0; nothing follows the code, so slot 1 holds nothing.
    flash.resize(slot0, 0xFF);
    flash.insert(flash.end(), code.begin(), code.end());
    return flash;
}

}  // namespace klm::firmware
