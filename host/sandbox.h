// The runner's sandbox. A module file is native code in the runner's own process and may call
// the C library directly; before the runner loads it, the runner restricts its own process with
// Landlock, so that no code in it reaches a file of the user outside the card or opens a TCP
// connection. Threads and processes started afterwards inherit the restriction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/runner_options.h"
#include "host/script.h"

// What the process may still reach besides the system's library folders (read only).
struct SandboxRules {
    // Beneath it: read, write, create, truncate and remove files and folders, move within it.
    std::string cardRoot;
    // Read only: the module file, the trace plug-in, the trace configuration.
    std::vector<std::string> readableFiles;
    // Written and truncated (not read): the screenshot files. Each is created empty now if it does not
    // exist, since Landlock can only allow a single file that exists.
    std::vector<std::string> writableFiles;
};

// The runner's rules once the card is set up: the card root, the module file, with --trace the
// configuration and the plug-in, and the screenshot files of --screenshot and the script.
SandboxRules runnerSandboxRules(const RunnerOptions& options, const std::string& cardRoot,
                                const std::vector<ScriptCommand>& script);

struct SandboxOutcome {
    bool enforced = false;
    int abiVersion = 0;  // the kernel's Landlock ABI version; 0 where the kernel has none
    std::string notice;  // not enforced: why, in one line
};

// Restricts the calling process to the rules. Call it while the process has only one thread: the
// restriction binds the calling thread and whatever it starts later, not threads already running.
// A kernel without Landlock (ENOSYS, EOPNOTSUPP) leaves the process as it is: outcome not enforced,
// with a notice. False with a message when the kernel has Landlock but the restriction could not be
// put in place whole.
bool enterSandbox(const SandboxRules& rules, SandboxOutcome& outcome, std::string& error);

// The access rights a ruleset handles for a Landlock ABI version: all that version knows, none
// that it does not (the kernel refuses a ruleset naming an unknown right).
struct LandlockAccess {
    uint64_t filesystem = 0;
    uint64_t network = 0;
    uint64_t scopes = 0;
};
LandlockAccess landlockHandledAccess(int abiVersion);
