// Writes the seed inputs of the fuzz targets: the kinds of images, envelopes
// and description texts the tests use.
//
//   klm_fuzz_seeds OUTDIR   -> OUTDIR/{image_type,envelope,description}/...
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camlib/image/boot_loader_block.h"
#include "camlib/image/image_type.h"
#include "tools/envelope/envelope_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Creates the whole directory chain before each file, so every seed kind gets its own subfolder
// under OUTDIR; an existing file of that name is overwritten with the raw bytes.
void Write(const fs::path& dir, const std::string& name, const Bytes& data) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Copies mark into base at offset at, and returns base. An empty base is first filled with size
// zero bytes; a non-empty base keeps its own length and size is ignored, which is why chained
// calls pass 0. For example, With(0x40, 0x0B, Text("2630")) gives 64 zero bytes with
// '2','6','3','0' at offsets 11 to 14. at plus the mark's length must stay within the buffer.
Bytes With(std::size_t size, std::size_t at, const Bytes& mark, Bytes base = {}) {
    if (base.empty()) base.assign(size, 0);
    std::copy(mark.begin(), mark.end(), base.begin() + static_cast<long>(at));
    return base;
}

// The string's characters only, with no terminating zero byte.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: klm_fuzz_seeds OUTDIR\n", stderr);
        return 2;
    }
    const fs::path out = argv[1];

    const fs::path images = out / "image_type";
    // The prefix image is built in layers on 0x3200 zero bytes: a nine-byte head at 0, four-byte
    // fields at 16 and 60, the pair 0x95 0x27 at 0x3100, and a field at 0x312C.
    Bytes prefix = With(0x3200, 0, {0x95, 0x28, 0, 0, 0, 1, 2, 1, 0xFF});
    prefix = With(0, 16, {0, 0, 0x30, 0}, prefix);
    prefix = With(0, 60, {0, 0, 0x31, 0}, prefix);
    prefix = With(0, 0x3100, {0x95, 0x27}, prefix);
    prefix = With(0, 0x312C, {0, 0, 0x01, 0}, prefix);
    Write(images, "prefix", prefix);
    // The first 100 bytes of the prefix image, so the same head appears in a short input.
    Write(images, "sector", Bytes(prefix.begin(), prefix.begin() + 100));
    // 0x95 0x27 at 0x100, followed 36 bytes later (at 0x124) by 0x12 0x34 0x56 0x78.
    Write(images, "code_normal", With(0x200, 0x100, {0x95, 0x27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}));
    // The same pair at 0x100, but 0xFF 0xFF 0xFF 0xFF at 0x124 where code_normal holds 0x12345678.
    Write(images, "code_unrecorded", With(0x200, 0x100, Bytes{0x95, 0x27}, With(0x200, 0x124, {0xFF, 0xFF, 0xFF, 0xFF})));
    // "DZ" at 0x100 and "CY" at 0x7000 in 0x7100 bytes.
    Write(images, "cy_056", With(0x7100, 0x7000, Text("CY"), With(0x7100, 0x100, Text("DZ"))));
    // 0x89 0x1A at offset 0 and "IT" at 0x3E in 0x4800 bytes.
    Write(images, "chip_m", With(0x4800, 0, {0x89, 0x1A}, With(0x4800, 0x3E, Text("IT"))));
    Write(images, "chip_2630", With(0x40, 0x0B, Text("2630")));
    Write(images, "boot_loader", Bytes(BootLoaderBlock.begin(), BootLoaderBlock.end()));
    Bytes descriptor(std::begin(image::kUsbDeviceDescriptorHead), std::end(image::kUsbDeviceDescriptorHead));
    // The descriptor head starts at 0x2010, 0x10 bytes beyond the first 0x2000 bytes of the image.
    Write(images, "descriptor_high", With(0x2100, 0x2010, descriptor));

    const fs::path envelopes = out / "envelope";
    Bytes firmware(300);
    // Bytes i*37+11 kept to their low eight bits: 11, 48, 85, ..., and i = 7 gives 270, stored as
    // 14.
    for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<std::uint8_t>(i * 37 + 11);
    Write(envelopes, "plain", firmware);
    Write(envelopes, "clear", klm::envelope::WrapInEnvelope(firmware));
    Write(envelopes, "enciphered", klm::envelope::WrapInEnvelope(firmware, {.encipher = true}));
    // The 380 given as bodyOffset lies past the end of the 300 firmware bytes.
    Write(envelopes, "empty_body", klm::envelope::WrapInEnvelope(firmware, {.bodyOffset = 380}));

    const fs::path descriptions = out / "description";
    Write(descriptions, "custom",
          Text("[EXTENSION_TYPE]\r\nNAME=Custom part\r\nCUSTOM_FLASH=1\r\n[FLASH_ID]\r\nMANU_ID=EF\r\n"
               "INSTRUCTION=40\r\nDEVICE_ID=16\r\n[FLASH_COMMAND]\r\nREAD=03\r\nFAST_READ=0B\r\nPP32=0\r\n"
               "[OTHERS]\r\nREGISTER_STATUS_COUNT=1\r\nFLASH_SIZE=40000\r\n"));
    Write(descriptions, "name_only", Text("[EXTENSION_TYPE]\nNAME=\"Quoted name\"\nCUSTOM_FLASH=0\n; comment\n"));
    // "G1" is not hexadecimal, and the 21-digit size exceeds the largest 64-bit unsigned value.
    Write(descriptions, "odd_hex", Text("[FLASH_ID]\nMANU_ID=G1\n[OTHERS]\nFLASH_SIZE=123456789012345678901\n"));

    const fs::path settings = out / "settings";
    Write(settings, "levels", Text("[SETTING]\r\nLogLevel=127\r\nLogToTemp=1\r\nICT=2\r\n[DBG]\r\nDbg_Print_d=-5\r\n"));
    // Opens with a UTF-8 byte order mark and has a padded section name, a signed value with
    // trailing text, and a value too large for 32 bits.
    Write(settings, "debug", Text("\xEF\xBB\xBF; comment\n[ debug ]\nICType = +3x\nwhoareyou=1\nSleepMSEnum=99999999999\n"
                                  "BurnExtSkipA5=1\nFreeExt=1\nFreeSF=1\n[TEST]\nForceMCM=1\n"));
    // Broken sections and keys, plus a value one below the smallest 32-bit int.
    Write(settings, "odd", Text("[SETTING\nLogLevel\n=5\n[]\n=\n[SETTING]]\nLOGLEVEL=-2147483649\n"));

    // Sysfs edits: [file index][op 0 = write][length][text], see sysfs_fuzz.cpp.
    const fs::path sysfs = out / "sysfs";
    // Fourteen texts, including an empty one that makes a record of length 0.
    const char* values[] = {"2588\n", "f401\n", "0428\n", "1\n", "1.3\n", "0\n", "81:0\n", "KLM-TR4410C\n", "2.00\n",
                            "ff\n", "", "999999999999\n", "1.3.5.7.9.11.13\n", "-1\n"};
    // File indices 0 to 39 cycle through the texts, so file 14 gets "2588\n" again.
    for (int file = 0; file < 40; ++file) {
        Bytes record{static_cast<std::uint8_t>(file), 0};
        const std::string text = values[file % (sizeof values / sizeof values[0])];
        record.push_back(static_cast<std::uint8_t>(text.size()));
        record.insert(record.end(), text.begin(), text.end());
        Write(sysfs, "file" + std::to_string(file), record);
    }
    // Two records of op 1 with no text: the first removes file 3, the second file 9.
    Write(sysfs, "remove", Bytes{3, 1, 0, 9, 1, 0});
    // File 5, op 3, length 1, text byte 5: the link's target index is that text byte, so file 5
    // links to itself.
    Write(sysfs, "loop", Bytes{5, 3, 1, 5});
    return 0;
}
