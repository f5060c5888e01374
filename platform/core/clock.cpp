#include <thread>

#include "platform/platform.h"

namespace platform {

RealClock::RealClock(double factor) : factor_(factor > 0 ? factor : 1.0), start_(std::chrono::steady_clock::now()) {}

std::uint64_t RealClock::NowMicros() {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    // Scaled time runs faster by 1/factor, so that protocol time stays comparable.
    return static_cast<std::uint64_t>(static_cast<double>(elapsed.count()) / factor_);
}

void RealClock::SleepMicros(std::uint64_t micros) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::uint64_t>(static_cast<double>(micros) * factor_)));
}

}  // namespace platform
