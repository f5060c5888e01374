// What klm-tool says to its user besides the catalogue's messages and the
// failure lines: refusals, questions, progress, listings and summaries. Each
// phrase has its English and its Japanese text in one table (phrases.cpp);
// the tool chooses the language once, and the JSON document always takes the
// English text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/core/messages.h"

namespace app {

enum class Phrase : int {
    Literal,  // words that are the same in every language: a path, a number, an id

    // Command line
    SeeHelp,
    NeedsValue,
    EmulateNeedsFile,
    DeviceNeedsId,
    UnknownLogLevel,
    UnknownOption,
    UnexpectedArgument,
    NoCommand,
    UnknownCommand,
    BelongsTo,
    UpdateAndVerify,
    InfoUpdateVerifyDump,
    Sha256Wants,
    AllExcludesDevice,
    DumpNeedsOut,
    JsonUpdateNeedsYes,
    ClockWants,
    ClockChoices,
    NoRealCameras,
    NoCameraAccess,

    // Simulator state and scenarios
    StateIsFile,
    CannotMakeState,
    StateHoldsCameras,
    StateFileError,
    ScenarioFileError,
    FileLineColumn,
    FileSays,
    CannotSaveState,

    // Image files and images
    ImageIsDirectory,
    ImageNotRegular,
    CannotReadImage,
    ImageSizeOut,
    ImageSays,
    ImageSha256Differs,
    ImageNeedsSha256,
    CarriedImage,
    ImageNamed,
    DetailOf,
    EnvelopeDigestDiffers,
    EnvelopeEmpty,
    NoDeviceDescriptor,
    DescriptorNamesOther,
    Not062Family,
    Not056Family,
    Not032FFamily,
    NoBootLoader,
    Not058Family,
    DescriptorInBootLoader,
    LargerThanFlash,
    ImageOlder,
    SameRevision,

    // Choosing a camera
    SeveralChoose,
    NoModelCamera,
    DeviceNotModel,
    NoCameraAt,
    None,
    ListPair,
    CameraAt,
    CameraWord,
    InParentheses,

    // verify and dump
    ReadFlashFailed,
    RunsRecoveryState,
    RunsOlder,
    RunsNewer,
    Intact,
    AreaAt,
    NoteLine,
    DiffersAt,
    DiffersProblem,
    DiffersAtLine,
    DiffersLine,
    OutIsDirectory,
    OutExists,
    OutDanglingLink,
    OutNoDirectory,
    OutDirectoryNotWritable,
    CannotCreate,
    CannotWrite,
    DumpDone,

    // The question before the write
    NotConfirmedNoTerminal,
    ConfirmUpdate,
    TheImage,
    Declined,

    // Interrupts
    ConsoleClosed,
    LogoffOrShutdown,
    InterruptedAtPrompt,
    InterruptedWorking,
    InterruptedAgain,
    StillStopping,
    StillRuns,
    InterruptedBootHeader,
    InterruptedStopping,
    InterruptedWritten,
    InterruptedBeforeUpdate,
    InterruptedResult,
    StoppedPreparing,
    StoppedWhile,

    // Progress
    PhasePreparing,
    PhaseErasing,
    PhaseWriting,
    PhaseChecking,
    PhaseRestarting,
    ProgressLine,
    ProgressBar,
    TimeLeft,
    ProgressDone,
    ProgressDoneLine,

    // The update's report
    CameraAfter,
    CameraAfterMissing,
    RunningState,
    RunningFirmware,
    NotThisModel,
    ImageIdentity,
    PhaseTime,
    ProtocolTime,
    WindowsCameraPrivacy,

    // update --all
    AllSummary,
    AllEntryUpdated,
    AllEntryNot,
    OutcomeUpdated,
    OutcomeFailed,
    OutcomeCutOff,
    OutcomeNotStarted,
    OutcomeNotReturned,
    OutcomeNotUpdated,

    // search and info
    CameraLine,
    FlashPart,
    FlashQueryFailed,
    InRecoveryState,
    DecisionLine,
    InfoLines,
    StateBootRom,
    StateBootLoaderUpdate,
};

// A text to say in either language: a phrase with its arguments ({1}, {2},
// ... in the phrase), each a text of its own, or words that are the same in
// every language.
class Text {
public:
    Text() = default;
    Text(std::string literal) : literal_(std::move(literal)) {}
    Text(const char* literal) : literal_(literal) {}
    Text(Phrase phrase, std::vector<Text> args = {}) : phrase_(phrase), args_(std::move(args)) {}

    // UTF-8.
    std::string In(Language language) const;
    bool empty() const { return phrase_ == Phrase::Literal && literal_.empty(); }

private:
    Phrase phrase_ = Phrase::Literal;
    std::string literal_;
    std::vector<Text> args_;
};

// The phrase of a recovery state as RecoveryStateOf names it ("boot ROM",
// "boot-loader update mode"); any other name as it is.
Text RecoveryStateText(const char* state);

// The number of display columns of UTF-8 text on a terminal: two for the
// wide characters of Japanese, one for the others.
std::size_t DisplayWidth(const std::string& text);

}  // namespace app
