// Build-time helper: writes a C++ source that holds a binary file as a byte
// array, with the two accessors of firmware.h.
//   klm_embed IN.bin OUT.cpp
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.bin OUT.cpp\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A firmware image for a serial flash is never empty and never beyond 16 MiB.
    if (bytes.empty() || bytes.size() > 16u * 1024 * 1024) {
        std::fprintf(stderr, "%s: %s has %zu bytes, not a firmware image\n", argv[0], argv[1], bytes.size());
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    std::fprintf(out, "// Generated from %s; do not edit.\n#include \"app/firmware/firmware.h\"\n\n", argv[1]);
    std::fprintf(out, "namespace {\nalignas(16) constexpr std::uint8_t kImage[%zu] = {", bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) std::fputs("\n   ", out);
        std::fprintf(out, " 0x%02X,", bytes[i]);
    }
    std::fputs("\n};\n}  // namespace\n\n", out);
    std::fputs("const std::uint8_t* EmbeddedFirmware() { return kImage; }\n", out);
    std::fputs("std::size_t EmbeddedFirmwareSize() { return sizeof kImage; }\n", out);
    const bool ok = std::fclose(out) == 0;
    return ok ? 0 : 1;
}
