#include "host/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
std::string failure(const std::string& what, const std::string& path = "") {
    const int number = errno;
    return what + (path.empty() ? "" : " '" + path + "'") + ": " + std::strerror(number);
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

bool allowRequiredFolder(int ruleset, const LandlockRule& rule, uint64_t handled, std::string& error) {
    Descriptor folder(open(rule.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        error = failure("cannot open " + rule.label, rule.path);
        return false;
    }
    return allow(ruleset, folder.get(), Reach::beneath, rule.rights, handled, rule.path, error);
}

bool allowFileToWrite(int ruleset, const LandlockRule& rule, uint64_t handled, std::string& error) {
    // O_EXCL: an existing file is never opened here, which would block on a pipe.
    Descriptor created(open(rule.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    if (created.get() >= 0) {
        return allow(ruleset, created.get(), Reach::fileOnly, rule.rights, handled, rule.path, error);
    }
    return allowIfPresent(ruleset, rule.path, Reach::fileOnly, rule.rights, handled, error);
}

bool addRule(int ruleset, const LandlockRule& rule, uint64_t handled, std::string& error) {
    switch (rule.target) {
    case LandlockTarget::requiredFolder:
        return allowRequiredFolder(ruleset, rule, handled, error);
    case LandlockTarget::anyIfPresent:
        return allowIfPresent(ruleset, rule.path, Reach::beneath, rule.rights, handled, error);
    case LandlockTarget::fileIfPresent:
        return allowIfPresent(ruleset, rule.path, Reach::fileOnly, rule.rights, handled, error);
    case LandlockTarget::fileToWrite:
        return allowFileToWrite(ruleset, rule, handled, error);
    }
    return true;
}

}  // namespace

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

bool restrictWithLandlock(const std::vector<LandlockRule>& rules, LandlockOutcome& outcome, std::string& error) {
    outcome = LandlockOutcome{};
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 0) {
        if (errno == ENOSYS || errno == EOPNOTSUPP) {
            outcome.notice = failure("this system offers no Landlock") + "; the module runs without the sandbox";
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
    for (const LandlockRule& rule : rules) {
        if (!addRule(ruleset.get(), rule, handled.filesystem, error)) {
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
