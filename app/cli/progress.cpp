#include "app/cli/progress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace cli {

namespace {

// Device time of each phase, as a fixed part and a part per image byte,
// fitted to two updates measured with the simulator's clock (klm-tool --stats
// prints the phase times of any update) in the default simulated camera (058
// family, 4,096-byte transfers):
//   carried image, 102,851 bytes: preparing 2.372 s, erasing 1.915 s,
//     writing 0.865 s, restarting 0.508 s;
//   058 image of 18,944 bytes: preparing 2.372 s, erasing 0.860 s,
//     writing 0.575 s, restarting 0.508 s.
// Preparing (the checks and the family's preparation before the core starts)
// and the restart check do not depend on the image; erasing costs 50 ms per
// sector after a fixed 0.6 s (programming enable, command table); writing
// holds the read-back and the first chunk with its mark, which this family
// does not report (the byte stands at its last value meanwhile), and the
// families that report checking (95 % and up) check inside that time too.
struct PhaseCost {
    double fixedMicros;
    double microsPerByte;
};
constexpr PhaseCost kPhaseCost[kPhaseCount] = {
    {2'372'000, 0},      // preparing
    {622'000, 12.573},   // erasing
    {509'500, 3.456},    // writing
    {0, 0},              // checking
    {508'000, 0},        // restarting (a real camera takes 2 to 5.5 s to come back)
};
// Of the writing of the carried image, the share in which the byte moves.
constexpr double kWriteShareOfWriting = 0.52;

std::atomic<bool> gOutputGone{false};

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Preparing: return "preparing";
        case Phase::Erasing: return "erasing";
        case Phase::Writing: return "writing";
        case Phase::Checking: return "checking";
        case Phase::Restarting: return "restarting";
    }
    return "?";
}

app::Text PhaseText(Phase phase) {
    switch (phase) {
        case Phase::Preparing: return app::Phrase::PhasePreparing;
        case Phase::Erasing: return app::Phrase::PhaseErasing;
        case Phase::Writing: return app::Phrase::PhaseWriting;
        case Phase::Checking: return app::Phrase::PhaseChecking;
        case Phase::Restarting: return app::Phrase::PhaseRestarting;
    }
    return {};
}

Phase PhaseOf(std::uint8_t progress, std::uint8_t status) {
    if (progress >= 100) return status == kStatusEnded ? Phase::Restarting : Phase::Checking;
    if (progress >= 95) return Phase::Checking;
    if (status == kStatusWriting && progress >= 5) return Phase::Writing;
    if (progress >= 5 || status == kStatusStarted || status == kStatusBootLoaderStarted) return Phase::Erasing;
    return Phase::Preparing;
}

ProgressMeter::ProgressMeter(std::uint64_t imageSize, std::uint64_t startMicros)
    : imageSize_(imageSize), start_(startMicros), phaseStart_(startMicros) {}

void ProgressMeter::Close(std::uint64_t now) {
    if (now < phaseStart_) return;
    spent_[static_cast<int>(phase_)] += now - phaseStart_;
    phaseStart_ = now;
}

std::uint64_t ProgressMeter::PhaseMicros(Phase phase) const { return spent_[static_cast<int>(phase)]; }

ProgressReading ProgressMeter::Sample(std::uint64_t now, std::uint8_t progress, std::uint8_t status) {
    now = std::max(now, phaseStart_);
    Phase phase = PhaseOf(progress, status);
    if (static_cast<int>(phase) < static_cast<int>(phase_)) phase = phase_;
    if (phase != phase_) {
        spent_[static_cast<int>(phase_)] += now - phaseStart_;
        phase_ = phase;
        phaseStart_ = now;
    }
    const double remaining = RemainingMicros(now, progress);
    const double elapsedMicros = static_cast<double>(now - start_);
    const double fraction = elapsedMicros + remaining > 0 ? elapsedMicros / (elapsedMicros + remaining) : 0;

    ProgressReading r;
    r.phase = phase;
    // Never backwards, and 100 % only once the update is over.
    percent_ = std::max(percent_, std::clamp(static_cast<int>(fraction * 100.0), 0, 99));
    r.percent = percent_;
    r.bytesTotal = imageSize_;
    r.bytesDone = BytesDone(progress);
    // The time still expected, once a little of the update has shown its pace.
    if (percent_ >= 5) r.secondsLeft = static_cast<std::uint64_t>(remaining + 999'999) / 1'000'000;
    return r;
}

double ProgressMeter::ExpectedMicros(Phase phase) const {
    const PhaseCost& cost = kPhaseCost[static_cast<int>(phase)];
    return cost.fixedMicros + cost.microsPerByte * static_cast<double>(imageSize_);
}

// The share of the update done is the time spent against the time spent plus
// the time still expected: the rest of this phase and the phases after it. A
// phase a family skips (one that erases as it writes) then weighs nothing,
// and an update that runs like the measured one moves the percentage evenly
// with time.
double ProgressMeter::RemainingMicros(std::uint64_t now, std::uint8_t progress) const {
    // How far into the current phase: by its byte where it moves, by the
    // time spent against the expected length where it stands still.
    double within = 0;
    const double inPhase = static_cast<double>(now - phaseStart_);
    const double cap = 0.95;
    const double length = ExpectedMicros(phase_);
    switch (phase_) {
        case Phase::Writing: {
            // Even with time on a camera like the measured one; never behind
            // what the byte says has been written, never ahead of the end.
            const double written = kWriteShareOfWriting * std::clamp((progress - 5) / 90.0, 0.0, 1.0);
            within = std::max(written, length > 0 ? std::min(inPhase / length, cap) : cap);
            break;
        }
        case Phase::Checking: within = std::clamp((progress - 95) / 5.0, 0.0, 1.0); break;
        default: within = length > 0 ? std::min(inPhase / length, cap) : cap;
    }
    double remaining = length * (1.0 - within);
    for (int i = static_cast<int>(phase_) + 1; i < kPhaseCount; ++i) remaining += ExpectedMicros(static_cast<Phase>(i));
    return remaining;
}

std::uint64_t ProgressMeter::BytesDone(std::uint8_t progress) const {
    switch (phase_) {
        case Phase::Preparing:
        case Phase::Erasing: return 0;
        case Phase::Writing:
            // A family that starts a second pass (a header, then the code)
            // brings the byte back down; the phase stays.
            return std::min<std::uint64_t>(
                imageSize_, imageSize_ * static_cast<std::uint64_t>(std::max(progress, std::uint8_t{5}) - 5) / 90);
        default: return imageSize_;
    }
}

bool WriteOutput(std::FILE* out, const std::string& text) {
    if (gOutputGone.load()) return false;
    errno = 0;
    const bool written = std::fputs(text.c_str(), out) >= 0 && std::fflush(out) == 0;
    if (!written) {
        // The reader went away (EPIPE with SIGPIPE ignored, EIO from a hung-up
        // terminal): nobody reads any more, and the update is not stopped for it.
        gOutputGone.store(true);
        std::clearerr(out);
    }
    return written;
}

bool OutputGone() { return gOutputGone.load(); }

namespace {

std::string Kilobytes(std::uint64_t bytes) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", static_cast<double>(bytes) / 1000.0);
    return b;
}

app::Text TimeLeft(const std::optional<std::uint64_t>& seconds) {
    if (!seconds) return {};
    char b[32];
    std::snprintf(b, sizeof b, "%llu:%02llu", static_cast<unsigned long long>(*seconds / 60),
                  static_cast<unsigned long long>(*seconds % 60));
    return app::Text(app::Phrase::TimeLeft, {b});
}

// text with spaces up to `columns` display columns.
std::string Padded(std::string text, std::size_t columns) {
    const std::size_t width = app::DisplayWidth(text);
    if (width < columns) text.append(columns - width, ' ');
    return text;
}

}  // namespace

void ProgressPrinter::Show(const ProgressReading& r) {
    if (!terminal_) {
        if (shownPhase_ == r.phase) return;
        shownPhase_ = r.phase;
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d", r.percent);
        Write(app::Text(app::Phrase::ProgressLine, {percent, PhaseText(r.phase), std::to_string(r.bytesDone),
                                                    std::to_string(r.bytesTotal)})
                  .In(language_) +
              "\n");
        return;
    }
    constexpr int kWidth = 30;
    const int filled = r.percent * kWidth / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '.');
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d", r.percent);
    const std::string shown =
        app::Text(app::Phrase::ProgressBar, {bar, percent, Padded(PhaseText(r.phase).In(language_), 10),
                                             Kilobytes(r.bytesDone), Kilobytes(r.bytesTotal), TimeLeft(r.secondsLeft)})
            .In(language_);
    if (shown == lastLine_ && lineOpen_) return;
    // Spaces over what a longer line before left behind.
    std::string line = Padded(shown, app::DisplayWidth(lastLine_));
    lastLine_ = shown;
    Write("\r" + line);
    lineOpen_ = true;
}

void ProgressPrinter::EndLine() {
    if (lineOpen_) Write("\n");
    lineOpen_ = false;
}

void ProgressPrinter::Done() {
    if (terminal_) {
        const std::string line =
            Padded(app::Text(app::Phrase::ProgressDone, {std::string(30, '#')}).In(language_),
                   app::DisplayWidth(lastLine_));
        Write("\r" + line + "\n");
        lineOpen_ = false;
        lastLine_.clear();
        return;
    }
    Write(app::Text(app::Phrase::ProgressDoneLine).In(language_) + "\n");
}

void ProgressPrinter::Write(const std::string& text) { (void)WriteOutput(out_, text); }

}  // namespace cli
