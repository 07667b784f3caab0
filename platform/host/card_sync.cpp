// The card sync (durability): the card remembers the files written, created or truncated
// since the last sync and their folders; sceIoSync flushes exactly those.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/card_internal.h"

namespace {

// Files, and separately folders, waiting for the card sync; when one more must wait, the
// waiting ones are flushed first. Each holds a host descriptor until then.
constexpr size_t unsyncedLimit = 128;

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

std::mutex listLock;  // the unsynced lists and the last report
UnsyncedWork unsynced;
// The sync round: moves on, under listLock, whenever the lists are taken or forgotten, so that
// a file covered by a listed descriptor (OpenFile::coveredInRound) asks again after that. 32
// bits, which every target moves atomically: a round comes back only after 2^32 syncs.
std::atomic<uint32_t> syncRound{1};
HostCardSync lastSync;
std::mutex syncLock;  // one flush at a time, so a sync returns only once all is durable; before listLock

// fsync of each folder; returns 0 or the first error word, having tried them all.
int flushFolders(const std::vector<std::shared_ptr<UnsyncedFolder>>& folders, std::vector<std::string>* names) {
    int firstError = 0;
    for (const std::shared_ptr<UnsyncedFolder>& folder : folders) {
        if (fsync(folder->fd) != 0 && firstError == 0) {
            firstError = cardErrorWord(errno);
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
            firstError = cardErrorWord(errno);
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

// Takes the waiting lists and flushes them. Caller holds syncLock, not listLock.
int flushAllUnsynced(HostCardSync* report) {
    UnsyncedWork work;
    {
        std::lock_guard<std::mutex> guard(listLock);
        std::swap(work, unsynced);
        syncRound.fetch_add(1);
    }
    return flushUnsynced(work, report);
}

// Makes room when a waiting list is full: flushes everything waiting.
void flushIfFull() {
    std::lock_guard<std::mutex> flushing(syncLock);
    bool full = false;
    {
        std::lock_guard<std::mutex> guard(listLock);
        full = unsynced.files.size() >= unsyncedLimit || unsynced.folders.size() >= unsyncedLimit;
    }
    if (full) {
        flushAllUnsynced(nullptr);
    }
}

}  // namespace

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
            std::lock_guard<std::mutex> guard(listLock);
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

// Another descriptor of the same file, still linked, serves for both: one fsync flushes the
// file whatever descriptor.
void noteFileChanged(const std::shared_ptr<OpenFile>& file) {
    // Covered since this round began: the listed descriptor holds the same inode open (so its
    // number cannot go to another file) and is flushed by the sync that ends the round, after
    // this write. The log is written through a new descriptor at every flush, and each of
    // its writes would otherwise look the listed one up again.
    if (file->coveredInRound.load() == syncRound.load()) {
        return;
    }
    if (file->unsynced.exchange(true)) {
        return;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(listLock);
            bool listed = false;
            for (std::shared_ptr<OpenFile>& waiting : unsynced.files) {
                if (waiting->device != file->device || waiting->inode != file->inode) {
                    continue;
                }
                struct stat status;
                if (fstat(waiting->hostFd, &status) == 0 && status.st_nlink > 0) {
                    // Left off the list: covered by the listed one until the next sync.
                    file->coveredInRound.store(syncRound.load());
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

int syncCard() {
    HostCardSync report;
    std::lock_guard<std::mutex> flushing(syncLock);
    int result = flushAllUnsynced(&report);
    std::lock_guard<std::mutex> guard(listLock);
    lastSync = std::move(report);
    return result;
}

void hostResetCardSync() {
    UnsyncedWork forgotten;
    std::lock_guard<std::mutex> flushing(syncLock);
    std::lock_guard<std::mutex> guard(listLock);
    std::swap(forgotten, unsynced);
    syncRound.fetch_add(1);
    lastSync = HostCardSync();
}

HostCardSync hostLastCardSync() {
    std::lock_guard<std::mutex> guard(listLock);
    return lastSync;
}
