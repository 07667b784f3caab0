// The host layer as a whole: reset, fault injection, kernel object identifiers, console
// memory at the console's addresses and the look-up of the table of calls.
#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/host/host_internal.h"
#include "platform/psptypes.h"

namespace {

// Lets a run start from a known state and makes chosen calls fail. Each HostFault has one
// FaultPlan with two independent halves, filled by hostInjectFault and hostSetRandomFaults;
// hostTakeFault consults them and returns an error word, or 0 for no fault. The plans are used
// under faultLock, while the identifier counter is atomic and needs no lock. A full reset clears
// the plans and the counter last, after the other modules' state.
constexpr int faultKinds = 5;
constexpr int32_t firstUid = 0x01000001;

// One kind of fault: a countdown to the nth call (armed), a probability, and the count of
// faults injected.
struct FaultPlan {
    bool armed = false;
    int nth = 0;
    int callsSeen = 0;
    HostFaultRepeat repeat = HostFaultRepeat::once;
    int nthError = 0;
    double probability = 0.0;
    std::mt19937 generator;
    int randomError = 0;
    // Counts hits of both halves and outlives hostClearFaults; hostResetControl sets it back to 0.
    int hits = 0;
};

std::mutex faultLock;
std::array<FaultPlan, faultKinds> faultPlans;
std::atomic<int32_t> nextUid{firstUid};

int defaultError(HostFault kind) {
    switch (kind) {
    case HostFault::partitionAlloc: return static_cast<int>(SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED);
    case HostFault::open: return static_cast<int>(SCE_ERROR_ERRNO_ENOENT);
    case HostFault::read: return static_cast<int>(SCE_ERROR_ERRNO_EIO);
    case HostFault::write: return static_cast<int>(SCE_ERROR_ERRNO_EIO);
    case HostFault::threadCreate: return static_cast<int>(SCE_KERNEL_ERROR_NO_MEMORY);
    }
    return static_cast<int>(SCE_KERNEL_ERROR_ERROR);
}

// The enum's value is the index, so HostFault values have to stay below faultKinds. The caller
// holds faultLock for as long as it uses the reference.
FaultPlan& planOf(HostFault kind) {
    return faultPlans[static_cast<size_t>(kind)];
}

}  // namespace

bool hostMapAtConsoleAddress(uintptr_t address, size_t size, int fd, const char* what, std::string& error) {
    void* wanted = reinterpret_cast<void*>(address);
    // Without a descriptor the memory is private and zero-filled; with one it is shared, so that
    // two mappings of the same object show the same pages. MAP_FIXED_NOREPLACE makes an occupied
    // range fail with EEXIST, where plain MAP_FIXED would replace what is there.
    const int flags = (fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE : MAP_SHARED) | MAP_FIXED_NOREPLACE;
    void* mapped = mmap(wanted, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    char range[64];
    std::snprintf(range, sizeof range, "0x%08llX-0x%08llX", static_cast<unsigned long long>(address),
                  static_cast<unsigned long long>(address + size - 1));
    if (mapped == MAP_FAILED) {
        error = std::string(what) + " cannot be mapped at the console's addresses " + range + ": " +
                (errno == EEXIST ? std::string("the range is taken by another mapping of this process")
                                 : std::string(std::strerror(errno)));
        return false;
    }
    if (mapped != wanted) {
        // A host that takes MAP_FIXED_NOREPLACE as a hint (valgrind, old kernels) puts it elsewhere.
        munmap(mapped, size);
        error = std::string(what) + " cannot be mapped at the console's addresses " + range +
                ": the host placed it elsewhere (the range is in use, by valgrind's own memory for one)";
        return false;
    }
    return true;
}

void hostConsoleMemoryFailure(const std::string& error) {
    std::fprintf(stderr, "host layer: %s\n", error.c_str());
    std::fflush(stderr);
    // _Exit runs no exit handlers or static destructors and need not flush streams, hence the
    // fflush before it.
    std::_Exit(1);
}

void hostResetControl() {
    std::lock_guard<std::mutex> guard(faultLock);
    for (FaultPlan& plan : faultPlans) {
        plan = FaultPlan();
    }
    nextUid = firstUid;
}

namespace {

void resetHost(HostCardRootReset root) {
    // Threads first: sleeping threads leave before the state they might touch is reset.
    hostResetThreadMan();
    hostResetClock();
    hostResetLoadExec();
    hostResetIoFileMgr(root);
    hostResetSysMem();
    hostResetCtrl();
    hostResetDisplay();
    hostResetGe();
    hostResetControl();
}

}  // namespace

void hostReset() {
    resetHost(HostCardRootReset::toDefault);
}

void hostResetKeepingCardRoot() {
    resetHost(HostCardRootReset::keep);
}

int32_t hostNewUid() {
    // fetch_add returns the old value, so the first identifier after a reset is firstUid itself.
    return nextUid.fetch_add(1);
}

int hostTakeFault(HostFault kind) {
    std::lock_guard<std::mutex> guard(faultLock);
    FaultPlan& plan = planOf(kind);
    if (plan.armed) {
        plan.callsSeen++;
        // With nth 3, calls 1 and 2 get past the countdown and call 3 fails. A plan set to once
        // disarms there; otherwise callsSeen stays at or above nth and each later call fails too.
        if (plan.callsSeen >= plan.nth) {
            if (plan.repeat == HostFaultRepeat::once) {
                plan.armed = false;
            }
            plan.hits++;
            return plan.nthError;
        }
    }
    // Reached only when the countdown did not fire, so one call never counts two hits and a
    // countdown hit uses up no random draw.
    if (plan.probability > 0.0) {
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        if (draw(plan.generator) < plan.probability) {
            plan.hits++;
            return plan.randomError;
        }
    }
    return 0;
}

void hostInjectFault(HostFault kind, int nth, HostFaultRepeat repeat, int errorCode) {
    std::lock_guard<std::mutex> guard(faultLock);
    FaultPlan& plan = planOf(kind);
    plan.armed = true;
    plan.nth = nth < 1 ? 1 : nth;
    plan.callsSeen = 0;
    plan.repeat = repeat;
    // An errorCode of 0 selects the kind's default, since 0 from hostTakeFault means no fault.
    plan.nthError = errorCode != 0 ? errorCode : defaultError(kind);
}

void hostSetRandomFaults(HostFault kind, double probability, uint32_t seed, int errorCode) {
    std::lock_guard<std::mutex> guard(faultLock);
    FaultPlan& plan = planOf(kind);
    plan.probability = probability;
    // Seeding afresh makes the same sequence of draws repeat for the same seed.
    plan.generator.seed(seed);
    plan.randomError = errorCode != 0 ? errorCode : defaultError(kind);
}

void hostClearFaults(HostFault kind) {
    std::lock_guard<std::mutex> guard(faultLock);
    FaultPlan& plan = planOf(kind);
    plan.armed = false;
    plan.probability = 0.0;
}

int hostFaultsHit(HostFault kind) {
    std::lock_guard<std::mutex> guard(faultLock);
    return planOf(kind).hits;
}

const HostCall* hostFindCall(uint32_t nid) {
    for (const HostCall& call : hostCalls()) {
        if (call.nid == nid) {
            return &call;
        }
    }
    return nullptr;
}

const HostCall* hostFindCallByName(const char* name) {
    // strcmp needs a real string, so a null name counts as not found.
    if (name == nullptr) {
        return nullptr;
    }
    for (const HostCall& call : hostCalls()) {
        if (std::strcmp(call.name, name) == 0) {
            return &call;
        }
    }
    return nullptr;
}
