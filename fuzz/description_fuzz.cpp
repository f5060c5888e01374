// The flash description-file format on arbitrary (deciphered) text.
#include <cstdint>
#include <string_view>
#include <vector>

#include "camlib/flash/custom_flash.h"
#include "fuzz/quiet_backend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    klmfuzz::InstallQuietBackend();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parsers get their own buffer of size bytes, viewed as text.
    std::vector<char> exact(data, data + size);
    const std::string_view text(exact.data(), exact.size());
    FlashDescriptor descriptor;
    // The same text goes to both parsers and their results are dropped; only crashes and sanitizer
    // reports count.
    ParseExtensionFlashIni(text, &descriptor);
    (void)ParseHex(text);
    return 0;
}
