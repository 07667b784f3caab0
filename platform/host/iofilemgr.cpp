// IoFileMgrForUser on the host: descriptors index a 64-entry table of open files on the card.
// The card's paths, its sync and its capacity limit have files of their own
// (card_internal.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/host/card_internal.h"
#include "platform/pspiofilemgr.h"

namespace {

// Gives module code console-style file calls on top of host descriptors. sceIoOpen resolves a card
// path, opens the host file and puts a shared OpenFile into the table; the slot number is the
// descriptor that read, write, seek and close then look up. The table lock covers only the table
// itself: each transfer works on its own shared reference, so a slow one blocks no other call.
// Changes to files and folders are noted as they happen, and sceIoSync flushes them. Injected
// faults are asked for only once a call's own arguments have passed.
constexpr int descriptorCount = 64;
constexpr int firstDescriptor = 3;  // 0 to 2 are the standard streams
// Byte counts are returned as int, so a larger count would turn negative and read as an error
// word.
constexpr SceSize largestTransfer = 0x7FFFFFFF;

std::mutex descriptorLock;  // the descriptor table
std::array<std::shared_ptr<OpenFile>, descriptorCount> descriptors;

// Hands out a shared reference, not a bare pointer: if another thread closes fd meanwhile, the
// host file stays open until the caller drops its copy.
std::shared_ptr<OpenFile> fileOf(SceUID fd) {
    if (fd < 0 || fd >= descriptorCount) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(descriptorLock);
    return descriptors[static_cast<size_t>(fd)];
}

// Moves the whole count with the host call (read or write) unless the host stops early or
// refuses part of it; returns the bytes moved, or the error word when nothing was moved.
template <typename Buffer, typename HostTransfer>
int transferAll(int hostFd, Buffer* data, SceSize size, HostTransfer hostTransfer) {
    SceSize done = 0;
    while (done < size) {
        ssize_t moved = hostTransfer(hostFd, data + done, size - done);
        // An error after some progress is not reported: if 60 of 100 bytes moved before it, the
        // result is 60. An interrupted call is repeated from the same position.
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done > 0 ? static_cast<int>(done) : cardErrorWord(errno);
        }
        // End of file on a read. Without the break the loop would ask again forever.
        if (moved == 0) {
            break;
        }
        done += static_cast<SceSize>(moved);
    }
    return static_cast<int>(done);
}

}  // namespace

OpenFile::~OpenFile() {
    // hostFd is still negative when the open failed, and then there is nothing to close.
    if (hostFd >= 0) {
        close(hostFd);
    }
}

int writeAll(int hostFd, const uint8_t* data, SceSize size) {
    return transferAll(hostFd, data, size, ::write);
}

void hostResetIoFileMgr(HostCardRootReset root) {
    // Takes the whole table out under the lock, but the files close only when this array is
    // destroyed at the end, with the lock long released.
    std::array<std::shared_ptr<OpenFile>, descriptorCount> closing;
    {
        std::lock_guard<std::mutex> guard(descriptorLock);
        closing.swap(descriptors);
    }
    hostResetCardSync();
    hostResetCardPaths(root);
    hostResetCardSpace();
}

