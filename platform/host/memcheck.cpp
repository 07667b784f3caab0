// The host's readability check. Memory it can place is read in-process, without a system
// call: the calling thread's own live stack, the readable segments of the loaded objects
// (the program's and its libraries' code, constants and static data), and the console memory
// the host maps at the console's addresses for the whole life of the program (user memory,
// video memory and its uncached view), whose bounds it learns once. Anything else is copied
// by the kernel (process_vm_readv on the own process, or a pipe where that call is missing),
// which answers EFAULT for an unmapped or unreadable page instead of faulting; what is shown
// is the kernel's copy. A batch of ranges puts all their kernel parts into one
// process_vm_readv, each piece with its own destination. Linked into the trace plug-in
// itself, so it uses the C library directly and keeps its state in this file.
#include "platform/pspmemcheck.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "platform/host/memcheck_control.h"
#include "platform/pspge.h"
#include "platform/pspsysmem.h"

namespace {

// Readability is a property of whole pages; 4 KiB divides every page size Linux uses, so a
// piece that stays inside one 4 KiB granule is readable whole or not at all.
const uintptr_t probeGranule = 4096;
// Pieces put to the kernel at once (far below the kernel's limit of 1024 per call).
const int piecesPerAsk = 64;

std::atomic<HostMemcheckMethod> method{HostMemcheckMethod::processVmReadv};
// A word-sized count: every target has atomic operations of that size.
std::atomic<unsigned long> kernelCalls{0};

void countKernelCall() {
    kernelCalls.fetch_add(1, std::memory_order_relaxed);
}

// ---- Memory placed in-process ----

struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    bool known = false;
};

// Where the calling thread's last answer about a loaded object was read: the object (its
// mapping's start and link map), its header table (offset and count) and the header of the
// segment that answered. An address in the same object tries that header first. The hint only
// says which header to read, never what it says: the header is read afresh where the loader
// mapped it, so an object unloaded and another loaded in its place with the same link map is
// answered from its own headers (a well-formed object's loadable segments do not overlap, so
// the one that holds the address is also what the walk would have found). A signal handler on
// the thread may ask, or write the hint, in the middle of either: the mapping's start is
// cleared first and set last, and read again after the other fields, so that the fields used
// are all of one object or the hint is passed over.
struct SegmentHint {
    uintptr_t mapStart = 0;
    const link_map* object = nullptr;
    ElfW(Off) headersOffset = 0;
    ElfW(Half) headerCount = 0;
    const ElfW(Phdr)* segment = nullptr;
};

// One thread-local record: the address of the thread's storage is found once for both.
struct ThreadPlaces {
    StackBounds stack;
    SegmentHint segment;
};
thread_local ThreadPlaces threadPlaces;

// Takes the hint of an answer read from segment, in the order a signal handler relies on.
void keepSegmentHint(SegmentHint& hint, uintptr_t mapStart, const link_map* object, const ElfW(Ehdr)* header,
                     const ElfW(Phdr)* segment) {
    hint.mapStart = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    hint.object = object;
    hint.headersOffset = header->e_phoff;
    hint.headerCount = header->e_phnum;
    hint.segment = segment;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    hint.mapStart = mapStart;
}

// Learns the calling thread's stack bounds, once per thread.
__attribute__((noinline)) void learnOwnStack(StackBounds& bounds) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* stackAddress = nullptr;
        size_t stackSize = 0;
        if (pthread_attr_getstack(&attributes, &stackAddress, &stackSize) == 0) {
            bounds.low = reinterpret_cast<uintptr_t>(stackAddress);
            bounds.high = bounds.low + stackSize;
        }
        pthread_attr_destroy(&attributes);
    }
    bounds.known = true;
}

// The top of the calling thread's stack when start lies between this function's frame and
// that top (live stack memory, readable up to the top), otherwise 0.
inline uintptr_t ownStackEnd(uintptr_t start) {
    // The frame address, not a local's: a sanitizer may move locals off the stack.
    uintptr_t position = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (start < position) {
        return 0;  // below this frame (static data and the heap mostly lie there): no live stack
    }
    StackBounds& bounds = threadPlaces.stack;
    if (!bounds.known) {
        learnOwnStack(bounds);
    }
    bool inside = bounds.low < position && position < bounds.high && start < bounds.high;
    return inside ? bounds.high : 0;
}

