// Interrupts of klm-tool (Ctrl-C, a terminal that closes, a kill, a closed
// pipe) never end the process in the middle of a camera request: they are
// taken by one watcher and handed to the tool, which stops at a safe point.
#pragma once

#include <functional>

namespace cli {

// Called on the watcher's thread for every interrupt, with the number of
// interrupts so far (1 for the first) and its name ("SIGINT", "Ctrl-C", ...).
// A plain function: the watcher thread may still call it while the program's
// statics are destroyed at exit.
using InterruptHandler = void (*)(int count, const char* name);

// Installs the watcher; call before any other thread starts, so that every
// thread inherits it. POSIX: SIGPIPE is ignored (a closed pipe shows as EPIPE
// on the write), and SIGINT, SIGTERM and SIGHUP are blocked in every thread
// and received by the watcher alone, so no request is cut short by EINTR.
// Windows: a console control handler for Ctrl-C, Ctrl-Break and closing the
// console window.
void InstallInterruptWatcher(InterruptHandler handler);

// The number of interrupts received so far.
int Interrupts();

// Tells the watcher that the tool is about to return from main: on Windows
// the handler of a closing console waits for it (the system ends the process
// when the handler returns).
void MarkFinished();

}  // namespace cli
