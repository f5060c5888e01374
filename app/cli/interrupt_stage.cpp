#include "app/cli/interrupt_stage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/cli/exit_codes.h"
#include "app/cli/output.h"

namespace cli {
namespace {

std::mutex gStageLock;
Stage gStage = Stage::Working;

// An interrupt's name: a signal's ("SIGINT", "Ctrl-C") as it is, the
// console's events in words.
app::Text InterruptName(const char* name) {
    if (std::strcmp(name, "console closed") == 0) return app::Phrase::ConsoleClosed;
    if (std::strcmp(name, "logoff or shutdown") == 0) return app::Phrase::LogoffOrShutdown;
    return std::string(name);
}

}  // namespace

void SetStage(Stage stage) {
    std::lock_guard g(gStageLock);
    gStage = stage;
}

void OnInterrupt(int count, const char* name) {
    std::lock_guard g(gStageLock);
    switch (gStage) {
        case Stage::Prompt:
            std::fprintf(stderr, "\nklm-tool: %s\n",
                         Say(app::Text(app::Phrase::InterruptedAtPrompt, {InterruptName(name)})).c_str());
            std::fflush(stderr);
            std::_Exit(kExitInterrupted);
        case Stage::Updating:
            return;  // the update's loop tells what it does about each
        case Stage::Working:
            if (count == 1) {
                SayError(app::Text(app::Phrase::InterruptedWorking, {InterruptName(name)}));
                std::fflush(stderr);
            }
            return;
    }
}

}  // namespace cli