// The end of the readable segment of a loaded object that holds start, otherwise 0. The
// loader maps a segment whole, and it stays mapped while the object is loaded; only a
// program that takes read access from its own image away defeats this (by mprotect, or by a
// file whose later segment, without read access, overlaps an earlier one: the loader maps it
// over the earlier one, and the walk answers from the first). The loader finds
// the object without a lock (and safely inside a signal handler); its program headers are
// read where the loader mapped them, at the start of the object's first segment, which
// holds the file's first bytes. An object laid out otherwise is left to the kernel.
uintptr_t loadedSegmentEnd(uintptr_t start) {
    dl_find_object object;
    if (_dl_find_object(reinterpret_cast<void*>(start), &object) != 0 || object.dlfo_link_map == nullptr) {
        return 0;
    }
    uintptr_t mapStart = reinterpret_cast<uintptr_t>(object.dlfo_map_start);
    const ElfW(Ehdr)* header = reinterpret_cast<const ElfW(Ehdr)*>(mapStart);
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_phentsize != sizeof(ElfW(Phdr))) {
        return 0;
    }
    uintptr_t base = object.dlfo_link_map->l_addr;
    SegmentHint& hint = threadPlaces.segment;
    if (hint.mapStart == mapStart && hint.object == object.dlfo_link_map && header->e_phoff == hint.headersOffset &&
        header->e_phnum == hint.headerCount) {
        const ElfW(Phdr)* hinted = hint.segment;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (hint.mapStart == mapStart && hinted->p_type == PT_LOAD) {
            uintptr_t hintedStart = base + hinted->p_vaddr;
            if (hintedStart <= start && start - hintedStart < hinted->p_memsz) {
                return (hinted->p_flags & PF_R) != 0 ? hintedStart + hinted->p_memsz : 0;
            }
        }
    }
    // The headers must lie in the first 4 KiB: the mapping's first page holds them whole.
    if (header->e_phoff < sizeof(ElfW(Ehdr)) || header->e_phoff > probeGranule) {
        return 0;
    }
    uintptr_t headersBytes = header->e_phoff + static_cast<uintptr_t>(header->e_phnum) * sizeof(ElfW(Phdr));
    if (headersBytes > probeGranule) {
        return 0;
    }
    const ElfW(Phdr)* segment = reinterpret_cast<const ElfW(Phdr)*>(mapStart + header->e_phoff);
    const ElfW(Phdr)* pastHeaders = segment + header->e_phnum;
    // Loadable segments come in ascending address order, the one holding the headers first
    // (read from the file's start, at the mapping's start, readable), or the object is left to
    // the kernel: the walk ends at the segment that holds start, or past it, touching no more
    // headers, and looks at each header once.
    while (segment != pastHeaders && segment->p_type != PT_LOAD) {
        ++segment;
    }
    if (segment == pastHeaders || segment->p_offset != 0 || base + segment->p_vaddr != mapStart ||
        segment->p_filesz < headersBytes || (segment->p_flags & PF_R) == 0) {
        return 0;
    }
    for (;;) {
        uintptr_t segmentEnd = base + segment->p_vaddr + segment->p_memsz;
        if (start < segmentEnd) {
            keepSegmentHint(hint, mapStart, object.dlfo_link_map, header, segment);
            return (segment->p_flags & PF_R) != 0 ? segmentEnd : 0;
        }
        do {
            if (++segment == pastHeaders) {
                return 0;
            }
        } while (segment->p_type != PT_LOAD);
        if (start < base + segment->p_vaddr) {
            return 0;
        }
    }
}

