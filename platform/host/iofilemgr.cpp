// IoFileMgrForUser on the host: the card "ms0:" is a directory (the card root), and no
// path may name anything outside it. Descriptors index a 64-entry table of open files.
//
// Confinement: every card path is opened relative to a descriptor of the card root with
// openat2 and RESOLVE_BENEATH, so the kernel itself refuses any step that would leave the
// root, whatever a link is changed to between two calls. Folder operations use the *at
// calls on a folder opened that way. Where the kernel has no openat2, each path is checked
// by walking its links and then opened by name.
//
// Durability: the card remembers the files written, created or truncated since the last
// sync and their folders; sceIoSync flushes exactly those.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/pspiofilemgr.h"

namespace {

constexpr int descriptorCount = 64;
constexpr int firstDescriptor = 3;  // 0 to 2 are the standard streams
constexpr const char* defaultCardRoot = "./ms0";
constexpr SceSize largestTransfer = 0x7FFFFFFF;
// Files, and separately folders, waiting for the card sync; when one more must wait, the
// waiting ones are flushed first. Each holds a host descriptor until then.
constexpr size_t unsyncedLimit = 128;
// openat2 asks to be tried again when a rename elsewhere races a ".." inside the card.
constexpr int resolveAttempts = 8;

// The card root: its canonical path and a descriptor every card path is resolved from.
struct CardRoot {
    std::string path;
    int fd = -1;
    CardRoot() = default;
    CardRoot(const CardRoot&) = delete;
    CardRoot& operator=(const CardRoot&) = delete;
    ~CardRoot() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A path on the card: its parts below the root, with ".", ".." and empty parts resolved.
struct CardPath {
    std::shared_ptr<const CardRoot> root;
    std::vector<std::string> parts;

    // For openat2 from the root's descriptor: "a/b", or "." for the root itself.
    std::string relative() const {
        std::string text;
        for (const std::string& part : parts) {
            text += text.empty() ? "" : "/";
            text += part;
        }
        return text.empty() ? "." : text;
    }
    // As the card names it: "/a/b", or "/" for the root.
    std::string cardName() const {
        std::string text;
        for (const std::string& part : parts) {
            text += "/" + part;
        }
        return text.empty() ? "/" : text;
    }
    std::string hostPath() const {
        std::string text = root->path;
        for (const std::string& part : parts) {
            if (text.back() != '/') {
                text += '/';
            }
            text += part;
        }
        return text;
    }
    CardPath folder() const {
        CardPath parent{root, parts};
        if (!parent.parts.empty()) {
            parent.parts.pop_back();
        }
        return parent;
    }
};

// An open host file; the host descriptor closes with the last reference, so a call that
// is still reading when another thread closes the console descriptor finishes safely, and
// a written file waiting for the card sync stays open until the sync.
struct OpenFile {
    int hostFd = -1;
    bool readable = false;
    bool writable = false;
    bool append = false;
    dev_t device = 0;
    ino_t inode = 0;
    CardPath path;
    std::atomic<bool> unsynced{false};  // in the list of files the next sync flushes
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (hostFd >= 0) {
            close(hostFd);
        }
    }
};

// A card folder whose entries changed since the last sync, open for its flush.
struct UnsyncedFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string cardName;
    UnsyncedFolder() = default;
    UnsyncedFolder(const UnsyncedFolder&) = delete;
    UnsyncedFolder& operator=(const UnsyncedFolder&) = delete;
    ~UnsyncedFolder() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct UnsyncedWork {
    std::vector<std::shared_ptr<OpenFile>> files;
    std::vector<std::shared_ptr<UnsyncedFolder>> folders;
};

std::mutex cardLock;  // the root, the descriptor table, the free-byte count, the unsynced lists
std::string cardRootSetting = defaultCardRoot;
std::shared_ptr<const CardRoot> cardRoot;  // null until made
std::array<std::shared_ptr<OpenFile>, descriptorCount> descriptors;
int64_t cardFreeBytes = -1;  // -1: no limit
UnsyncedWork unsynced;
HostCardSync lastSync;
std::mutex capacityLock;  // whole writes, while a limit is set
std::mutex syncLock;  // one flush at a time, so a sync returns only once all is durable; before cardLock
std::atomic<bool> kernelLacksOpenat2{false};

int errnoError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EXDEV:  // openat2 refusing a step out of the card root
        return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
    case ENAMETOOLONG:
        return static_cast<int>(0x8001005B);  // the console's errno for a long name is 91
    case EBADF:
        return static_cast<int>(SCE_KERNEL_ERROR_BADF);
    case EFBIG:
        return static_cast<int>(SCE_ERROR_ERRNO_ENOSPC);
    default:
        // Below 35 the console's errno numbers are the host's; anything else is an I/O error.
        if (error > 0 && error < 35) {
            return static_cast<int>(0x80010000u + static_cast<unsigned>(error));
        }
        return static_cast<int>(SCE_ERROR_ERRNO_EIO);
    }
}

