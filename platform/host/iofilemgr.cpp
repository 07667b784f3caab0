// IoFileMgrForUser on the host: the card "ms0:" is a directory (the card root), and no
// path may name anything outside it. Descriptors index a 64-entry table of open files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/pspiofilemgr.h"

namespace {

constexpr int descriptorCount = 64;
constexpr int firstDescriptor = 3;  // 0 to 2 are the standard streams
constexpr const char* defaultCardRoot = "./ms0";
constexpr SceSize largestTransfer = 0x7FFFFFFF;

// An open host file; the host descriptor closes with the last reference, so a call that
// is still reading when another thread closes the console descriptor finishes safely.
struct OpenFile {
    int hostFd = -1;
    bool readable = false;
    bool writable = false;
    bool append = false;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (hostFd >= 0) {
            close(hostFd);
        }
    }
};

std::mutex cardLock;  // the root, the descriptor table and the free-byte count
std::string cardRoot = defaultCardRoot;
bool cardRootReady = false;
std::array<std::shared_ptr<OpenFile>, descriptorCount> descriptors;
int64_t cardFreeBytes = -1;  // -1: no limit
std::mutex capacityLock;  // whole writes, while a limit is set

int errnoError(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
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

// Makes the card root exist and holds its canonical path. Caller holds cardLock.
bool ensureCardRootLocked() {
    if (cardRootReady) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(cardRoot, error);
    char* canonical = realpath(cardRoot.c_str(), nullptr);
    if (canonical == nullptr) {
        return false;
    }
    cardRoot = canonical;
    std::free(canonical);
    cardRootReady = true;
    return true;
}

bool insideRoot(const std::string& path, const std::string& root) {
    if (root == "/") {
        return true;
    }
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

// Refuses a path that passes through a symbolic link leading outside the root (or
// nowhere). Walks the existing part of the path; what does not exist yet is created
// under the last existing folder, which is inside.
int checkConfinement(const std::string& root, const std::vector<std::string>& components) {
    std::string current = root;
    for (const std::string& component : components) {
        std::string candidate = current + "/" + component;
        struct stat status;
        if (lstat(candidate.c_str(), &status) != 0) {
            return 0;
        }
        if (S_ISLNK(status.st_mode)) {
            char* target = realpath(candidate.c_str(), nullptr);
            if (target == nullptr) {
                return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
            }
            std::string resolved = target;
            std::free(target);
            if (!insideRoot(resolved, root)) {
                return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
            }
            current = resolved;
        } else {
            current = candidate;
        }
    }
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

int resolveCardPath(const char* consolePath, std::string& hostPath) {
    std::string rest;
    int result = splitCardPath(consolePath, rest);
    if (result != 0) {
        return result;
    }
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) {
            slash = rest.size();
        }
        std::string component = rest.substr(start, slash - start);
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = slash + 1;
    }
    std::string root;
    {
        std::lock_guard<std::mutex> guard(cardLock);
        if (!ensureCardRootLocked()) {
            return static_cast<int>(SCE_KERNEL_ERROR_NODEV);
        }
        root = cardRoot;
    }
    result = checkConfinement(root, components);
    if (result != 0) {
        return result;
    }
    hostPath = root;
    for (const std::string& component : components) {
        if (hostPath.back() != '/') {
            hostPath += '/';
        }
        hostPath += component;
    }
    return 0;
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

int64_t sizeOfPath(const std::string& hostPath) {
    struct stat status;
    if (stat(hostPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return 0;
    }
    return status.st_size;
}

int64_t sizeOfFd(int hostFd) {
    struct stat status;
    if (fstat(hostFd, &status) != 0) {
        return 0;
    }
    return status.st_size;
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
    {
        std::lock_guard<std::mutex> guard(cardLock);
        closing.swap(descriptors);
        if (!keepCardRoot) {
            cardRoot = defaultCardRoot;
            cardRootReady = false;
        }
        cardFreeBytes = -1;
    }
}

bool hostSetCardRoot(const std::string& directory) {
    std::lock_guard<std::mutex> guard(cardLock);
    std::string previous = cardRoot;
    bool previousReady = cardRootReady;
    cardRoot = directory.empty() ? defaultCardRoot : directory;
    cardRootReady = false;
    if (!ensureCardRootLocked()) {
        cardRoot = previous;
        cardRootReady = previousReady;
        return false;
    }
    return true;
}

std::string hostCardRoot() {
    std::lock_guard<std::mutex> guard(cardLock);
    ensureCardRootLocked();
    return cardRoot;
}

int hostResolvePath(const char* consolePath, std::string& hostPath) {
    return resolveCardPath(consolePath, hostPath);
}

void hostSetCardFreeBytes(int64_t freeBytes) {
    std::lock_guard<std::mutex> guard(cardLock);
    cardFreeBytes = freeBytes < 0 ? -1 : freeBytes;
}

int64_t hostCardFreeBytes() {
    std::lock_guard<std::mutex> guard(cardLock);
    return cardFreeBytes;
}

SceUID sceIoOpen(const char* file, int flags, SceMode mode) {
    hostEnterPlatformCall();
    int access = flags & PSP_O_RDWR;
    if (access == 0) {
        return static_cast<SceUID>(SCE_ERROR_ERRNO_EINVAL);
    }
    std::string hostPath;
    int result = resolveCardPath(file, hostPath);
    if (result != 0) {
        return result;
    }
    int fault = hostTakeFault(HostFault::open);
    if (fault != 0) {
        return fault;
    }
    int hostFlags = O_CLOEXEC;
    hostFlags |= access == PSP_O_RDONLY ? O_RDONLY : access == PSP_O_WRONLY ? O_WRONLY : O_RDWR;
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
    {
        // Truncation gives the old bytes back; hold writes still while it happens.
        std::unique_lock<std::mutex> whole(capacityLock, std::defer_lock);
        int64_t truncated = 0;
        if ((flags & PSP_O_TRUNC) && cardLimited()) {
            whole.lock();
            truncated = sizeOfPath(hostPath);
        }
        opened->hostFd = open(hostPath.c_str(), hostFlags, static_cast<mode_t>(mode) & 0777);
        if (opened->hostFd < 0) {
            return errnoError(errno);
        }
        struct stat status;
        if (fstat(opened->hostFd, &status) != 0 || S_ISDIR(status.st_mode)) {
            return static_cast<SceUID>(SCE_ERROR_ERRNO_ENOENT);
        }
        adjustCardFree(truncated);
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
    if (cardLimited()) {
        return writeLimited(*file, bytes, size);
    }
    return writeAll(file->hostFd, bytes, size);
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
    std::string hostPath;
    int result = resolveCardPath(file, hostPath);
    if (result != 0) {
        return result;
    }
    struct stat status;
    bool limited = cardLimited();
    int64_t freed = 0;
    if (limited && lstat(hostPath.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1) {
        freed = status.st_size;
    }
    if (unlink(hostPath.c_str()) != 0) {
        return errnoError(errno);
    }
    adjustCardFree(freed);
    return 0;
}

int sceIoSync(const char* device, unsigned int) {
    hostEnterPlatformCall();
    std::string rest;
    int result = splitCardPath(device, rest);
    if (result != 0) {
        return result;
    }
    std::string root;
    std::vector<std::shared_ptr<OpenFile>> openFiles;
    {
        std::lock_guard<std::mutex> guard(cardLock);
        if (!ensureCardRootLocked()) {
            return static_cast<int>(SCE_KERNEL_ERROR_NODEV);
        }
        root = cardRoot;
        for (const std::shared_ptr<OpenFile>& file : descriptors) {
            if (file) {
                openFiles.push_back(file);
            }
        }
    }
    int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        return errnoError(errno);
    }
    // syncfs covers files already closed; where the host lacks it, flush what is open.
    if (syncfs(rootFd) != 0) {
        for (const std::shared_ptr<OpenFile>& file : openFiles) {
            if (file->writable) {
                fsync(file->hostFd);
            }
        }
        fsync(rootFd);
    }
    close(rootFd);
    return 0;
}