SceUID sceIoOpen(const char* file, int flags, SceMode mode) {
    hostEnterPlatformCall();
    // Read and write are separate bits here and at least one must be set.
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
    // The flags are translated one by one because the host's values differ; its O_RDONLY, for one,
    // is 0 and no bit at all.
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
        std::unique_lock<std::mutex> whole;
        int64_t truncated = 0;
        // The size must be taken before the open, which cuts the file to nothing. A 5000-byte file
        // then gives 5000 bytes back, and an open that fails gives none.
        if ((flags & PSP_O_TRUNC) && cardLimited()) {
            whole = holdCardCapacity();
            truncated = sizeOnCard(path);
        }
        opened->hostFd = openCardFile(path, hostFlags, static_cast<mode_t>(mode) & 0777, created);
        if (opened->hostFd < 0) {
            return cardErrorWord(errno);
        }
        struct stat status;
        // The host opens a folder for reading without complaint, so it is refused here; returning
        // destroys opened, which closes the descriptor.
        if (fstat(opened->hostFd, &status) != 0 || S_ISDIR(status.st_mode)) {
            return static_cast<SceUID>(SCE_ERROR_ERRNO_ENOENT);
        }
        opened->device = status.st_dev;
        opened->inode = status.st_ino;
        adjustCardFree(truncated);
    }
    opened->path = std::move(path);
    // Opening for writing alone changes nothing on the card; later writes are noted by sceIoWrite.
    if (created || (opened->writable && (flags & PSP_O_TRUNC))) {
        noteFileChanged(opened);
    }
    if (opened->readable) {
        // Read passes measure the card, not pages still cached from the last pass.
        posix_fadvise(opened->hostFd, 0, 0, POSIX_FADV_DONTNEED);
    }
    std::lock_guard<std::mutex> guard(descriptorLock);
    // The lowest free slot wins, so a closed number is soon reused. Slots 3 to 63 allow 61 open
    // files; with none free, opened closes its host file on return.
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
    // Declared before the guard so that it is destroyed after it: the host close, if this is the
    // last reference, runs without the table lock.
    std::shared_ptr<OpenFile> closing;
    std::lock_guard<std::mutex> guard(descriptorLock);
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
    // An empty write can still take an injected fault, but it neither reaches the capacity check
    // nor marks the file as changed.
    if (size == 0) {
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The limit is looked up at every write, so one set while the file is open applies from the
    // next write on.
    int result = cardLimited() ? writeWithinCapacity(*file, bytes, size) : writeAll(file->hostFd, bytes, size);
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
    // The target is computed here rather than by the host, so that it can be checked before the
    // position moves. In a 1000-byte file, offset -200 from the end gives 800; offset -20 from
    // position 10 gives -10, which returns plain -1 and leaves the position at 10.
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
        return cardErrorWord(errno);
    }
    SceOff target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        return static_cast<int>(SCE_ERROR_ERRNO_EINVAL);
    }
    if (target < 0) {
        return -1;
    }
    if (lseek(file->hostFd, target, SEEK_SET) < 0) {
        return cardErrorWord(errno);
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
    // The root has no parts, and parts.back() below needs at least one.
    if (path.parts.empty()) {
        return cardErrorWord(EISDIR);  // the root itself
    }
    // A link is removed itself, but only one leading to something inside the card.
    int target = openOnCard(path, O_PATH, 0);
    if (target < 0) {
        return cardErrorWord(errno);
    }
    close(target);
    CardPath folderPath = path.folder();
    int folder = openOnCard(folderPath, O_RDONLY | O_DIRECTORY, 0);
    if (folder < 0) {
        return cardErrorWord(errno);
    }
    const std::string& name = path.parts.back();
    struct stat status;
    int64_t freed = 0;
    // Measured before the unlink, while the name still exists. Only a regular file with a single
    // link frees its bytes: with a second hard link the data stays, and a symbolic link counts as
    // 0.
    if (cardLimited() && fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_nlink == 1) {
        freed = status.st_size;
    }
    if (unlinkat(folder, name.c_str(), 0) != 0) {
        // close may overwrite errno, so the reason is saved first.
        int error = errno;
        close(folder);
        return cardErrorWord(error);
    }
    adjustCardFree(freed);
    noteFolderChanged(folder, folderPath.cardName());
    return 0;
}

int sceIoSync(const char* device, unsigned int) {
    hostEnterPlatformCall();
    std::string rest;
    // Only the device part matters: rest is not used, and syncCard flushes everything waiting,
    // whatever path follows the device.
    int result = splitCardPath(device, rest);
    if (result != 0) {
        return result;
    }
    if (!currentCardRoot()) {
        return static_cast<int>(SCE_KERNEL_ERROR_NODEV);
    }
    return syncCard();
}
