// The update's progress as klm-tool shows it: the phase the download is in,
// the bytes done and the time left, read from what the library reports (the
// progress and status bytes of the download) and from the platform clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/phrases.h"

namespace cli {

enum class Phase { Preparing, Erasing, Writing, Checking, Restarting };
inline constexpr int kPhaseCount = 5;

// The phase's stable name ("erasing"), for the JSON document.
const char* PhaseName(Phase phase);
// The phase in words, for the user.
app::Text PhaseText(Phase phase);

// The download's status byte values the phases are read from.
inline constexpr std::uint8_t kStatusStarted = 22;
inline constexpr std::uint8_t kStatusWriting = 23;
inline constexpr std::uint8_t kStatusEnded = 25;
inline constexpr std::uint8_t kStatusBootLoaderStarted = 26;

// The phase the bytes tell. Every family's download writes 0 until its core
// starts (the checks and the family's preparation), 5 while it enables
// programming and erases, 5 + 90 × position / size with the writing status
// while it writes, 95 and up while the families that say so read back, and
// 100 with the ended status once the core has restarted the chip; the
// restart check follows. A family that reads back without saying so shows
// its read-back as the end of its writing.
Phase PhaseOf(std::uint8_t progress, std::uint8_t status);

// One reading of the download, for the view.
struct ProgressReading {
    Phase phase = Phase::Preparing;
    int percent = 0;                           // weighted so that it moves evenly with time
    std::uint64_t bytesDone = 0, bytesTotal = 0;
    std::optional<std::uint64_t> secondsLeft;  // once enough of the update has passed to tell
};

// Turns the bytes and the clock into readings. The weight of each phase is
// its share of the time of a whole update, measured on the simulator; the
// phases whose byte stands still (preparing, erasing, restarting) fill their
// share by the time spent in them against their measured length, never past
// its end.
class ProgressMeter {
public:
    ProgressMeter(std::uint64_t imageSize, std::uint64_t startMicros);
    // A phase never goes back: a byte read late from another thread does not
    // move the reading backwards.
    ProgressReading Sample(std::uint64_t nowMicros, std::uint8_t progress, std::uint8_t status);
    // Ends the current phase's time at now.
    void Close(std::uint64_t nowMicros);
    // Time spent in each phase, in microseconds.
    std::uint64_t PhaseMicros(Phase phase) const;
    Phase Current() const { return phase_; }

private:
    // Expected length of the phase for this image.
    double ExpectedMicros(Phase phase) const;
    // The time the update is still expected to take, from now.
    double RemainingMicros(std::uint64_t now, std::uint8_t progress) const;
    std::uint64_t BytesDone(std::uint8_t progress) const;
    std::uint64_t imageSize_;
    std::uint64_t start_;
    Phase phase_ = Phase::Preparing;
    std::uint64_t phaseStart_;
    std::uint64_t spent_[kPhaseCount] = {};
    int percent_ = 0;
};

// Draws readings in the user's language: on a terminal one line redrawn in
// place, otherwise one line per phase. Output that has gone (a closed pipe, a
// hung-up terminal) is given up quietly: the update goes on.
class ProgressPrinter {
public:
    ProgressPrinter(std::FILE* out, bool terminal, app::Language language)
        : out_(out), terminal_(terminal), language_(language) {}
    void Show(const ProgressReading& reading);
    // Ends the redrawn line, so that text can follow it.
    void EndLine();
    // The last line of an update that ended well.
    void Done();
    bool LineOpen() const { return lineOpen_; }

private:
    void Write(const std::string& text);
    std::FILE* out_;
    bool terminal_;
    app::Language language_;
    bool lineOpen_ = false;
    std::optional<Phase> shownPhase_;
    std::string lastLine_;
};

// Writes text to a stream of the tool's output; false once the reader has
// gone (EPIPE and the like), after which nothing more is written to it.
bool WriteOutput(std::FILE* out, const std::string& text);
bool OutputGone();

}  // namespace cli
