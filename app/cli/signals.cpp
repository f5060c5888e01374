/*
 * Turns each interrupt into a numbered call of the one installed handler. On Windows a console
 * control handler delivers Ctrl-C, Ctrl-Break, console close, logoff and shutdown; on POSIX a
 * detached thread waits with sigwait on SIGINT, SIGTERM and SIGHUP, which are blocked first.
 * gInterrupts counts the interrupts on both, and gFinished lets a closing console's handler wait
 * for the tool to finish.
 */
#include "app/cli/signals.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace cli {

namespace {

std::atomic<int> gInterrupts{0};
std::atomic<bool> gFinished{false};
InterruptHandler gHandler = nullptr;

// fetch_add returns the previous value, so the first interrupt passes count 1 and the second 2;
// gHandler is read without a lock, so it has to be set before any interrupt can arrive.
void Deliver(const char* name) {
    const int count = gInterrupts.fetch_add(1) + 1;
    if (gHandler) gHandler(count, name);
}

#ifdef _WIN32

BOOL WINAPI ConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT: Deliver("Ctrl-C"); return TRUE;
        case CTRL_BREAK_EVENT: Deliver("Ctrl-Break"); return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            Deliver(type == CTRL_CLOSE_EVENT ? "console closed" : "logoff or shutdown");
            // The system ends the process once this returns (or after its own
            // grace of about five seconds): hold it while the tool stops.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
            // Polls every 10 ms and returns once MarkFinished has stored true or 4500 ms have
            // passed, just under the system's grace.
            while (!gFinished.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return TRUE;
        }
        default: return FALSE;
    }
}

#else

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "signal";
}

#endif

}  // namespace

void InstallInterruptWatcher(InterruptHandler handler) {
    gHandler = handler;
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(ConsoleControl, TRUE);
#else
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher lives as long as the process; it is never joined.
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) Deliver(SignalName(signal));
        }
    }).detach();
#endif
}

int Interrupts() { return gInterrupts.load(); }

void MarkFinished() { gFinished.store(true); }

}  // namespace cli
