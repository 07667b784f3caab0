// The runner's two processes. psphost reads its options and script and sets up the card in one
// process, then forks: the child enters the sandbox, loads the module file and runs the module;
// the parent, the supervisor, never loads module code and waits for the child. A child that ends
// through endRun passes its status on; one that dies is reported by the supervisor, which
// also restores the terminal, so that no module file, however malformed, takes the runner or the
// terminal down with it. The two share a record (an anonymous shared mapping) in which the child
// notes what it is doing and, from its crash handler, where it crashed.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "host/module_loader.h"

struct SupervisorSettings {
    std::string modulePath;
    std::string tracePluginPath;  // the plug-in file --trace loads; empty without --trace
    bool interactive = false;     // the child will run the terminal view
    double timeoutSeconds = 0;    // --timeout; 0: none
    std::chrono::steady_clock::time_point deadline;
    std::string screenshotPath;  // --screenshot: written after a crash too
    bool relayOutput = false;    // in the sandbox: the child's input and output go through the supervisor
};

// Forks the module's process. Returns in the child, which then goes on to run the module. The
// parent never returns: it forwards SIGINT, SIGTERM, SIGHUP and SIGQUIT to the child, with
// relayOutput relays its input and output (host/terminal_relay.h), waits for it and ends as the
// child did (docs/runner.md). Call it while the process has one thread, after
// video memory is mapped (hostVideoMemory), so that both processes share its pages. A failed
// fork ends the process with status 1.
void superviseRun(const SupervisorSettings& settings);

// In the child: which file is being loaded.
enum class LoadedFile { module, tracePlugin };

// In the child: runs load, which loads the file with the dynamic loader, as the loading step of
// that file. The dynamic loader's own messages (it prints one before it gives up on an
// inconsistent file) are held back meanwhile and passed on to standard error only if the step
// ends, so that the supervisor's one line is all the user sees when the loader kills the process.
// Returns what load returned.
bool loadSupervised(LoadedFile file, const std::function<bool()>& load);

// In the child: the module is loaded (and the trace plug-in installed); records where each loaded
// object lies, for the supervisor's crash report, and marks the start of the run.
void supervisedRunStarts(const LoadedModule& module);

// In the child: enterTerminal, noted in the shared record, with the program's end noting that
// the terminal was restored; the supervisor restores it whenever the child ends otherwise.
bool enterSupervisedTerminal(std::string& error);

// In the child: copies the shown frame's settings into the shared record, so that the supervisor
// can show the screen if it must kill this process. The watchdog does it before it ends the run.
void shareShownFrame();