// The console memory the host maps at the console's own addresses when the program first
// uses it and keeps for the program's life: user memory (partition 2, up to 512 MiB), video
// memory (2 MiB) and its uncached view.
struct ConsoleWindow {
    uintptr_t base;
    uintptr_t limit;
};
constexpr ConsoleWindow consoleWindows[] = {
    {PSP_USER_MEMORY_BASE, PSP_USER_MEMORY_BASE + PSP_USER_MEMORY_MAX_SIZE},
    {PSP_EDRAM_BASE, PSP_EDRAM_BASE + PSP_EDRAM_SIZE},
    {PSP_EDRAM_BASE | PSP_UNCACHED_BIT, (PSP_EDRAM_BASE | PSP_UNCACHED_BIT) + PSP_EDRAM_SIZE},
};
const int consoleWindowCount = sizeof consoleWindows / sizeof consoleWindows[0];

constexpr uintptr_t highestWindowLimit() {
    uintptr_t highest = 0;
    for (const ConsoleWindow& window : consoleWindows) {
        highest = window.limit > highest ? window.limit : highest;
    }
    return highest;
}
// Every window lies below it: the host's own addresses (its stack, heap and loaded objects, far
// above) are told apart with one comparison.
constexpr uintptr_t consoleWindowsLimit = highestWindowLimit();

// The readable extent learned for each window: 0 while never learned, the window's base while
// nothing was mapped there when last learned, otherwise the end of what is mapped.
std::atomic<uintptr_t> consoleEnds[consoleWindowCount];
std::atomic<bool> learningConsoleMemory{false};

// The mappings of /proc/self/maps, one at a time.
struct ProcessMap {
    FILE* file;
    ProcessMap() : file(fopen("/proc/self/maps", "re")) {}
    ~ProcessMap() {
        if (file != nullptr) {
            fclose(file);
        }
    }
    ProcessMap(const ProcessMap&) = delete;
    ProcessMap& operator=(const ProcessMap&) = delete;

    // The next mapping's bounds and whether it is readable; false at the end.
    bool next(uintptr_t& start, uintptr_t& end, bool& readable) {
        char line[256];
        while (fgets(line, sizeof line, file) != nullptr) {
            size_t length = strlen(line);
            bool whole = length > 0 && line[length - 1] == '\n';
            // A long path runs past the line buffer: skip the rest of its line.
            for (int c = 0; !whole && c != '\n' && c != EOF;) {
                c = fgetc(file);
            }
            char* rest = nullptr;
            start = static_cast<uintptr_t>(strtoull(line, &rest, 16));
            if (*rest != '-') {
                continue;
            }
            end = static_cast<uintptr_t>(strtoull(rest + 1, &rest, 16));
            if (*rest != ' ') {
                continue;
            }
            readable = rest[1] == 'r';
            return true;
        }
        return false;
    }
};

// Learns each window's end: the end of the readable mappings that run on without a gap from
// the window's base, clipped to its limit; the base when none starts there. From the process's
// map, once. Out of line: the copies that find a window unlearned do not carry the map's line
// buffer in their frames.
__attribute__((noinline)) void learnConsoleMemory() {
    if (learningConsoleMemory.exchange(true, std::memory_order_acquire)) {
        return;  // another thread is learning; this question goes to the kernel
    }
    uintptr_t ends[consoleWindowCount];
    for (int i = 0; i < consoleWindowCount; ++i) {
        ends[i] = consoleWindows[i].base;
    }
    countKernelCall();
    ProcessMap map;
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool readable = false;
    while (map.file != nullptr && map.next(start, end, readable)) {
        for (int i = 0; i < consoleWindowCount; ++i) {
            // Extends the run from the base when this mapping starts inside it or at its end.
            if (readable && start <= ends[i] && ends[i] < end && ends[i] < consoleWindows[i].limit) {
                ends[i] = end < consoleWindows[i].limit ? end : consoleWindows[i].limit;
            }
        }
    }
    for (int i = 0; i < consoleWindowCount; ++i) {
        consoleEnds[i].store(ends[i], std::memory_order_release);
    }
    learningConsoleMemory.store(false, std::memory_order_release);
}

int consoleWindowOf(uintptr_t start) {
    for (int i = 0; i < consoleWindowCount; ++i) {
        if (consoleWindows[i].base <= start && start < consoleWindows[i].limit) {
            return i;
        }
    }
    return -1;
}

