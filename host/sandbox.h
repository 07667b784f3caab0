// The runner's sandbox: its policy, and the three layers put in place in order. A module file is
// native code in the runner's own process and may call the C library, or the kernel, directly;
// before the runner loads it, the runner restricts its own process: Landlock keeps file access to
// the card (host/landlock.h), the capabilities of a runner started as root are given up
// (host/capabilities.h), and a system-call filter (host/syscall_filter.h) refuses every kernel call
// the runner does not need. Threads started afterwards inherit all three.
#pragma once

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
    bool enforced = false;  // Landlock restricts the process
    int abiVersion = 0;     // the kernel's Landlock ABI version; 0 where the kernel has none
    bool filtered = false;  // the system-call filter is on
    std::vector<std::string> notices;  // each layer left out: why, in one line
};

// Restricts the calling process to the rules with Landlock, then gives up its capabilities, then
// puts the system-call filter on. Call it while the process has only one thread: Landlock binds the
// calling thread and whatever it starts later, not threads already running. A layer the system or
// the build does not offer (a kernel without Landlock: ENOSYS, EOPNOTSUPP; no seccomp) is left out
// with a notice, and the others still go on. False with a message when a layer that is offered
// could not be put in place whole.
bool enterSandbox(const SandboxRules& rules, SandboxOutcome& outcome, std::string& error);
