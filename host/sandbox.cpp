#include "host/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "host/capabilities.h"
#include "host/syscall_filter.h"
#include "host/trace_installer.h"

// The system's headers may predate the newer Landlock ABI versions; these are the kernel's values.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace {

// The kernel's struct landlock_ruleset_attr as of ABI 6; older headers have only its first field.
// An older kernel takes the longer struct as long as the fields it does not know are zero.
struct RulesetAttributes {
    uint64_t handledAccessFilesystem;
    uint64_t handledAccessNetwork;
    uint64_t scoped;
};

constexpr uint64_t abi1Filesystem =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// The rights a rule on a file that is not a folder may carry.
constexpr uint64_t singleFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

// A card holds plain files and folders: no links, devices, pipes or sockets, nothing to execute.
constexpr uint64_t cardRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REFER |
                                LANDLOCK_ACCESS_FS_TRUNCATE;

constexpr uint64_t readOnlyRights = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Read only. The system's library folders and the loader's cache, where the dynamic loader finds
// the libraries of the module file, which is loaded after the restriction; the process's own
// folder in /proc and its executable, which the sanitizers read for the leak check at exit (the
// thread list) and to symbolize a report (the memory map, the executable's debug information).
// Missing ones are left out.
constexpr const char* readOnlyPaths[] = {
    "/usr", "/lib", "/lib32", "/lib64", "/libx32", "/etc/ld.so.cache", "/proc/self", "/proc/self/exe",
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// "WHAT 'PATH': reason" (no path when empty), with the reason errno gives now.
std::string failure(const char* what, const std::string& path = "") {
    const int number = errno;
    return std::string(what) + (path.empty() ? "" : " '" + path + "'") + ": " + std::strerror(number);
}

// What a rule covers: everything beneath a folder (or the file itself, when it is none), or one
// file alone, a folder in its place being left out.
enum class Reach { beneath, fileOnly };

// Adds a rule for the object fd refers to, with the rights the ruleset handles.
bool allow(int ruleset, int fd, Reach reach, uint64_t rights, uint64_t handled, const std::string& path,
           std::string& error) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = failure("cannot look at", path);
        return false;
    }
    const bool folder = S_ISDIR(status.st_mode);
    if (folder && reach == Reach::fileOnly) {
        return true;
    }
    rights &= handled & (folder ? ~uint64_t{0} : singleFileRights);
    if (rights == 0) {
        return true;
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = rights;
    rule.parent_fd = fd;
    if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        error = failure("cannot allow", path);
        return false;
    }
    return true;
}

// A path that cannot be opened gets no rule: whatever uses it later fails as it does without the
// sandbox.
bool allowIfPresent(int ruleset, const std::string& path, Reach reach, uint64_t rights, uint64_t handled,
                    std::string& error) {
    Descriptor file(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (file.get() < 0) {
        return true;
    }
    return allow(ruleset, file.get(), reach, rights, handled, path, error);
}

// A file the runner writes later: created now when missing, since a rule needs an existing file.
bool allowWritableFile(int ruleset, const std::string& path, uint64_t handled, std::string& error) {
    constexpr uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
    // O_EXCL: an existing file is never opened here, which would block on a pipe.
    Descriptor created(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (created.get() >= 0) {
        return allow(ruleset, created.get(), Reach::fileOnly, rights, handled, path, error);
    }
    return allowIfPresent(ruleset, path, Reach::fileOnly, rights, handled, error);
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

LandlockAccess landlockHandledAccess(int abiVersion) {
    LandlockAccess access;
    if (abiVersion < 1) {
        return access;
    }
    access.filesystem = abi1Filesystem;
    if (abiVersion >= 2) {
        access.filesystem |= LANDLOCK_ACCESS_FS_REFER;
    }
    if (abiVersion >= 3) {
        access.filesystem |= LANDLOCK_ACCESS_FS_TRUNCATE;
    }
    if (abiVersion >= 4) {
        access.network = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
    }
    if (abiVersion >= 5) {
        access.filesystem |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    }
    if (abiVersion >= 6) {
        access.scopes = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    }
    return access;
}

namespace {

// The Landlock layer: file access to the rules, TCP, abstract sockets and signals to the sandbox.
bool restrictFileAccess(const SandboxRules& rules, SandboxOutcome& outcome, std::string& error) {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0) {
        if (errno == ENOSYS || errno == EOPNOTSUPP) {
            outcome.notices.push_back(failure("this system offers no Landlock") +
                                      "; the module runs without the sandbox");
            return true;
        }
        error = failure("cannot ask the kernel for its Landlock version");
        return false;
    }
    outcome.abiVersion = static_cast<int>(version);
    const LandlockAccess handled = landlockHandledAccess(outcome.abiVersion);

    const RulesetAttributes attributes{handled.filesystem, handled.network, handled.scopes};
    Descriptor ruleset(static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0) {
        error = failure("cannot create the Landlock ruleset");
        return false;
    }

    Descriptor card(open(rules.cardRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (card.get() < 0) {
        error = failure("cannot open the card", rules.cardRoot);
        return false;
    }
    if (!allow(ruleset.get(), card.get(), Reach::beneath, cardRights, handled.filesystem, rules.cardRoot, error)) {
        return false;
    }
    for (const char* path : readOnlyPaths) {
        if (!allowIfPresent(ruleset.get(), path, Reach::beneath, readOnlyRights, handled.filesystem, error)) {
            return false;
        }
    }
    for (const std::string& path : rules.readableFiles) {
        if (!allowIfPresent(ruleset.get(), path, Reach::fileOnly, LANDLOCK_ACCESS_FS_READ_FILE, handled.filesystem,
                            error)) {
            return false;
        }
    }
    for (const std::string& path : rules.writableFiles) {
        if (!allowWritableFile(ruleset.get(), path, handled.filesystem, error)) {
            return false;
        }
    }

    // Without CAP_SYS_ADMIN the kernel restricts only a process that can gain no privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = failure("cannot give up gaining privileges");
        return false;
    }
    if (syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
        error = failure("cannot restrict the process with Landlock");
        return false;
    }
    outcome.enforced = true;
    return true;
}

}  // namespace

bool enterSandbox(const SandboxRules& rules, SandboxOutcome& outcome, std::string& error) {
    outcome = SandboxOutcome{};
    if (!restrictFileAccess(rules, outcome, error)) {
        return false;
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