// The end of the console memory that holds start, otherwise 0.
uintptr_t consoleMemoryEnd(uintptr_t start) {
    int window = consoleWindowOf(start);
    if (window < 0) {
        return 0;
    }
    uintptr_t end = consoleEnds[window].load(std::memory_order_acquire);
    if (end == 0) {
        learnConsoleMemory();
        end = consoleEnds[window].load(std::memory_order_acquire);
    }
    return start < end ? end : 0;
}

// The kernel read memory at start inside a console window: if nothing was mapped there when
// the window was learned, the host has mapped it since, and the window is learned again.
// A window once found mapped keeps its bounds.
void noteReadableConsoleMemory(uintptr_t start) {
    int window = consoleWindowOf(start);
    if (window >= 0 && consoleEnds[window].load(std::memory_order_acquire) == consoleWindows[window].base) {
        learnConsoleMemory();
    }
}

// The end of the placed memory that holds start: readable in-process up to there. 0 when
// start lies in no memory the check can place. Console memory first: a traced program's own
// data lies there, and any other address leaves it at one comparison.
inline __attribute__((always_inline)) uintptr_t placedEnd(uintptr_t start) {
    uintptr_t end = start < consoleWindowsLimit ? consoleMemoryEnd(start) : 0;
    if (end == 0) {
        end = ownStackEnd(start);
    }
    if (end == 0) {
        end = loadedSegmentEnd(start);
    }
    return end;
}

// ---- Memory the kernel copies ----

// The process's own id, kept because getpid is a system call of its own.
std::atomic<pid_t> ownProcessId{0};

// The pipe of the calling thread that the fallback copies through: both ends non-blocking,
// made at first use, closed when the thread ends.
struct ThreadPipe {
    int readEnd = -1;
    int writeEnd = -1;
    bool made = false;
    ~ThreadPipe() { closeEnds(); }
    void closeEnds() {
        if (readEnd >= 0) {
            close(readEnd);
            close(writeEnd);
        }
        readEnd = -1;
        writeEnd = -1;
        made = false;
    }
};
thread_local ThreadPipe threadPipe;

// A forked child forgets its parent's process id, and the forking thread's pipe, whose other
// ends the parent still uses.
void afterForkInChild() {
    ownProcessId.store(0, std::memory_order_relaxed);
    threadPipe.closeEnds();
}

void watchForks() {
    static const int registered = pthread_atfork(nullptr, nullptr, afterForkInChild);
    (void)registered;
}

pid_t processId() {
    pid_t id = ownProcessId.load(std::memory_order_relaxed);
    if (id == 0) {
        watchForks();
        countKernelCall();
        id = getpid();
        ownProcessId.store(id, std::memory_order_relaxed);
    }
    return id;
}

ThreadPipe* pipeOfThread() {
    ThreadPipe& own = threadPipe;
    if (!own.made) {
        watchForks();
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            own.readEnd = ends[0];
            own.writeEnd = ends[1];
        }
        own.made = true;
    }
    return own.writeEnd >= 0 ? &own : nullptr;
}

// The length of the piece at start: up to the next 4 KiB boundary, at most remaining.
uint32_t pieceLength(uintptr_t start, uint32_t remaining) {
    uint32_t toBoundary = static_cast<uint32_t>(probeGranule - (start & (probeGranule - 1)));
    return remaining < toBoundary ? remaining : toBoundary;
}

