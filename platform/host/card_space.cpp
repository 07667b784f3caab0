// The card's capacity limit: while one is set, a write moves only the bytes that fit, and
// removing or truncating a file gives its bytes back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/host/card_internal.h"

namespace {

// Keeps the count of bytes still free on the card. A limited write measures the file, cuts its
// length to what the count allows, and then charges the growth it finds afterwards. capacityLock
// spans that whole sequence, while spaceLock is held only for each single access to the count.
std::mutex spaceLock;  // the free-byte count
int64_t cardFreeBytes = -1;  // -1: no limit
std::mutex capacityLock;  // whole writes, while a limit is set; before spaceLock

}  // namespace

bool cardLimited() {
    std::lock_guard<std::mutex> guard(spaceLock);
    return cardFreeBytes >= 0;
}

void adjustCardFree(int64_t change) {
    std::lock_guard<std::mutex> guard(spaceLock);
    if (cardFreeBytes >= 0) {
        cardFreeBytes += change;
        // Stops at 0, because a negative count would read as no limit.
        if (cardFreeBytes < 0) {
            cardFreeBytes = 0;
        }
    }
}

int64_t sizeOnCard(const CardPath& path) {
    // O_PATH is enough for fstat and needs no read permission on the file.
    int fd = openOnCard(path, O_PATH, 0);
    if (fd < 0) {
        return 0;
    }
    struct stat status;
    int64_t size = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? status.st_size : 0;
    close(fd);
    return size;
}

int64_t sizeOfFd(int hostFd) {
    struct stat status;
    if (fstat(hostFd, &status) != 0) {
        return 0;
    }
    return status.st_size;
}

// The caller keeps other limited writes out for as long as it holds the returned lock; calling
// writeWithinCapacity meanwhile would deadlock.
std::unique_lock<std::mutex> holdCardCapacity() {
    return std::unique_lock<std::mutex>(capacityLock);
}

int writeWithinCapacity(OpenFile& file, const uint8_t* data, SceSize size) {
    std::lock_guard<std::mutex> whole(capacityLock);
    int64_t before = sizeOfFd(file.hostFd);
    int64_t position = file.append ? before : lseek(file.hostFd, 0, SEEK_CUR);
    if (position < 0) {
        return cardErrorWord(errno);
    }
    int64_t growth = position + static_cast<int64_t>(size) - before;
    int64_t free = hostCardFreeBytes();
    SceSize allowed = size;
    if (free >= 0 && growth > free) {
        // Only bytes past the old end cost space. With 100 bytes in the file, position 90, size 50
        // and 25 free, growth is 40 and 35 bytes are written, ending at 125.
        int64_t fitting = static_cast<int64_t>(size) - (growth - free);
        if (fitting <= 0) {
            return static_cast<int>(SCE_ERROR_ERRNO_ENOSPC);
        }
        allowed = static_cast<SceSize>(fitting);
    }
    int result = writeAll(file.hostFd, data, allowed);
    // Measured again, so that a write that stopped early is charged only for what it added.
    int64_t after = sizeOfFd(file.hostFd);
    if (after > before) {
        adjustCardFree(before - after);
    }
    return result;
}

void hostResetCardSpace() {
    std::lock_guard<std::mutex> guard(spaceLock);
    cardFreeBytes = -1;
}

void hostSetCardFreeBytes(int64_t freeBytes) {
    std::lock_guard<std::mutex> guard(spaceLock);
    cardFreeBytes = freeBytes < 0 ? -1 : freeBytes;
}

int64_t hostCardFreeBytes() {
    std::lock_guard<std::mutex> guard(spaceLock);
    return cardFreeBytes;
}