bool isCardDevice(const std::string& device) {
    if (device.size() != 3) {
        return false;
    }
    return (device[0] == 'm' || device[0] == 'M') && (device[1] == 's' || device[1] == 'S') && device[2] == '0';
}

// Makes the card root exist and opens it. Null when it cannot. Caller holds cardLock.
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
// setup, when given, learns whether the folder was created and, on failure, why.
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
// them resolved (the root's path, then the rest); refuses (0x80010002) a link leading
// outside the root or nowhere. What does not exist yet is appended unresolved: it will be
// created in the last existing folder, which is inside. Only a check: between it and an
// open by name, a link can change.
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

// Splits "device:rest" and checks the device is the card. Returns 0 or the error word.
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
    std::lock_guard<std::mutex> guard(cardLock);
    return cardRootLocked();
}

// Maps a console path to its parts below the card root: "." and empty parts dropped, ".."
// removing the last part and staying at the root. Returns 0 or the error word.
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

// Opens a card path with host open flags. Returns the host descriptor, or -1 with errno.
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

// Opens a card file with host flags, keeping the card's rule that a link leading nowhere
// is refused also when creating: the kernel would create the link's target. created tells
// whether this call made the file.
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

// Size of the regular file a card path names (following links inside), 0 for anything else.
int64_t sizeOnCard(const CardPath& path) {
    int fd = openOnCard(path, O_PATH, 0);
    if (fd < 0) {
        return 0;
    }
    struct stat status;
    int64_t size = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
    close(fd);
    return size;
}

std::shared_ptr<OpenFile> fileOf(SceUID fd) {
    if (fd < 0 || fd >= descriptorCount) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(cardLock);
    return descriptors[static_cast<size_t>(fd)];
}

bool cardLimited() {
    std::lock_guard<std::mutex> guard(cardLock);
    return cardFreeBytes >= 0;
}

// Gives bytes back to (positive) or takes them from (negative) a limited card.
void adjustCardFree(int64_t change) {
    std::lock_guard<std::mutex> guard(cardLock);
    if (cardFreeBytes >= 0) {
        cardFreeBytes += change;
        if (cardFreeBytes < 0) {
            cardFreeBytes = 0;
        }
    }
}

int64_t sizeOfFd(int hostFd) {
    struct stat status;
    if (fstat(hostFd, &status) != 0) {
        return 0;
    }
    return status.st_size;
}

// fsync of each folder; returns 0 or the first error word, having tried them all.
int flushFolders(const std::vector<std::shared_ptr<UnsyncedFolder>>& folders, std::vector<std::string>* names) {
    int firstError = 0;
    for (const std::shared_ptr<UnsyncedFolder>& folder : folders) {
        if (fsync(folder->fd) != 0 && firstError == 0) {
            firstError = errnoError(errno);
        }
        if (names != nullptr) {
            names->push_back(folder->cardName);
        }
    }
    return firstError;
}

// Makes durable what the work holds: each file still linked and each folder. The folders
// are flushed on a thread of their own while the files are: a folder's fsync commits the
// file system's journal, which then overlaps the files' writeback instead of following it.
// Returns 0 or the first error word; what is left is flushed even after an error. The
// report, if given, gets the card names of what was flushed.
int flushUnsynced(const UnsyncedWork& work, HostCardSync* report) {
    int folderError = 0;
    std::vector<std::string>* folderNames = report != nullptr ? &report->folders : nullptr;
    std::thread folderFlusher;
    if (!work.folders.empty()) {
        try {
            folderFlusher = std::thread([&] { folderError = flushFolders(work.folders, folderNames); });
        } catch (const std::system_error&) {
            folderError = flushFolders(work.folders, folderNames);
        }
    }
    int firstError = 0;
    for (const std::shared_ptr<OpenFile>& file : work.files) {
        // Cleared first, so that a write from now on puts the file in the list again.
        file->unsynced.store(false);
        struct stat status;
        if (fstat(file->hostFd, &status) == 0 && status.st_nlink == 0) {
            continue;  // removed: nothing of it is left on the card
        }
        if (fsync(file->hostFd) != 0 && firstError == 0) {
            firstError = errnoError(errno);
        }
        if (report != nullptr) {
            report->files.push_back(file->path.cardName());
        }
    }
    if (folderFlusher.joinable()) {
        folderFlusher.join();
    }
    return firstError != 0 ? firstError : folderError;
}