// One process_vm_readv of this process's own memory, tried again when a signal interrupts it.
ssize_t readOwnMemory(const iovec* local, unsigned long localCount, const iovec* remote, unsigned long pieces) {
    ssize_t result;
    do {
        countKernelCall();
        result = process_vm_readv(processId(), local, localCount, remote, pieces, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

// The part of a range that the kernel copies: size bytes from start into destination. copied
// counts the bytes copied so far; ended is set once the copy ran into memory it cannot read.
struct KernelPart {
    uint8_t* destination;
    uintptr_t start;
    uint32_t size;
    uint32_t copied;
    bool ended;
};

bool partDone(const KernelPart& part) {
    return part.ended || part.copied == part.size;
}

// Copies the parts by process_vm_readv, one call for as many of their pieces as piecesPerAsk
// allows, each piece into its own place. The kernel stops at the first piece it cannot read:
// that ends its part, as a copy of the part alone would end, and the parts behind it go into
// the next call. False when the call is not to be had.
bool copyPartsByProcessVmReadv(KernelPart* parts, int count) {
    int first = 0;
    while (true) {
        while (first < count && partDone(parts[first])) {
            ++first;
        }
        if (first == count) {
            return true;
        }
        iovec local[piecesPerAsk];
        iovec remote[piecesPerAsk];
        int owners[piecesPerAsk];
        unsigned long pieces = 0;
        for (int index = first; index < count && pieces < piecesPerAsk; ++index) {
            KernelPart& part = parts[index];
            for (uint32_t asked = part.copied; !part.ended && asked < part.size && pieces < piecesPerAsk;) {
                uintptr_t at = part.start + asked;
                uint32_t length = pieceLength(at, part.size - asked);
                local[pieces] = {part.destination + asked, length};
                remote[pieces] = {reinterpret_cast<void*>(at), length};
                owners[pieces] = index;
                ++pieces;
                asked += length;
            }
        }
        ssize_t result = readOwnMemory(local, pieces, remote, pieces);
        if (result < 0 && (errno == ENOSYS || errno == EPERM)) {
            return false;
        }
        size_t left = result > 0 ? static_cast<size_t>(result) : 0;
        for (unsigned long piece = 0; piece < pieces; ++piece) {
            KernelPart& owner = parts[owners[piece]];
            size_t got = left < remote[piece].iov_len ? left : remote[piece].iov_len;
            owner.copied += static_cast<uint32_t>(got);
            left -= got;
            if (got < remote[piece].iov_len) {
                owner.ended = true;  // the pieces behind this one were not copied
                break;
            }
        }
    }
}

// By the raw system calls: a sanitizer's write() would look at the source itself (its shadow
// memory), which is what the kernel is asked about instead.
ssize_t pipeWrite(const ThreadPipe& pipe, const void* source, size_t length) {
    countKernelCall();
    return syscall(SYS_write, pipe.writeEnd, source, length);
}

ssize_t pipeRead(const ThreadPipe& pipe, void* destination, size_t length) {
    countKernelCall();
    return syscall(SYS_read, pipe.readEnd, destination, length);
}

void drainPipe(const ThreadPipe& pipe) {
    char sink[64];
    while (pipeRead(pipe, sink, sizeof sink) > 0) {
    }
}

// Bytes the kernel copied from start through the thread's pipe: each piece written into the
// pipe (the kernel answers EFAULT for a piece it cannot read) and read back. With
// destination 0 the bytes are only probed, one per piece, and dropped.
uint32_t copyByPipe(uint8_t* destination, uintptr_t start, uint32_t size) {
    ThreadPipe* pipe = pipeOfThread();
    if (pipe == nullptr) {
        return 0;  // nothing counts as readable rather than risk a fault
    }
    drainPipe(*pipe);
    uint32_t copied = 0;
    while (copied < size) {
        uint32_t length = pieceLength(start + copied, size - copied);
        const void* piece = reinterpret_cast<const void*>(start + copied);
        ssize_t written;
        do {
            written = pipeWrite(*pipe, piece, destination != nullptr ? length : 1);
        } while (written < 0 && errno == EINTR);
        if (written <= 0) {
            break;
        }
        if (destination == nullptr) {
            drainPipe(*pipe);
            copied += length;
            continue;
        }
        ssize_t read = 0;
        while (read < written) {
            ssize_t got = pipeRead(*pipe, destination + copied + read, static_cast<size_t>(written - read));
            if (got <= 0 && errno != EINTR) {
                return copied;
            }
            read += got > 0 ? got : 0;
        }
        copied += static_cast<uint32_t>(written);
        if (static_cast<uint32_t>(written) != length) {
            break;
        }
    }
    return copied;
}

// Copies the parts by the kernel, each as far as it can be read.
void copyPartsByKernel(KernelPart* parts, int count) {
    if (method.load(std::memory_order_relaxed) == HostMemcheckMethod::processVmReadv) {
        if (!copyPartsByProcessVmReadv(parts, count)) {
            method.store(HostMemcheckMethod::pipeWrite, std::memory_order_relaxed);
        }
    }
    if (method.load(std::memory_order_relaxed) == HostMemcheckMethod::pipeWrite) {
        for (int index = 0; index < count; ++index) {
            KernelPart& part = parts[index];
            if (!partDone(part)) {
                part.copied += copyByPipe(part.destination + part.copied, part.start + part.copied,
                                          part.size - part.copied);
                part.ended = true;
            }
        }
    }
    for (int index = 0; index < count; ++index) {
        if (parts[index].copied > 0) {
            noteReadableConsoleMemory(parts[index].start);
        }
    }
}

// Readable bytes from start, probed by the kernel one byte per piece.
uint32_t probeByKernel(uintptr_t start, uint32_t size) {
    if (method.load(std::memory_order_relaxed) == HostMemcheckMethod::processVmReadv) {
        uint8_t sink[piecesPerAsk];
        uint32_t readable = 0;
        while (readable < size) {
            iovec remote[piecesPerAsk];
            unsigned long pieces = 0;
            uint32_t covered = readable;
            while (pieces < piecesPerAsk && covered < size) {
                uintptr_t at = start + covered;
                remote[pieces].iov_base = reinterpret_cast<void*>(at);
                remote[pieces].iov_len = 1;
                ++pieces;
                covered += pieceLength(at, size - covered);
            }
            iovec local = {sink, pieces};
            ssize_t result = readOwnMemory(&local, 1, remote, pieces);
            if (result < 0 && (errno == ENOSYS || errno == EPERM)) {
                method.store(HostMemcheckMethod::pipeWrite, std::memory_order_relaxed);
                return probeByKernel(start, size);
            }
            if (result != static_cast<ssize_t>(pieces)) {
                // The first probe the kernel could not read ends the readable bytes.
                if (result <= 0) {
                    return readable;
                }
                uintptr_t unreadable = reinterpret_cast<uintptr_t>(remote[result].iov_base);
                return static_cast<uint32_t>(unreadable - start);  // a distance below size
            }
            readable = covered;
        }
        return size;
    }
    return copyByPipe(nullptr, start, size);
}

// ---- Copies in-process ----

// Eight bytes at any address, read and written with the machine's unaligned loads and stores.
struct __attribute__((__packed__, __may_alias__)) UnalignedBytes8 {
    uint64_t value;
};

// Copies memory the check has placed. Not instrumented by the address sanitizer: the range is
// readable, but may run past the object the traced program meant (a size word read ahead of
// its block, say), which is no fault of the plug-in's.
__attribute__((no_sanitize_address)) void copyPlaced(uint8_t* destination, const uint8_t* source, uint32_t size) {
    uint32_t index = 0;
    for (; index + 8 <= size; index += 8) {
        reinterpret_cast<UnalignedBytes8*>(destination + index)->value =
            reinterpret_cast<const UnalignedBytes8*>(source + index)->value;
    }
    for (; index < size; ++index) {
        destination[index] = source[index];
    }
}

// Copies a string from memory the check has placed, up to size bytes, and stops after its
// zero; gives the bytes copied. Eight bytes at a time while eight remain: the eight that hold
// the zero are copied whole (the destination has room for size bytes) and the zero's place
// comes from the lowest flagged byte, which is exact on this little-endian host.
__attribute__((no_sanitize_address)) uint32_t copyPlacedString(char* destination, const char* source, uint32_t size) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first zero is the lowest flagged byte");
    const uint64_t lowBits = 0x0101010101010101ull;
    const uint64_t highBits = 0x8080808080808080ull;
    uint32_t index = 0;
    for (; index + 8 <= size; index += 8) {
        uint64_t bytes = reinterpret_cast<const UnalignedBytes8*>(source + index)->value;
        reinterpret_cast<UnalignedBytes8*>(destination + index)->value = bytes;
        uint64_t zeros = (bytes - lowBits) & ~bytes & highBits;
        if (zeros != 0) {
            return index + static_cast<uint32_t>(__builtin_ctzll(zeros)) / 8 + 1;
        }
    }
    for (; index < size; ++index) {
        destination[index] = source[index];
        if (source[index] == 0) {
            return index + 1;
        }
    }
    return size;
}

// True when the length bytes at source are those of text and a zero stands behind them, in
// memory the check has placed. Whole words while more than one remains, then the last word over
// the bytes they leave; not instrumented, as copyPlaced.
__attribute__((no_sanitize_address)) bool placedStringEquals(const char* source, const char* text, uint32_t length) {
    if (source[length] != 0) {
        return false;
    }
    if (length < 8) {
        for (uint32_t index = 0; index < length; ++index) {
            if (source[index] != text[index]) {
                return false;
            }
        }
        return true;
    }
    uint32_t index = 0;
    for (; index + 8 < length; index += 8) {
        if (reinterpret_cast<const UnalignedBytes8*>(source + index)->value !=
            reinterpret_cast<const UnalignedBytes8*>(text + index)->value) {
            return false;
        }
    }
    index = length - 8;
    return reinterpret_cast<const UnalignedBytes8*>(source + index)->value ==
           reinterpret_cast<const UnalignedBytes8*>(text + index)->value;
}

// The size of a range at start that stops at the top of the address space.
uint32_t sizeBelowTop(uintptr_t start, uint32_t size) {
    uintptr_t roomToTop = uintptr_t{0} - start;
    if (start != 0 && size > roomToTop) {
        return static_cast<uint32_t>(roomToTop);
    }
    return size;
}

// How many of the size bytes at start lie in memory answered in-process. Inline: every copy
// asks it first.
inline __attribute__((always_inline)) uint32_t placedBytes(uintptr_t start, uint32_t size) {
    uintptr_t end = placedEnd(start);
    if (end == 0) {
        return 0;
    }
    return end - start < size ? static_cast<uint32_t>(end - start) : size;
}

// Copies in-process what of the size bytes at source lies in placed memory, and gives its count;
// left becomes the bytes behind those that the kernel is to copy (0 when none is).
uint32_t copyPlacedPart(uint8_t* destination, const void* source, uint32_t size, uint32_t& left) {
    uintptr_t start = reinterpret_cast<uintptr_t>(source);
    size = sizeBelowTop(start, size);
    uint32_t inPlace = size == 0 ? 0 : placedBytes(start, size);
    copyPlaced(destination, static_cast<const uint8_t*>(source), inPlace);
    left = size - inPlace;
    return inPlace;
}

// The same for a string: nothing is left for the kernel once the copy holds the zero.
uint32_t copyPlacedStringPart(char* destination, const void* source, uint32_t size, uint32_t& left) {
    uintptr_t start = reinterpret_cast<uintptr_t>(source);
    size = sizeBelowTop(start, size);
    uint32_t placed = size == 0 ? 0 : placedBytes(start, size);
    uint32_t inPlace = 0;
    left = size;
    if (placed != 0) {
        inPlace = copyPlacedString(destination, static_cast<const char*>(source), placed);
        bool ended = inPlace < placed || destination[inPlace - 1] == 0;
        // A string that runs on past the placed memory is the kernel's to copy from there.
        left = ended ? 0 : size - inPlace;
    }
    return inPlace;
}

// Copies in-process what of the range lies in placed memory, sets its count, and gives the
// bytes left behind for the kernel.
uint32_t copyPlacedRange(PspReadableCopy& copy) {
    uint32_t left = 0;
    copy.copied = copy.string != 0
                      ? copyPlacedStringPart(static_cast<char*>(copy.destination), copy.source, copy.size, left)
                      : copyPlacedPart(static_cast<uint8_t*>(copy.destination), copy.source, copy.size, left);
    return left;
}

// The kernel's part of a range of which copied bytes were copied in-process and left are not.
KernelPart kernelPart(void* destination, const void* source, uint32_t copied, uint32_t left) {
    return {static_cast<uint8_t*>(destination) + copied, reinterpret_cast<uintptr_t>(source) + copied, left, 0, false};
}

// The count of a string copy that holds inPlace bytes copied in-process and the kernel's
// copied bytes behind them: up to the first zero among the kernel's, and past it.
uint32_t stringCopyCount(const char* destination, uint32_t inPlace, uint32_t copied) {
    const void* zero = memchr(destination + inPlace, 0, copied);
    return zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - destination) + 1
                           : inPlace + copied;
}

// Ranges of a batch whose kernel parts go to the kernel together.
const uint32_t rangesPerAsk = 16;

// Copies the kernel parts of count ranges of a batch, and counts their bytes in the ranges.
void finishByKernel(KernelPart* parts, PspReadableCopy* const* owners, uint32_t count) {
    copyPartsByKernel(parts, static_cast<int>(count));
    for (uint32_t part = 0; part < count; ++part) {
        PspReadableCopy& copy = *owners[part];
        copy.copied = copy.string != 0
                          ? stringCopyCount(static_cast<const char*>(copy.destination), copy.copied, parts[part].copied)
                          : copy.copied + parts[part].copied;
    }
}

}  // namespace

