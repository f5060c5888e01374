// Test support for the session area: a backend wrapper that gives the
// library its own program directory (for setting.ini) and collects the log
// lines sent to the debugger output, and a register-file fake of the
// extension unit's control.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "camlib/diag/log.h"
#include "platform/platform.h"

namespace session_test {

class TempDir {
public:
    // A fresh directory: create_directory answers false when the name is taken.
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             ("klm-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                              std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Every level goes to the debugger output, so the tests see each line.
inline constexpr const char* kVerboseSettings = "[DBG]\nDbg_Print_d=127\n";

// Wraps a backend: program directory in a private temporary directory
// holding setting.ini, debugger output collected.
template <typename Base>
class Capturing : public Base {
public:
    template <typename... Args>
    explicit Capturing(Args&&... args) : Base(std::forward<Args>(args)...) {
        WriteSettings("");
    }

    std::string ProgramDirectory() override { return dir_.Path(); }
    void DebugOutput(const std::string& line) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }

    // Replaces setting.ini (the verbose debugger mask is always added) and
    // drops the logger so that it reads its settings again.
    void WriteSettings(const std::string& extra) {
        std::ofstream(dir_.Path() + "/setting.ini") << kVerboseSettings << extra;
        diag::DestroyDebugMessage();
    }

    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void ClearLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Number of collected lines with this tag whose text contains `text`.
    int Count(const std::string& tag, const std::string& text) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
            return l.rfind(tag, 0) == 0 && l.find(text) != std::string::npos;
        }));
    }

private:
    TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a backend for the scope of a test and restores the previous one.
template <typename B>
class ScopedBackend {
public:
    explicit ScopedBackend(std::shared_ptr<B> backend) : backend_(std::move(backend)) {
        previous_ = platform::InstallBackend(backend_);
        diag::DestroyDebugMessage();
    }
    ~ScopedBackend() {
        diag::DestroyDebugMessage();
        platform::InstallBackend(previous_);
    }
    ScopedBackend(const ScopedBackend&) = delete;
    ScopedBackend& operator=(const ScopedBackend&) = delete;
    B* operator->() { return backend_.get(); }
    B& operator*() { return *backend_; }

private:
    std::shared_ptr<B> backend_;
    std::shared_ptr<platform::Backend> previous_;
};

// An extension unit reduced to its register file: selector 2 takes the
// address, selector 3 answers the register (0 when unset), selector 17
// answers a size query when it has one. Anything else is a control the unit
// does not have.
class RegisterFileControl : public platform::KsControl {
public:
    std::map<std::uint16_t, std::uint8_t> registers;
    std::map<std::uint16_t, HRESULT> failing;  // register reads that fail with this code
    // The first `count` requests of a read of this register (the address set
    // as well as the value asked) fail with this code: a stall that passes.
    struct Stalls {
        HRESULT code;
        int count;
    };
    std::map<std::uint16_t, Stalls> failingFirst;
    std::optional<std::uint32_t> size17;
    std::vector<std::uint16_t> reads;          // addresses read, in order

    HRESULT KsProperty(const platform::KsNodeRequest& request, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        auto* bytes = static_cast<std::uint8_t*>(data);
        const bool set = (request.flags & platform::KSPROPERTY_TYPE_SET) != 0;
        if (request.id == 2 && set && length == 2 && bytes) {
            const auto address = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
            if (HRESULT code = Stall(address); code != S_OK) return code;
            address_ = address;
            return S_OK;
        }
        if (request.id == 3 && !set && length == 1 && bytes) {
            reads.push_back(address_);
            if (auto f = failing.find(address_); f != failing.end()) return f->second;
            if (HRESULT code = Stall(address_); code != S_OK) return code;
            auto r = registers.find(address_);
            bytes[0] = r == registers.end() ? 0 : r->second;
            if (returned) *returned = 1;
            return S_OK;
        }
        if (request.id == 3 && set && length == 1 && bytes) {
            registers[address_] = bytes[0];
            return S_OK;
        }
        if (request.id == 17 && !data && length == 0 && size17) {
            if (returned) *returned = *size17;
            return E_MORE_DATA;
        }
        return E_NOT_FOUND;
    }

private:
    HRESULT Stall(std::uint16_t address) {
        auto f = failingFirst.find(address);
        if (f == failingFirst.end() || f->second.count <= 0) return S_OK;
        --f->second.count;
        return f->second.code;
    }

    std::uint16_t address_ = 0;
};

}  // namespace session_test
