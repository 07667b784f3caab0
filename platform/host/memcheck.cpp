// The host's readability check, cheapest answer first: a range on the calling thread's own
// live stack, or inside a readable segment of a loaded object (the program's and its
// libraries' code, constants and static data), is readable without asking the kernel;
// anything else is put to the kernel one byte per page, which answers EFAULT for an
// unmapped or unreadable page instead of faulting. Linked into the trace
// plug-in itself, so it uses the C library directly and keeps its state in this file.
#include "platform/pspmemcheck.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/memcheck_control.h"

namespace {

// Readability is a property of whole pages; 4 KiB divides every page size Linux uses, so
// one probe per 4 KiB is never too coarse.
const uintptr_t probeGranule = 4096;
// Probes put to the kernel at once.
const int probesPerAsk = 64;

std::atomic<HostMemcheckMethod> method{HostMemcheckMethod::processVmReadv};

struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    bool known = false;
};
thread_local StackBounds threadStack;

// True when [start, end) lies between this function's frame and the top of the calling
// thread's stack: live stack memory, readable without asking the kernel.
bool onOwnLiveStack(uintptr_t start, uintptr_t end) {
    StackBounds& bounds = threadStack;
    if (!bounds.known) {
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
    // The frame address, not a local's: a sanitizer may move locals off the stack.
    uintptr_t position = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return bounds.low < position && position < bounds.high && position <= start && start < end &&
           end <= bounds.high;
}

struct SegmentQuery {
    uintptr_t start;
    uintptr_t end;
    bool inside;
};

int findReadableSegment(dl_phdr_info* object, size_t, void* data) {
    SegmentQuery* query = static_cast<SegmentQuery*>(data);
    for (int i = 0; i < object->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0) {
            continue;
        }
        uintptr_t segmentStart = object->dlpi_addr + segment.p_vaddr;
        uintptr_t segmentEnd = segmentStart + segment.p_memsz;
        if (segmentStart <= query->start && query->end <= segmentEnd) {
            query->inside = true;
            return 1;
        }
    }
    return 0;
}

// True when [start, end) lies inside one readable segment of an object the dynamic linker
// has loaded: the loader maps such a segment whole, and it stays mapped while the object
// is loaded. Only a program that takes read access from its own image away defeats this.
bool inLoadedObject(uintptr_t start, uintptr_t end) {
    SegmentQuery query = {start, end, false};
    dl_iterate_phdr(findReadableSegment, &query);
    return query.inside;
}

// The pipe the fallback writes probes into: both ends non-blocking, made once.
struct ProbePipe {
    int readEnd = -1;
    int writeEnd = -1;
    ProbePipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
};

void drainPipe(const ProbePipe& probePipe) {
    char sink[64];
    while (read(probePipe.readEnd, sink, sizeof sink) == static_cast<ssize_t>(sizeof sink)) {
    }
}

// One probe byte into the pipe, by the raw system call: a sanitizer's write() would look at
// the probed address itself (its shadow memory), which is what the kernel is asked instead.
ssize_t writeProbe(const ProbePipe& probePipe, const void* probe) {
    return syscall(SYS_write, probePipe.writeEnd, probe, 1);
}

// Leading probes whose byte a write into a pipe can take; other threads' bytes drained
// along the way are theirs to lose, as nobody reads them.
int probeByPipe(const uintptr_t* probes, int count) {
    static const ProbePipe probePipe;
    if (probePipe.writeEnd < 0) {
        return 0;
    }
    int readable = 0;
    while (readable < count) {
        const void* probe = reinterpret_cast<const void*>(probes[readable]);
        ssize_t written = writeProbe(probePipe, probe);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            drainPipe(probePipe);
            written = writeProbe(probePipe, probe);
        }
        drainPipe(probePipe);
        if (written != 1) {
            break;
        }
        ++readable;
    }
    return readable;
}

// The process's own id, kept because getpid is a system call of its own; a forked child
// forgets its parent's.
std::atomic<pid_t> ownProcessId{0};

void forgetProcessId() {
    ownProcessId.store(0, std::memory_order_relaxed);
}

pid_t processId() {
    pid_t id = ownProcessId.load(std::memory_order_relaxed);
    if (id == 0) {
        static const int forkHandler = pthread_atfork(nullptr, nullptr, forgetProcessId);
        (void)forkHandler;
        id = getpid();
        ownProcessId.store(id, std::memory_order_relaxed);
    }
    return id;
}

// Leading probes the kernel could read, or -1 when process_vm_readv is not to be had.
int probeByProcessVmReadv(const uintptr_t* probes, int count) {
    char sink[probesPerAsk];
    iovec local = {sink, static_cast<size_t>(count)};
    iovec remote[probesPerAsk];
    for (int i = 0; i < count; ++i) {
        remote[i].iov_base = reinterpret_cast<void*>(probes[i]);
        remote[i].iov_len = 1;
    }
    for (;;) {
        ssize_t result = process_vm_readv(processId(), &local, 1, remote, static_cast<unsigned long>(count), 0);
        if (result >= 0) {
            // The kernel stops at the first remote element it cannot read.
            return static_cast<int>(result);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == ENOSYS || errno == EPERM) {
            return -1;
        }
        return 0;
    }
}

int probe(const uintptr_t* probes, int count) {
    if (method.load(std::memory_order_relaxed) == HostMemcheckMethod::processVmReadv) {
        int readable = probeByProcessVmReadv(probes, count);
        if (readable >= 0) {
            return readable;
        }
        method.store(HostMemcheckMethod::pipeWrite, std::memory_order_relaxed);
    }
    return probeByPipe(probes, count);
}

}  // namespace

uint32_t pspReadableBytes(const void* address, uint32_t size) {
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    // A range running past the top of the address space ends there.
    uintptr_t roomToTop = uintptr_t{0} - start;
    if (start != 0 && size > roomToTop) {
        size = static_cast<uint32_t>(roomToTop);
    }
    if (size == 0) {
        return 0;
    }
    if (start + size > start && (onOwnLiveStack(start, start + size) || inLoadedObject(start, start + size))) {
        return size;
    }
    uint32_t readable = 0;
    while (readable < size) {
        uintptr_t probes[probesPerAsk];
        int count = 0;
        uint32_t covered = readable;
        while (count < probesPerAsk && covered < size) {
            uintptr_t at = start + covered;
            probes[count++] = at;
            uint32_t toNextGranule = static_cast<uint32_t>(probeGranule - (at & (probeGranule - 1)));
            covered = (size - covered <= toNextGranule) ? size : covered + toNextGranule;
        }
        int answered = probe(probes, count);
        if (answered < count) {
            return static_cast<uint32_t>(probes[answered] - start);
        }
        readable = covered;
    }
    return size;
}

void hostMemcheckSetMethod(HostMemcheckMethod newMethod) {
    method.store(newMethod, std::memory_order_relaxed);
}

HostMemcheckMethod hostMemcheckMethod() {
    return method.load(std::memory_order_relaxed);
}
