// libFuzzer target: "setting.ini" as the library reads it, key by key. The
// input is the whole file; every key the library asks for is read from it,
// and a key the file cannot hold must answer its default.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "camlib/diag/settings.h"

namespace {

// A file of its own, removed when the process ends (a plain array: it
// outlives every destructor that runs at exit).
char gPath[] = "/tmp/klm-settings-fuzz-XXXXXX";

const char* Path() {
    static const bool made = [] {
        const int fd = mkstemp(gPath);
        if (fd < 0) std::abort();
        close(fd);
        std::atexit([] { std::remove(gPath); });
        return true;
    }();
    (void)made;
    return gPath;
}

struct Key {
    const char* section;
    const char* key;
    int defaultValue;
};

// Every key the library reads, with its default.
constexpr Key kKeys[] = {
    {"SETTING", "LogLevel", 12}, {"DBG", "Dbg_Print_d", 12},   {"SETTING", "LogToTemp", 0},
    {"TEST", "ForceMCM", 0},     {"SETTING", "ICT", 0},         {"DEBUG", "ICType", 0},
    {"DEBUG", "whoareyou", 0},   {"DEBUG", "BurnExtSkipA5", 0}, {"DEBUG", "SleepMSEnum", 0},
    {"DEBUG", "FreeExt", 0},     {"DEBUG", "FreeSF", 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FILE* file = std::fopen(Path(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    for (const Key& k : kKeys) (void)diag::GetPrivateProfileInt(k.section, k.key, k.defaultValue, Path());
    // A key with a line break in its name can be in no section of any file.
    if (diag::GetPrivateProfileInt("SETTING", "Log\nLevel", -7, Path()) != -7) std::abort();
    if (diag::GetPrivateProfileInt("SET\nTING", "LogLevel", -7, Path()) != -7) std::abort();
    return 0;
}
