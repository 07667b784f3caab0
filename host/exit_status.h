// The runner's exit statuses, as docs/runner.md ("Exit statuses") lists them.
#pragma once

enum class ExitStatus : int {
    ended = 0,          // the module ended the program, or the runner did for a quit; --help, --version
    failed = 1,         // the module file, module_start, the runner's own set-up or the trace log failed
    setupError = 2,     // a usage, script, card or trace set-up error
    scriptFailed = 3,   // a script command failed while running
    timedOut = 4,       // --timeout passed
    moduleCrashed = 5,  // the module's process crashed or was killed by a signal it does not die of
};

constexpr int exitCode(ExitStatus status) {
    return static_cast<int>(status);
}
