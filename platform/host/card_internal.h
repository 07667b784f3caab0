// What the card's four files share and nobody else: card_paths.cpp (the card root and the
// confinement of every path beneath it), card_sync.cpp (the lists of what the next
// sceIoSync makes durable), card_space.cpp (the capacity limit) and iofilemgr.cpp (the
// descriptor table and the calls).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/psptypes.h"

// ---- Paths (card_paths.cpp) ----

// The card root: its canonical path and a descriptor every card path is resolved from.
struct CardRoot {
    std::string path;
    int fd = -1;
    CardRoot() = default;
    CardRoot(const CardRoot&) = delete;
    CardRoot& operator=(const CardRoot&) = delete;
    ~CardRoot();
};

// A path on the card: its parts below the root, with ".", ".." and empty parts resolved.
struct CardPath {
    std::shared_ptr<const CardRoot> root;
    std::vector<std::string> parts;

    // For openat2 from the root's descriptor: "a/b", or "." for the root itself.
    std::string relative() const;
    // As the card names it: "/a/b", or "/" for the root.
    std::string cardName() const;
    std::string hostPath() const;
    CardPath folder() const;
};

// The console's error word for a host errno.
int cardErrorWord(int error);

// Splits "device:rest" and checks the device is the card. Returns 0 or the error word.
int splitCardPath(const char* consolePath, std::string& rest);

// The card root, made from its setting if it is not made yet; null when it cannot be.
std::shared_ptr<const CardRoot> currentCardRoot();

// Maps a console path to its parts below the card root: "." and empty parts dropped, ".."
// removing the last part and staying at the root. Returns 0 or the error word.
int resolveCardPath(const char* consolePath, CardPath& cardPath);

// Opens a card path with host open flags, never leaving the root. Returns the host
// descriptor, or -1 with errno.
int openOnCard(const CardPath& path, int flags, mode_t mode);

// openOnCard for a file, keeping the card's rule that a link leading nowhere is refused also
// when creating: the kernel would create the link's target. created tells whether this call
// made the file.
int openCardFile(const CardPath& path, int flags, mode_t mode, bool& created);

// Back to the start state; the root stays as set when asked.
void hostResetCardPaths(HostCardRootReset root);

// ---- Open files (iofilemgr.cpp) ----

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
    // The sync round (card_sync.cpp) in which another descriptor of the same file, listed and
    // still linked, covers this one's writes: until that round's sync they need no list.
    std::atomic<uint32_t> coveredInRound{0};
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

// Writes the whole count unless the host stops early or refuses part of it; returns the
// bytes written, or the error word when nothing was written.
int writeAll(int hostFd, const uint8_t* data, SceSize size);

// ---- The card sync (card_sync.cpp) ----

// Puts a file that was just written, created or truncated on the list the next sync
// flushes, with its folder, unless it is there already.
void noteFileChanged(const std::shared_ptr<OpenFile>& file);

// Puts a card folder, open as folderFd (which this takes over), on the list the next sync
// flushes, unless it is there already.
void noteFolderChanged(int folderFd, const std::string& cardName);

// sceIoSync's work: flushes everything waiting and keeps the report for hostLastCardSync.
// Returns 0 or the first error word, once all is durable.
int syncCard();

// Forgets what waits for the sync (without flushing it) and the last report.
void hostResetCardSync();

// ---- The capacity limit (card_space.cpp) ----

// Whether a capacity limit is set.
bool cardLimited();

// Gives bytes back to (positive) or takes them from (negative) a limited card.
void adjustCardFree(int64_t change);

// Size of the regular file a card path names (following links inside), 0 for anything else.
int64_t sizeOnCard(const CardPath& path);

// Size of an open host file, 0 when it cannot be read.
int64_t sizeOfFd(int hostFd);

// Holds writes still while a truncation gives bytes back: the lock of whole writes.
std::unique_lock<std::mutex> holdCardCapacity();

// A write on a card with a capacity limit: only the bytes that fit are written.
int writeWithinCapacity(OpenFile& file, const uint8_t* data, SceSize size);

// No limit.
void hostResetCardSpace();
