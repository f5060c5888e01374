// Test fixture of the flash area: a private program directory (with its
// "extension" folder) and temporary directory, the test backend, a captured
// log, and enciphered description files made with the product key.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "camlib/crypto/aes.h"
#include "camlib/crypto/keys.h"
#include "camlib/diag/log.h"
#include "camlib/flash/command_table.h"
#include "platform/test_backend.h"

namespace flashtest {

// A function-local static mutex guards the captured log, so lines added by the sink and the scans
// in Logged never touch the vector at the same time.
inline std::mutex& LogLock() {
    static std::mutex m;
    return m;
}
// Captured lines live for the whole process; SetUp clears them, so a test only sees what was
// logged after its own setup.
inline std::vector<std::string>& LogLines() {
    static std::vector<std::string> lines;
    return lines;
}
// The sink that SetUp hands to the debug-message object; each line is copied into the shared list
// under the lock.
inline void CaptureLine(const char* line) {
    std::lock_guard lock(LogLock());
    LogLines().emplace_back(line);
}

// AES-192-CBC with a zero IV over the text zero-padded to whole blocks: the
// form in which description files are shipped.
inline std::vector<std::uint8_t> Encipher(const std::string& text) {
    std::vector<std::uint8_t> plain(text.begin(), text.end());
    // Rounds up to whole 16-byte blocks with zero bytes: a 20-byte text becomes 32 bytes, a
    // 32-byte text stays 32, and an empty text stays empty because (0 + 15) / 16 * 16 is 0.
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    std::vector<std::uint8_t> out(plain.size());
    // EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a function that
    // returns a value; on failure the buffer is still returned and the test is marked failed.
    EXPECT_EQ(crypto::AesEncryptCbcZeroIv(crypto::kProductAesKey, plain.data(), plain.size(), out.data()), S_OK);
    return out;
}

// Copies byte for byte into 16-bit units, which is right only for ASCII text.
inline std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The text sets CUSTOM_FLASH=1 and gives the three identification bytes as hex strings; any extra
// sections, such as [FLASH_COMMAND] or [OTHERS], are appended after [FLASH_ID].
inline std::string CustomDescription(const std::string& name, const std::string& manu, const std::string& instr,
                                     const std::string& dev, const std::string& extra = "") {
    return "[EXTENSION_TYPE]\nNAME=" + name + "\nCUSTOM_FLASH=1\n[FLASH_ID]\nMANU_ID=" + manu +
           "\nINSTRUCTION=" + instr + "\nDEVICE_ID=" + dev + "\n" + extra;
}

class FlashFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart, and the counter keeps the tests of
        // one process apart, so no two fixtures share a directory.
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("klm-flash-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_ / "prog" / "extension");
        std::filesystem::create_directories(root_ / "tmp");
        std::filesystem::permissions(root_ / "tmp", std::filesystem::perms::owner_all);
        // Runs before the log is reset; device fixtures override it to install nothing and attach
        // their own backend later.
        InstallHost();
        // Destroying the debug-message object first gives a fresh one for the sink and mask set
        // here; the captured lines are cleared afterwards, so nothing from an earlier test
        // remains.
        diag::DestroyDebugMessage();
        diag::GetDebugMessage()->SetSink(&CaptureLine);
        diag::GetDebugMessage()->SetSinkMask(0x7F);
        {
            std::lock_guard lock(LogLock());
            LogLines().clear();
        }
    }
    void TearDown() override {
        diag::DestroyDebugMessage();
        // Puts back the backend that this fixture's first install replaced.
        platform::InstallBackend(previous_);
        std::filesystem::remove_all(root_);
    }
    // The host backend; device tests replace it with the emulated bus.
    virtual void InstallHost() {
        // Keeps the replaced backend so that TearDown can reinstate it.
        previous_ = platform::InstallBackend(std::make_shared<platform::TestBackend>(Prog(), Tmp()));
    }

    std::string Prog() const { return (root_ / "prog").string(); }
    std::string Ext() const { return (root_ / "prog" / "extension").string(); }
    std::string Tmp() const { return (root_ / "tmp").string(); }

    static void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // An enciphered description file in the extension folder.
    void AddDescription(const std::string& fileName, const std::string& text) {
        WriteBytes(Ext() + "/" + fileName, Encipher(text));
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Matches a substring in any captured line, so a test can look for part of a message, such as
    // a bracketed error code.
    static bool Logged(const std::string& text) {
        std::lock_guard lock(LogLock());
        for (const std::string& line : LogLines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::filesystem::path root_;
    std::shared_ptr<platform::Backend> previous_;
};

}  // namespace flashtest