uint32_t pspCopyReadable(void* destination, const void* source, uint32_t size) {
    uint32_t left = 0;
    uint32_t inPlace = copyPlacedPart(static_cast<uint8_t*>(destination), source, size, left);
    if (left == 0) {
        return inPlace;
    }
    KernelPart rest = kernelPart(destination, source, inPlace, left);
    copyPartsByKernel(&rest, 1);
    return inPlace + rest.copied;
}

uint32_t pspCopyReadableString(char* destination, const void* source, uint32_t size) {
    uint32_t left = 0;
    uint32_t inPlace = copyPlacedStringPart(destination, source, size, left);
    if (left == 0) {
        return inPlace;
    }
    KernelPart rest = kernelPart(destination, source, inPlace, left);
    copyPartsByKernel(&rest, 1);
    return stringCopyCount(destination, inPlace, rest.copied);
}

void pspCopyReadableBatch(PspReadableCopy* copies, uint32_t count) {
    KernelPart parts[rangesPerAsk];
    PspReadableCopy* owners[rangesPerAsk];
    uint32_t partCount = 0;
    for (uint32_t index = 0; index < count; ++index) {
        PspReadableCopy& copy = copies[index];
        uint32_t left = copyPlacedRange(copy);
        if (left != 0) {
            parts[partCount] = kernelPart(copy.destination, copy.source, copy.copied, left);
            owners[partCount++] = &copy;
        }
        if (partCount == rangesPerAsk || (partCount != 0 && index + 1 == count)) {
            finishByKernel(parts, owners, partCount);
            partCount = 0;
        }
    }
}

