// The cameras klm-tool works on: the simulator's, or the system's through the
// platform backend, with the library's log lines filtered by --log-level.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace cli {

struct Options;

enum class LogLevel { Quiet, Error, Debug };

// "quiet", "error" or "debug"; nothing for another word.
std::optional<LogLevel> LogLevelNamed(std::string_view name);
void SetLogLevel(LogLevel level);

// The simulator's clock, with a look at the running download after every
// pause and every device cost. With the instant clock a whole update passes
// in a moment of real time: its progress is read in the device's time, on
// the download's own thread, at every step.
class ObservedClock final : public platform::Clock {
public:
    explicit ObservedClock(std::shared_ptr<platform::Clock> inner) : inner_(std::move(inner)) {}
    std::uint64_t NowMicros() override { return inner_->NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        inner_->SleepMicros(micros);
        if (const std::function<void()>* observer = observer_.load()) (*observer)();
    }
    // Null ends the look; the caller keeps the observer alive until the
    // download has returned.
    void Observe(const std::function<void()>* observer) { observer_.store(observer); }

private:
    std::shared_ptr<platform::Clock> inner_;
    std::atomic<const std::function<void()>*> observer_{nullptr};
};

// The --clock MODE; a bad one is a usage error.
std::shared_ptr<platform::Clock> MakeClock(const std::string& mode);

// The emulator's clock as the update's progress reads it; null on real cameras.
ObservedClock* SimulatorClock();

// The platform backend of one run, installed from the options. A bad
// scenario or state directory ends the run as a usage error.
class Backend {
public:
    Backend(const Options& opt, std::shared_ptr<platform::Clock> clock);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    // After the command: the simulator's statistics and its saved state, or
    // why real cameras were not found; the exit code, which a state that
    // could not be saved turns into a failure.
    int Finish(nlohmann::json* doc, int exitCode);

private:
    void SimulatorStats(nlohmann::json* doc);
    bool SaveState();  // false when the state could not be saved
    void PermissionHint(nlohmann::json* doc);
    struct Parts;
    const Options& opt_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace cli