// Takes the waiting lists and flushes them. Caller holds syncLock, not cardLock.
int flushAllUnsynced(HostCardSync* report) {
    UnsyncedWork work;
    {
        std::lock_guard<std::mutex> guard(cardLock);
        std::swap(work, unsynced);
    }
    return flushUnsynced(work, report);
}

// Makes room when a waiting list is full: flushes everything waiting.
void flushIfFull() {
    std::lock_guard<std::mutex> flushing(syncLock);
    bool full = false;
    {
        std::lock_guard<std::mutex> guard(cardLock);
        full = unsynced.files.size() >= unsyncedLimit || unsynced.folders.size() >= unsyncedLimit;
    }
    if (full) {
        flushAllUnsynced(nullptr);
    }
}

// Puts a card folder, open as folderFd (which this takes over), on the list the next sync
// flushes, unless it is there already.
void noteFolderChanged(int folderFd, const std::string& cardName) {
    auto folder = std::make_shared<UnsyncedFolder>();
    folder->fd = folderFd;
    struct stat status;
    if (folder->fd < 0 || fstat(folder->fd, &status) != 0) {
        return;
    }
    folder->device = status.st_dev;
    folder->inode = status.st_ino;
    folder->cardName = cardName;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(cardLock);
            for (const std::shared_ptr<UnsyncedFolder>& waiting : unsynced.folders) {
                if (waiting->device == folder->device && waiting->inode == folder->inode) {
                    return;
                }
            }
            if (unsynced.folders.size() < unsyncedLimit) {
                unsynced.folders.push_back(std::move(folder));
                return;
            }
        }
        flushIfFull();
    }
}

// Puts a file that was just written, created or truncated on the list the next sync
// flushes, with its folder, unless it is there already. Another descriptor of the same
// file, still linked, serves for both: one fsync flushes the file whatever descriptor.
void noteFileChanged(const std::shared_ptr<OpenFile>& file) {
    if (file->unsynced.exchange(true)) {
        return;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(cardLock);
            bool listed = false;
            for (std::shared_ptr<OpenFile>& waiting : unsynced.files) {
                if (waiting->device != file->device || waiting->inode != file->inode) {
                    continue;
                }
                struct stat status;
                if (fstat(waiting->hostFd, &status) == 0 && status.st_nlink > 0) {
                    // Left off the list; its next write asks again.
                    file->unsynced.store(false);
                    return;
                }
                waiting = file;  // the listed one was removed and its inode number reused
                listed = true;
                break;
            }
            if (!listed && unsynced.files.size() < unsyncedLimit) {
                unsynced.files.push_back(file);
                listed = true;
            }
            if (listed) {
                break;
            }
        }
        flushIfFull();
    }
    CardPath folder = file->path.folder();
    noteFolderChanged(openOnCard(folder, O_RDONLY | O_DIRECTORY, 0), folder.cardName());
}

// Moves the whole count with the host call (read or write) unless the host stops early or
// refuses part of it; returns the bytes moved, or the error word when nothing was moved.
template <typename Buffer, typename HostTransfer>
int transferAll(int hostFd, Buffer* data, SceSize size, HostTransfer hostTransfer) {
    SceSize done = 0;
    while (done < size) {
        ssize_t moved = hostTransfer(hostFd, data + done, size - done);
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done > 0 ? static_cast<int>(done) : errnoError(errno);
        }
        if (moved == 0) {
            break;
        }
        done += static_cast<SceSize>(moved);
    }
    return static_cast<int>(done);
}

int writeAll(int hostFd, const uint8_t* data, SceSize size) {
    return transferAll(hostFd, data, size, ::write);
}

// A write on a card with a capacity limit: only the bytes that fit are moved.
int writeLimited(OpenFile& file, const uint8_t* data, SceSize size) {
    std::lock_guard<std::mutex> whole(capacityLock);
    int64_t before = sizeOfFd(file.hostFd);
    int64_t position = file.append ? before : lseek(file.hostFd, 0, SEEK_CUR);
    if (position < 0) {
        return errnoError(errno);
    }
    int64_t growth = position + static_cast<int64_t>(size) - before;
    int64_t free = hostCardFreeBytes();
    SceSize allowed = size;
    if (free >= 0 && growth > free) {
        int64_t fitting = static_cast<int64_t>(size) - (growth - free);
        if (fitting <= 0) {
            return static_cast<int>(SCE_ERROR_ERRNO_ENOSPC);
        }
        allowed = static_cast<SceSize>(fitting);
    }
    int result = writeAll(file.hostFd, data, allowed);
    int64_t after = sizeOfFd(file.hostFd);
    if (after > before) {
        adjustCardFree(before - after);
    }
    return result;
}

}  // namespace