// Flattened, as pspCopyReadableString's copy in place is inlined: a line in known memory makes
// all its copies here.
__attribute__((flatten)) uint32_t pspCopyReadableKnown(void* destination, const void* source, uint32_t size,
                                                       uint32_t string) {
    uint32_t left = 0;
    uint32_t copied = string != 0 ? copyPlacedStringPart(static_cast<char*>(destination), source, size, left)
                                  : copyPlacedPart(static_cast<uint8_t*>(destination), source, size, left);
    return left == 0 ? copied : pspCopyNotKnown;
}

// Flattened, as pspCopyReadableKnown.
__attribute__((flatten)) bool pspKnownStringEquals(const void* source, const char* text, uint32_t length) {
    uintptr_t start = reinterpret_cast<uintptr_t>(source);
    uint32_t size = length + 1;
    if (start == 0 || size == 0 || sizeBelowTop(start, size) != size || placedBytes(start, size) != size) {
        return false;
    }
    return placedStringEquals(static_cast<const char*>(source), text, length);
}

uint32_t pspReadableBytes(const void* address, uint32_t size) {
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    size = sizeBelowTop(start, size);
    if (size == 0) {
        return 0;
    }
    uint32_t inPlace = placedBytes(start, size);
    if (inPlace == size) {
        return size;
    }
    uint32_t readable = probeByKernel(start + inPlace, size - inPlace);
    if (readable > 0) {
        noteReadableConsoleMemory(start + inPlace);
    }
    return inPlace + readable;
}

void hostMemcheckSetMethod(HostMemcheckMethod newMethod) {
    method.store(newMethod, std::memory_order_relaxed);
}

HostMemcheckMethod hostMemcheckMethod() {
    return method.load(std::memory_order_relaxed);
}

unsigned long hostMemcheckKernelCalls() {
    return kernelCalls.load(std::memory_order_relaxed);
}
