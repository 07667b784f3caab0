// The card's paths: the card "ms0:" is a directory (the card root), and no path may name
// anything outside it.
//
// Confinement: every card path is opened relative to a descriptor of the card root with
// openat2 and RESOLVE_BENEATH, so the kernel itself refuses any step that would leave the
// root, whatever a link is changed to between two calls. Folder operations use the *at
// calls on a folder opened that way. Where the kernel has no openat2, each path is checked
// by walking its links and then opened by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/card_internal.h"

namespace {

constexpr const char* defaultCardRoot = "./ms0";
// openat2 asks to be tried again when a rename elsewhere races a ".." inside the card.
constexpr int resolveAttempts = 8;
// Below this the console's errno numbers are the host's.
constexpr int sharedErrnoLimit = 35;

std::mutex rootLock;  // the root's setting and the root made from it
std::string cardRootSetting = defaultCardRoot;
std::shared_ptr<const CardRoot> cardRoot;  // null until made
std::atomic<bool> kernelLacksOpenat2{false};

bool isCardDevice(const std::string& device) {
    if (device.size() != 3) {
        return false;
    }
    return (device[0] == 'm' || device[0] == 'M') && (device[1] == 's' || device[1] == 'S') && device[2] == '0';
}

// The folder a card root path lies in, for a message: "a/b" for "a/b/card/", "." for "card".
std::string parentFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// Makes the card root from cardRootSetting if it is not made yet. A missing folder is created
// only when its parent exists, as mkdir does: a mistyped path must not grow a tree of folders.
// setup, when given, learns whether the folder was created and, on failure, why. Null when it
// cannot be made. Caller holds rootLock.
std::shared_ptr<const CardRoot> cardRootLocked(HostCardRootSetup* setup = nullptr) {
    if (cardRoot) {
        return cardRoot;
    }
    const std::string& setting = cardRootSetting;
    auto fail = [&](const std::string& reason) {
        if (setup != nullptr) {
            setup->error = reason;
        }
        return nullptr;
    };
    const bool created = mkdir(setting.c_str(), 0777) == 0;
    if (!created && errno == ENOENT) {
        return fail("cannot create the card folder '" + setting + "': its parent folder '" + parentFolder(setting) +
                    "' does not exist (only the last folder of the path is created)");
    }
    if (!created && errno != EEXIST) {
        return fail("cannot create the card folder '" + setting + "': " + std::strerror(errno));
    }
    if (setup != nullptr) {
        setup->created = created;
    }
    char* canonical = realpath(setting.c_str(), nullptr);
    if (canonical == nullptr) {
        return fail("cannot use '" + setting + "' as the card: " + std::strerror(errno));
    }
    auto made = std::make_shared<CardRoot>();
    made->path = canonical;
    std::free(canonical);
    made->fd = open(made->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (made->fd < 0) {
        return fail("cannot use '" + setting + "' as the card: " + std::strerror(errno));
    }
    cardRoot = std::move(made);
    return cardRoot;
}

bool insideRoot(const std::string& path, const std::string& root) {
    if (root == "/") {
        return true;
    }
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// Follows the links of the existing part of a path by name and gives the host path with
// them resolved (the root's path, then the rest); refuses (SCE_ERROR_ERRNO_ENOENT) a link
// leading outside the root or nowhere. What does not exist yet is appended unresolved: it
// will be created in the last existing folder, which is inside. Only a check: between it and
// an open by name, a link can change.
int followLinksInside(const std::string& root, const std::vector<std::string>& parts, std::string& resolved) {
    std::string current = root;
    size_t walked = 0;
    for (; walked < parts.size(); walked++) {
        std::string candidate = current + (current.back() == '/' ? "" : "/") + parts[walked];
        struct stat status;
        if (lstat(candidate.c_str(), &status) != 0) {
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            char* target = realpath(candidate.c_str(), nullptr);
            if (target == nullptr) {
                return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
            }
            std::string followed = target;
            std::free(target);
            if (!insideRoot(followed, root)) {
                return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
            }
            current = followed;
        } else {
            current = candidate;
        }
    }
    for (; walked < parts.size(); walked++) {
        current += (current.back() == '/' ? "" : "/") + parts[walked];
    }
    resolved = current;
    return 0;
}

// openat2 from the root's descriptor, never leaving the root: an absolute link, a ".."
// above the root or a link climbing out of it fails with EXDEV, a /proc-style magic link
// with ELOOP. Sets kernelLacksOpenat2 when the kernel has no openat2 (ENOSYS).
int openBeneath(const CardRoot& root, const std::string& relative, int flags, mode_t mode) {
#ifdef SYS_openat2
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 1;; attempt++) {
        long fd = syscall(SYS_openat2, root.fd, relative.c_str(), &how, sizeof how);
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        if (errno == ENOSYS) {
            kernelLacksOpenat2.store(true);
        }
        if ((errno != EAGAIN && errno != EINTR) || attempt == resolveAttempts) {
            return -1;
        }
    }
#else
    (void)root;
    (void)relative;
    (void)flags;
    (void)mode;
    kernelLacksOpenat2.store(true);
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

CardRoot::~CardRoot() {
    if (fd >= 0) {
        close(fd);
    }
}

std::string CardPath::relative() const {
    std::string text;
    for (const std::string& part : parts) {
        text += text.empty() ? "" : "/";
        text += part;
    }
    return text.empty() ? "." : text;
}

std::string CardPath::cardName() const {
    std::string text;
    for (const std::string& part : parts) {
        text += "/" + part;
    }
    return text.empty() ? "/" : text;
}

std::string CardPath::hostPath() const {
    std::string text = root->path;
    for (const std::string& part : parts) {
        if (text.back() != '/') {
            text += '/';
        }
        text += part;
    }
    return text;
}

CardPath CardPath::folder() const {
    CardPath parent{root, parts};
    if (!parent.parts.empty()) {
        parent.parts.pop_back();
    }
    return parent;
}

int cardErrorWord(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EXDEV:  // openat2 refusing a step out of the card root
        return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
    case ENAMETOOLONG:
        return static_cast<int>(SCE_ERROR_ERRNO_ENAMETOOLONG);
    case EBADF:
        return static_cast<int>(SCE_KERNEL_ERROR_BADF);
    case EFBIG:
        return static_cast<int>(SCE_ERROR_ERRNO_ENOSPC);
    default:
        // Below 35 the console's errno numbers are the host's; anything else is an I/O error.
        if (error > 0 && error < sharedErrnoLimit) {
            return static_cast<int>(SCE_ERROR_ERRNO_FAMILY + static_cast<unsigned>(error));
        }
        return static_cast<int>(SCE_ERROR_ERRNO_EIO);
    }
}

int splitCardPath(const char* consolePath, std::string& rest) {
    if (consolePath == nullptr) {
        return static_cast<int>(SCE_ERROR_ERRNO_EINVAL);
    }
    std::string path = consolePath;
    size_t colon = path.find(':');
    if (colon == std::string::npos || !isCardDevice(path.substr(0, colon))) {
        return static_cast<int>(SCE_KERNEL_ERROR_NODEV);
    }
    rest = path.substr(colon + 1);
    return 0;
}

std::shared_ptr<const CardRoot> currentCardRoot() {
    std::lock_guard<std::mutex> guard(rootLock);
    return cardRootLocked();
}

int resolveCardPath(const char* consolePath, CardPath& cardPath) {
    std::string rest;
    int result = splitCardPath(consolePath, rest);
    if (result != 0) {
        return result;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) {
            slash = rest.size();
        }
        std::string part = rest.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::shared_ptr<const CardRoot> root = currentCardRoot();
    if (!root) {
        return static_cast<int>(SCE_KERNEL_ERROR_NODEV);
    }
    cardPath.root = std::move(root);
    cardPath.parts = std::move(parts);
    return 0;
}

int openOnCard(const CardPath& path, int flags, mode_t mode) {
    if (!kernelLacksOpenat2.load()) {
        int fd = openBeneath(*path.root, path.relative(), flags, mode);
        if (fd >= 0 || (errno != EXDEV && errno != ENOSYS)) {
            return fd;
        }
        if (errno == EXDEV) {
            // The path runs through a link the kernel follows only inside: an absolute one,
            // or one that climbs. Where its links all stay inside, their resolved path is
            // opened, again beneath the root, so a link changed meanwhile cannot lead out.
            std::string resolved;
            if (followLinksInside(path.root->path, path.parts, resolved) != 0) {
                errno = ENOENT;
                return -1;
            }
            std::string relative = resolved.substr(path.root->path.size());
            relative.erase(0, relative.find_first_not_of('/'));
            return openBeneath(*path.root, relative.empty() ? "." : relative, flags, mode);
        }
    }
    // No openat2: the links are checked by name, then the path they lead to is opened by
    // name; a link changed in between is not caught.
    std::string resolved;
    if (followLinksInside(path.root->path, path.parts, resolved) != 0) {
        errno = ENOENT;
        return -1;
    }
    return open(resolved.c_str(), flags | O_CLOEXEC, mode);
}

int openCardFile(const CardPath& path, int flags, mode_t mode, bool& created) {
    created = false;
    if (!(flags & O_CREAT)) {
        return openOnCard(path, flags, mode);
    }
    bool exclusive = (flags & O_EXCL) != 0;
    int existing = flags & ~(O_CREAT | O_EXCL);
    if (!exclusive) {
        int fd = openOnCard(path, existing, 0);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
    }
    int fd = openOnCard(path, existing | O_CREAT | O_EXCL, mode);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) {
        return -1;
    }
    // The name is taken but names nothing reachable: a link leading nowhere (or outside).
    int probe = openOnCard(path, O_PATH, 0);
    if (probe < 0) {
        errno = ENOENT;
        return -1;
    }
    close(probe);
    if (exclusive) {
        errno = EEXIST;
        return -1;
    }
    return openOnCard(path, existing, 0);  // made by someone else in between
}

void hostResetCardPaths(HostCardRootReset root) {
    std::lock_guard<std::mutex> guard(rootLock);
    if (root == HostCardRootReset::toDefault) {
        cardRootSetting = defaultCardRoot;
        cardRoot.reset();
    }
}

bool hostSetCardRoot(const std::string& directory, HostCardRootSetup* setup) {
    std::lock_guard<std::mutex> guard(rootLock);
    std::string previousSetting = cardRootSetting;
    std::shared_ptr<const CardRoot> previous = cardRoot;
    cardRootSetting = directory.empty() ? defaultCardRoot : directory;
    cardRoot.reset();
    if (setup != nullptr) {
        *setup = HostCardRootSetup{};
    }
    if (!cardRootLocked(setup)) {
        cardRootSetting = previousSetting;
        cardRoot = previous;
        return false;
    }
    return true;
}

std::string hostCardRoot() {
    std::lock_guard<std::mutex> guard(rootLock);
    std::shared_ptr<const CardRoot> root = cardRootLocked();
    return root ? root->path : cardRootSetting;
}

int hostResolvePath(const char* consolePath, std::string& hostPath) {
    CardPath path;
    int result = resolveCardPath(consolePath, path);
    if (result != 0) {
        return result;
    }
    std::string resolved;
    result = followLinksInside(path.root->path, path.parts, resolved);
    if (result != 0) {
        return result;
    }
    hostPath = path.hostPath();
    return 0;
}
