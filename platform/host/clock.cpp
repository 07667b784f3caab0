// The system clock of ThreadManForUser and UtilsForUser: microseconds from the host's
// clocks, or a virtual clock that a test sets and every read moves on by its step.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/host/host_internal.h"

namespace {

std::mutex clockLock;
// Changed only under clockLock; read without it by the real clock, which then takes no lock.
std::atomic<bool> clockVirtual{false};
uint64_t virtualNow = 0;
uint32_t virtualStep = 0;

// Whether a read moves the virtual clock on by its step.
enum class ClockRead { advance, peek };

uint64_t microsecondsOf(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The virtual clock's read, or the real clock's when the virtual one was switched off meanwhile.
__attribute__((noinline)) uint64_t readVirtualClock(clockid_t realClock, ClockRead read) {
    std::lock_guard<std::mutex> guard(clockLock);
    if (!clockVirtual) {
        return microsecondsOf(realClock);
    }
    uint64_t now = virtualNow;
    if (read == ClockRead::advance) {
        virtualNow += virtualStep;
    }
    return now;
}

// The real clock straight, with no lock and no frame of the virtual clock's: every time stamp
// of a trace line reads it.
inline uint64_t readClock(clockid_t realClock, ClockRead read) {
    if (!clockVirtual.load(std::memory_order_relaxed)) {
        return microsecondsOf(realClock);
    }
    return readVirtualClock(realClock, read);
}

}  // namespace

void hostResetClock() {
    std::lock_guard<std::mutex> guard(clockLock);
    clockVirtual = false;
    virtualNow = 0;
    virtualStep = 0;
}

uint64_t hostReadMonotonicMicroseconds() {
    return readClock(CLOCK_MONOTONIC, ClockRead::advance);
}

uint64_t hostPeekMonotonicMicroseconds() {
    return readClock(CLOCK_MONOTONIC, ClockRead::peek);
}

uint64_t hostReadTimeOfDayMicroseconds() {
    return readClock(CLOCK_REALTIME, ClockRead::advance);
}

void hostSetVirtualClock(uint64_t startMicroseconds, uint32_t stepMicroseconds) {
    std::lock_guard<std::mutex> guard(clockLock);
    clockVirtual = true;
    virtualNow = startMicroseconds;
    virtualStep = stepMicroseconds;
}

void hostSetRealClock() {
    std::lock_guard<std::mutex> guard(clockLock);
    clockVirtual = false;
}
