// klm_firmware_gen: writes the generated 058-family images.
//   klm_firmware_gen new OUT.bin     the image the program embeds (release 0x0708)
//   klm_firmware_gen old OUT.bin     the image a default simulated camera carries (0x0428)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "firmware_image/firmware_image.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "new") != 0 && std::strcmp(argv[1], "old") != 0)) {
        std::fprintf(stderr, "usage: %s new|old OUT.bin\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> image =
        std::strcmp(argv[1], "new") == 0 ? klm::firmware::NewImage() : klm::firmware::OldImage();
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
