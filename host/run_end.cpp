/*
 * Ends the process in one fixed order: trace, terminal, messages, screen text, reports,
 * screenshot, exit. The two setters store plain variables that endRun reads without a lock of
 * their own, so they have to be called before another thread can end the run.
 */
#include "host/run_end.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "host/screenshot.h"
#include "host/trace_installer.h"
#include "host/trace_log.h"
#include "host/trace_reports.h"

namespace {

bool printScreenAtEnd = false;
std::string screenshotAtEnd;
void (*restoreTerminal)() = nullptr;

}  // namespace

void setRunEndOutputs(bool printScreen, const std::string& screenshotPath) {
    printScreenAtEnd = printScreen;
    screenshotAtEnd = screenshotPath;
}

void setRunEndTerminalRestore(void (*restore)()) {
    restoreTerminal = restore;
}

void endRun(ExitStatus status, const std::string& message, ScreenTo screen) {
    // Never unlocked: whoever comes second waits here until the first one has exited.
    static std::mutex ending;
    ending.lock();
    stopTrace();
    if (restoreTerminal != nullptr) {
        restoreTerminal();
    }
    if (!message.empty()) {
        std::fprintf(stderr, "psphost: %s\n", message.c_str());
    }
    std::string logError;
    if (traceLogIncomplete(logError)) {
        std::fprintf(stderr, "psphost: %s\n", logError.c_str());
        // Only a status of success is turned into a failure; a more specific one, such as a
        // timeout's, is kept.
        if (status == ExitStatus::ended) {
            status = ExitStatus::failed;
        }
    }
    if (screen == ScreenTo::standardError) {
        std::fputs(captureScreenText().c_str(), stderr);
    } else if (printScreenAtEnd) {
        std::fputs(captureScreenText().c_str(), stdout);
    }
    finishTraceReports();
    if (!screenshotAtEnd.empty()) {
        std::string error;
        if (!captureScreenshot(screenshotAtEnd, error)) {
            std::fprintf(stderr, "psphost: %s\n", error.c_str());
            if (status == ExitStatus::ended) {
                status = ExitStatus::failed;
            }
        }
    }
    // _exit skips stdio's buffers, exit handlers and static destructors, so output is flushed by
    // hand, and threads still running meet no destroyed objects.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(exitCode(status));
}