void hostResetIoFileMgr(bool keepCardRoot) {
    std::array<std::shared_ptr<OpenFile>, descriptorCount> closing;
    UnsyncedWork forgotten;
    std::lock_guard<std::mutex> flushing(syncLock);
    std::lock_guard<std::mutex> guard(cardLock);
    closing.swap(descriptors);
    std::swap(forgotten, unsynced);
    lastSync = HostCardSync();
    if (!keepCardRoot) {
        cardRootSetting = defaultCardRoot;
        cardRoot.reset();
    }
    cardFreeBytes = -1;
}

bool hostSetCardRoot(const std::string& directory, HostCardRootSetup* setup) {
    std::lock_guard<std::mutex> guard(cardLock);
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
    std::lock_guard<std::mutex> guard(cardLock);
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

void hostSetCardFreeBytes(int64_t freeBytes) {
    std::lock_guard<std::mutex> guard(cardLock);
    cardFreeBytes = freeBytes < 0 ? -1 : freeBytes;
}

int64_t hostCardFreeBytes() {
    std::lock_guard<std::mutex> guard(cardLock);
    return cardFreeBytes;
}

HostCardSync hostLastCardSync() {
    std::lock_guard<std::mutex> guard(cardLock);
    return lastSync;
}

SceUID sceIoOpen(const char* file, int flags, SceMode mode) {
    hostEnterPlatformCall();
    int access = flags & PSP_O_RDWR;
    if (access == 0) {
        return static_cast<SceUID>(SCE_ERROR_ERRNO_EINVAL);
    }
    CardPath path;
    int result = resolveCardPath(file, path);
    if (result != 0) {
        return result;
    }
    int fault = hostTakeFault(HostFault::open);
    if (fault != 0) {
        return fault;
    }
    int hostFlags = access == PSP_O_RDONLY ? O_RDONLY : access == PSP_O_WRONLY ? O_WRONLY : O_RDWR;
    if (flags & PSP_O_APPEND) {
        hostFlags |= O_APPEND;
    }
    if (flags & PSP_O_CREAT) {
        hostFlags |= O_CREAT;
    }
    if (flags & PSP_O_TRUNC) {
        hostFlags |= O_TRUNC;
    }
    if (flags & PSP_O_EXCL) {
        hostFlags |= O_EXCL;
    }
    auto opened = std::make_shared<OpenFile>();
    opened->readable = (access & PSP_O_RDONLY) != 0;
    opened->writable = (access & PSP_O_WRONLY) != 0;
    opened->append = (flags & PSP_O_APPEND) != 0;
    bool created = false;
    {
        // Truncation gives the old bytes back; hold writes still while it happens.
        std::unique_lock<std::mutex> whole(capacityLock, std::defer_lock);
        int64_t truncated = 0;
        if ((flags & PSP_O_TRUNC) && cardLimited()) {
            whole.lock();
            truncated = sizeOnCard(path);
        }
        opened->hostFd = openCardFile(path, hostFlags, static_cast<mode_t>(mode) & 0777, created);
        if (opened->hostFd < 0) {
            return errnoError(errno);
        }
        struct stat status;
        if (fstat(opened->hostFd, &status) != 0 || S_ISDIR(status.st_mode)) {
            return static_cast<SceUID>(SCE_ERROR_ERRNO_ENOENT);
        }
        opened->device = status.st_dev;
        opened->inode = status.st_ino;
        adjustCardFree(truncated);
    }
    opened->path = std::move(path);
    if (created || (opened->writable && (flags & PSP_O_TRUNC))) {
        noteFileChanged(opened);
    }
    if (opened->readable) {
        // Read passes measure the card, not pages still cached from the last pass.
        posix_fadvise(opened->hostFd, 0, 0, POSIX_FADV_DONTNEED);
    }
    std::lock_guard<std::mutex> guard(cardLock);
    for (int slot = firstDescriptor; slot < descriptorCount; slot++) {
        if (!descriptors[static_cast<size_t>(slot)]) {
            descriptors[static_cast<size_t>(slot)] = std::move(opened);
            return slot;
        }
    }
    return static_cast<SceUID>(SCE_KERNEL_ERROR_MFILE);
}
int sceIoClose(SceUID fd) {
    hostEnterPlatformCall();
    std::shared_ptr<OpenFile> closing;
    std::lock_guard<std::mutex> guard(cardLock);
    if (fd < 0 || fd >= descriptorCount || !descriptors[static_cast<size_t>(fd)]) {
        return static_cast<int>(SCE_KERNEL_ERROR_BADF);
    }
    closing = std::move(descriptors[static_cast<size_t>(fd)]);
    descriptors[static_cast<size_t>(fd)].reset();
    return 0;
}

int sceIoRead(SceUID fd, void* data, SceSize size) {
    hostEnterPlatformCall();
    std::shared_ptr<OpenFile> file = fileOf(fd);
    if (!file || !file->readable) {
        return static_cast<int>(SCE_KERNEL_ERROR_BADF);
    }
    int fault = hostTakeFault(HostFault::read);
    if (fault != 0) {
        return fault;
    }
    if (size > largestTransfer) {
        size = largestTransfer;
    }
    return transferAll(file->hostFd, static_cast<uint8_t*>(data), size, ::read);
}

int sceIoWrite(SceUID fd, const void* data, SceSize size) {
    hostEnterPlatformCall();
    std::shared_ptr<OpenFile> file = fileOf(fd);
    if (!file || !file->writable) {
        return static_cast<int>(SCE_KERNEL_ERROR_BADF);
    }
    int fault = hostTakeFault(HostFault::write);
    if (fault != 0) {
        return fault;
    }
    if (size > largestTransfer) {
        size = largestTransfer;
    }
    if (size == 0) {
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    int result = cardLimited() ? writeLimited(*file, bytes, size) : writeAll(file->hostFd, bytes, size);
    if (result > 0) {
        noteFileChanged(file);
    }
    return result;
}

SceOff sceIoLseek(SceUID fd, SceOff offset, int whence) {
    hostEnterPlatformCall();
    std::shared_ptr<OpenFile> file = fileOf(fd);
    if (!file) {
        return static_cast<int>(SCE_KERNEL_ERROR_BADF);
    }
    SceOff base = 0;
    switch (whence) {
    case PSP_SEEK_SET:
        break;
    case PSP_SEEK_CUR:
        base = lseek(file->hostFd, 0, SEEK_CUR);
        break;
    case PSP_SEEK_END:
        base = sizeOfFd(file->hostFd);
        break;
    default:
        return static_cast<int>(SCE_ERROR_ERRNO_EINVAL);
    }
    if (base < 0) {
        return errnoError(errno);
    }
    SceOff target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        return static_cast<int>(SCE_ERROR_ERRNO_EINVAL);
    }
    if (target < 0) {
        return -1;
    }
    if (lseek(file->hostFd, target, SEEK_SET) < 0) {
        return errnoError(errno);
    }
    return target;
}

int sceIoRemove(const char* file) {
    hostEnterPlatformCall();
    CardPath path;
    int result = resolveCardPath(file, path);
    if (result != 0) {
        return result;
    }
    if (path.parts.empty()) {
        return errnoError(EISDIR);  // the root itself
    }
    // A link is removed itself, but only one leading to something inside the card.
    int target = openOnCard(path, O_PATH, 0);
    if (target < 0) {
        return errnoError(errno);
    }
    close(target);
    CardPath folderPath = path.folder();
    int folder = openOnCard(folderPath, O_RDONLY | O_DIRECTORY, 0);
    if (folder < 0) {
        return errnoError(errno);
    }
    const std::string& name = path.parts.back();
    struct stat status;
    int64_t freed = 0;
    if (cardLimited() && fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_nlink == 1) {
        freed = status.st_size;
    }
    if (unlinkat(folder, name.c_str(), 0) != 0) {
        int error = errno;
        close(folder);
        return errnoError(error);
    }
    adjustCardFree(freed);
    noteFolderChanged(folder, folderPath.cardName());
    return 0;
}

int sceIoSync(const char* device, unsigned int) {
    hostEnterPlatformCall();
    std::string rest;
    int result = splitCardPath(device, rest);
    if (result != 0) {
        return result;
    }
    if (!currentCardRoot()) {
        return static_cast<int>(SCE_KERNEL_ERROR_NODEV);
    }
    HostCardSync report;
    std::lock_guard<std::mutex> flushing(syncLock);
    result = flushAllUnsynced(&report);
    std::lock_guard<std::mutex> guard(cardLock);
    lastSync = std::move(report);
    return result;
}
