// How the runner ends the program, whoever ends it: the module through sceKernelExitGame,
// a failed script command, the timeout, a quit request without an exit callback.
#pragma once

#include <string>

// What every end does besides its status: print the screen text on standard output at a
// normal end (--screen), write a PNG of the screen (--screenshot).
void setProgramEndOutputs(bool printScreen, const std::string& screenshotPath);

// The terminal view's restore routine, run before anything is printed at the end.
void setProgramEndTerminalRestore(void (*restore)());

// Ends the process: stops the trace plug-in, restores the terminal, prints message (if any)
// and, for a failure, the screen text on standard error, finishes the trace's timeline and
// summary, writes the screenshot, flushes and exits with status. The first caller wins; a later one waits for the process to end.
[[noreturn]] void endProgram(int status, const std::string& message = "", bool screenToStandardError = false);
