#include "host/sandbox.h"

#include <cstdint>

#include "host/capabilities.h"
#include "host/landlock.h"
#include "host/syscall_filter.h"
#include "host/trace_installer.h"

namespace {

// A card holds plain files and folders: no links, devices, pipes or sockets, nothing to execute.
constexpr uint64_t cardRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REFER |
                                LANDLOCK_ACCESS_FS_TRUNCATE;

constexpr uint64_t readOnlyRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// The screenshot files are written and truncated, never read.
constexpr uint64_t writeOnlyRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

// Read only. The system's library folders and the loader's cache, where the dynamic loader finds
// the libraries of the module file, which is loaded after the restriction; the process's own
// folder in /proc and its executable, which the sanitizers read for the leak check at exit (the
// thread list) and to symbolize a report (the memory map, the executable's debug information).
// Missing ones are left out.
constexpr const char* readOnlyPaths[] = {
    "/usr", "/lib", "/lib32", "/lib64", "/libx32", "/etc/ld.so.cache", "/proc/self", "/proc/self/exe",
};

// The Landlock rules for the sandbox's rules: the card, the system's folders, the files.
std::vector<LandlockRule> landlockRules(const SandboxRules& rules) {
    std::vector<LandlockRule> landlock;
    landlock.push_back({LandlockTarget::requiredFolder, rules.cardRoot, cardRights, "the card"});
    for (const char* path : readOnlyPaths) {
        landlock.push_back({LandlockTarget::anyIfPresent, path, readOnlyRights, ""});
    }
    for (const std::string& path : rules.readableFiles) {
        landlock.push_back({LandlockTarget::fileIfPresent, path, LANDLOCK_ACCESS_FS_READ_FILE, ""});
    }
    for (const std::string& path : rules.writableFiles) {
        landlock.push_back({LandlockTarget::fileToWrite, path, writeOnlyRights, ""});
    }
    return landlock;
}

}  // namespace

SandboxRules runnerSandboxRules(const RunnerOptions& options, const std::string& cardRoot,
                                const std::vector<ScriptCommand>& script) {
    SandboxRules rules;
    rules.cardRoot = cardRoot;
    rules.readableFiles.push_back(options.modulePath);
    if (!options.traceConfig.empty()) {
        rules.readableFiles.push_back(options.traceConfig);
        rules.readableFiles.push_back(options.tracePlugin.empty() ? defaultTracePlugin() : options.tracePlugin);
    }
    if (!options.screenshotPath.empty()) {
        rules.writableFiles.push_back(options.screenshotPath);
    }
    for (const ScriptCommand& command : script) {
        if (command.op == ScriptOp::screenshot) {
            rules.writableFiles.push_back(command.text);
        }
    }
    return rules;
}

bool enterSandbox(const SandboxRules& rules, SandboxOutcome& outcome, std::string& error) {
    outcome = SandboxOutcome{};
    LandlockOutcome landlock;
    if (!restrictWithLandlock(landlockRules(rules), landlock, error)) {
        return false;
    }
    outcome.enforced = landlock.enforced;
    outcome.abiVersion = landlock.abiVersion;
    if (!landlock.notice.empty()) {
        outcome.notices.push_back(landlock.notice);
    }
    // Before the filter, which refuses capset.
    std::string notice;
    if (!dropCapabilities(notice, error)) {
        return false;
    }
    if (!notice.empty()) {
        outcome.notices.push_back(notice);
        notice.clear();
    }
    if (!applySyscallFilter(notice, error)) {
        return false;
    }
    outcome.filtered = notice.empty();
    if (!notice.empty()) {
        outcome.notices.push_back(notice);
    }
    return true;
}
