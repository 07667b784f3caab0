// How the runner ends a run, whoever ends it: the module through sceKernelExitGame, a failed
// script command, the timeout, a quit request without an exit callback. (Not the host layer's
// hold of the module's threads while the program ends: docs/host-layer.md.)
#pragma once

#include <string>

#include "host/exit_status.h"

// Whether the end prints the screen text at all, and where.
enum class ScreenTo {
    standardOutputIfAsked,  // on standard output with --screen, at a normal end
    standardError,          // on standard error, after the message: a failure shows what the screen showed
};

// What every end does besides its status: print the screen text on standard output at a
// normal end (--screen), write a PNG of the screen (--screenshot).
void setRunEndOutputs(bool printScreen, const std::string& screenshotPath);

// The terminal view's restore routine, run before anything is printed at the end.
void setRunEndTerminalRestore(void (*restore)());

// Ends the process: stops the trace plug-in, restores the terminal, prints message (if any)
// and the screen text where screen says, finishes the trace's timeline and summary, writes the
// screenshot, flushes and exits with status. The first caller wins; a later one waits for the
// process to end.
[[noreturn]] void endRun(ExitStatus status, const std::string& message = "",
                         ScreenTo screen = ScreenTo::standardOutputIfAsked);
