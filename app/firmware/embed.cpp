// Build-time helper: writes a C++ source that holds a binary file as a byte
// array, with the two accessors of firmware.h. Refuses an image that would be
// refused at run time.
//   klm_embed IN.bin OUT.cpp
#include <cstdio>
#include <fstream>
#include <string>
#include <iterator>
#include <vector>

#include "app/firmware/image_check.h"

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
    // The programs write this image without asking: a wrong one fails the build.
    if (const std::string problem = firmware_check::ImageProblem(bytes.data(), bytes.size()); !problem.empty()) {
        std::fprintf(stderr, "%s: firmware image %s %s\n", argv[0], argv[1], problem.c_str());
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
