// The system clock of ThreadManForUser and UtilsForUser: microseconds from the host's
// clocks, or a virtual clock that a test sets and every read moves on by its step.
//
// The monotonic clock is read through the processor's counter where it is fit
// (cycle_clock.h): CLOCK_MONOTONIC costs an ordered counter read and its scaling, some 20 ns,
// and every trace line reads the clock. The counter's ticks are scaled by a rate measured
// against CLOCK_MONOTONIC from the first read on, again after a span that doubles up to
// 100 ms; until the first measurement, 1 ms after the first read, reads give CLOCK_MONOTONIC
// itself. A new scale takes over where CLOCK_MONOTONIC stands, or where the old one left off
// when that is later, and then runs slower until CLOCK_MONOTONIC catches up: the clock never
// goes back and never runs away.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/host/cycle_clock.h"
#include "platform/host/host_internal.h"

namespace {

std::mutex clockLock;
// Changed only under clockLock; read without it by the real clock, which then takes no lock.
std::atomic<bool> clockVirtual{false};
uint64_t virtualNow = 0;
uint32_t virtualStep = 0;

// Whether a read moves the virtual clock on by its step.
enum class ClockRead { advance, peek };

// Out of line: the counter's path, which the time stamps take, keeps no frame for its timespec.
__attribute__((noinline)) uint64_t microsecondsOf(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// ---- CLOCK_MONOTONIC through the counter ----

// Where the counter is fit (x86-64, aarch64) the scale's products take 128 bits; elsewhere
// the real clock is CLOCK_MONOTONIC itself.
#if defined(__SIZEOF_INT128__)

// Ticks to nanoseconds from an anchor: nanoseconds + (ticks since the anchor) x rate / 2^32.
// Two slots, one published: a measurement fills the other and then publishes it, so a reader
// never waits for a measurement that is under way. Each slot has a sequence count (odd while
// it is being filled), against a reader that was held up while its slot was filled again.
struct CounterScale {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint64_t> anchorTicks{0};
    std::atomic<uint64_t> anchorNanoseconds{0};
    std::atomic<uint64_t> nanosecondsPerTickFixed{0};  // the rate times 2^32; 0 while none is measured
    std::atomic<uint64_t> nextMeasurementTicks{0};     // the anchor's age at which a measurement is due
};

struct ScaleReading {
    uint64_t anchorTicks;
    uint64_t anchorNanoseconds;
    uint64_t nanosecondsPerTickFixed;
    uint64_t nextMeasurementTicks;
};

CounterScale scales[2];
std::atomic<uint32_t> publishedScale{0};
std::mutex measurementLock;  // one measurement at a time; the fields below with it
bool originTaken = false;
CounterReading origin{0, 0, 0};

constexpr uint64_t firstMeasurementNanoseconds = 1000000;  // 1 ms
constexpr uint64_t longestSpanNanoseconds = 100000000;     // 100 ms
// A measurement counts only when the spreads of its two readings, which bound the rate's error,
// stay within a thousandth of its span and within 2 us (a thread preempted while it read a
// pair): the scale then strays from CLOCK_MONOTONIC by a few microseconds at most before the
// next measurement, as far as the rate of CLOCK_MONOTONIC itself holds.
constexpr uint64_t spanPerSpread = 1000;
constexpr uint64_t widestSpreadNanoseconds = 2000;

// One read of the published slot; false when it was being filled or changed under the read.
inline bool readPublishedScaleOnce(ScaleReading& reading) {
    const CounterScale& scale = scales[publishedScale.load(std::memory_order_acquire)];
    uint32_t before = scale.sequence.load(std::memory_order_acquire);
    reading = {scale.anchorTicks.load(std::memory_order_relaxed), scale.anchorNanoseconds.load(std::memory_order_relaxed),
               scale.nanosecondsPerTickFixed.load(std::memory_order_relaxed),
               scale.nextMeasurementTicks.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    return (before & 1) == 0 && scale.sequence.load(std::memory_order_relaxed) == before;
}

ScaleReading readPublishedScale() {
    ScaleReading reading;
    while (!readPublishedScaleOnce(reading)) {
    }
    return reading;
}

uint64_t scaledNanoseconds(const ScaleReading& scale, uint64_t ticks) {
    // A tick count read before the anchor was taken counts as the anchor's.
    uint64_t age = ticks > scale.anchorTicks ? ticks - scale.anchorTicks : 0;
    return scale.anchorNanoseconds +
           static_cast<uint64_t>((static_cast<unsigned __int128>(age) * scale.nanosecondsPerTickFixed) >> 32);
}

// Fills the slot that is not published and publishes it. Under measurementLock.
void publishScale(const ScaleReading& reading) {
    uint32_t next = publishedScale.load(std::memory_order_relaxed) ^ 1;
    CounterScale& scale = scales[next];
    uint32_t sequence = scale.sequence.load(std::memory_order_relaxed);
    scale.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    scale.anchorTicks.store(reading.anchorTicks, std::memory_order_relaxed);
    scale.anchorNanoseconds.store(reading.anchorNanoseconds, std::memory_order_relaxed);
    scale.nanosecondsPerTickFixed.store(reading.nanosecondsPerTickFixed, std::memory_order_relaxed);
    scale.nextMeasurementTicks.store(reading.nextMeasurementTicks, std::memory_order_relaxed);
    scale.sequence.store(sequence + 2, std::memory_order_release);
    publishedScale.store(next, std::memory_order_release);
}

// The latest the scale can have shown up to ticks: it is not carried on past its measurement's
// due time. 0 without a scale.
uint64_t latestShown(const ScaleReading& scale, uint64_t ticks) {
    if (scale.nanosecondsPerTickFixed == 0) {
        return 0;
    }
    uint64_t due = scale.anchorTicks + scale.nextMeasurementTicks;
    return scaledNanoseconds(scale, ticks < due ? ticks : due);
}

// Measures the rate over the span since the first read and publishes a new scale from now on.
// Under measurementLock. Returns the clock's reading now.
uint64_t measureScale(const ScaleReading& current) {
    CounterReading now = readCounterAndMonotonic();
    uint64_t ticks = now.ticks;
    uint64_t nanoseconds = now.nanoseconds;
    uint64_t shown = latestShown(current, ticks);
    // Until the first measurement, a narrower reading makes a better origin.
    if (!originTaken || (current.nanosecondsPerTickFixed == 0 && now.spreadTicks < origin.spreadTicks)) {
        originTaken = true;
        origin = now;
    }
    uint64_t spanNanoseconds = nanoseconds - origin.nanoseconds;
    uint64_t spanTicks = ticks - origin.ticks;
    uint64_t spreadTicks = origin.spreadTicks + now.spreadTicks;
    if (spanNanoseconds < firstMeasurementNanoseconds || ticks <= origin.ticks ||
        spreadTicks * spanPerSpread > spanTicks ||
        static_cast<unsigned __int128>(spreadTicks) * spanNanoseconds >
            static_cast<unsigned __int128>(widestSpreadNanoseconds) * spanTicks) {
        return shown > nanoseconds ? shown : nanoseconds;
    }
    uint64_t rate = static_cast<uint64_t>((static_cast<unsigned __int128>(spanNanoseconds) << 32) / spanTicks);
    uint64_t nextSpan = spanNanoseconds < longestSpanNanoseconds ? spanNanoseconds : longestSpanNanoseconds;
    uint64_t nextTicks = static_cast<uint64_t>((static_cast<unsigned __int128>(nextSpan) * spanTicks) / spanNanoseconds);
    uint64_t anchor = nanoseconds;
    if (shown > nanoseconds) {
        // Ahead of CLOCK_MONOTONIC: the scale goes on from where it stands, slower, so as to
        // meet CLOCK_MONOTONIC at the next measurement (at half the rate if it is far ahead).
        uint64_t ahead = shown - nanoseconds;
        anchor = shown;
        rate = ahead < nextSpan / 2 ? static_cast<uint64_t>((static_cast<unsigned __int128>(rate) * (nextSpan - ahead)) / nextSpan)
                                    : rate / 2;
    }
    publishScale({ticks, anchor, rate, nextTicks});
    return anchor;
}

// A measurement is due, or none was made yet: whoever gets the lock measures; the others read
// CLOCK_MONOTONIC, or where the scale left off if that is later.
__attribute__((noinline)) uint64_t monotonicNanosecondsMeasuring(uint64_t ticks) {
    std::unique_lock<std::mutex> measuring(measurementLock, std::try_to_lock);
    if (measuring.owns_lock()) {
        return measureScale(readPublishedScale());
    }
    uint64_t nanoseconds = monotonicNanoseconds();
    uint64_t shown = latestShown(readPublishedScale(), ticks);
    return shown > nanoseconds ? shown : nanoseconds;
}

// The published scale, read once, unless its measurement is due (no scale has an age of 0 due;
// a tick count before the anchor gives a huge age, which is due too) or the read was disturbed.
// Only where cycleClockReadsCounter holds. Inline: every time stamp of a trace line reads it.
inline __attribute__((always_inline)) uint64_t counterMonotonicMicroseconds() {
    uint64_t ticks = processorCounterTicks();
    ScaleReading scale;
    if (!readPublishedScaleOnce(scale) || ticks - scale.anchorTicks >= scale.nextMeasurementTicks) {
        return monotonicNanosecondsMeasuring(ticks) / 1000u;
    }
    return scaledNanoseconds(scale, ticks) / 1000u;
}

// Starts the measurements afresh.
void restartCounterScale() {
    std::lock_guard<std::mutex> measuring(measurementLock);
    originTaken = false;
    publishScale({0, 0, 0, 0});
}
#endif

// The real clock: CLOCK_MONOTONIC through the counter where it is fit, any other clock straight.
// Inline, as counterMonotonicMicroseconds.
inline __attribute__((always_inline)) uint64_t realMicroseconds(clockid_t realClock) {
#if defined(__SIZEOF_INT128__)
    if (realClock == CLOCK_MONOTONIC && cycleClockReadsCounter) {
        return counterMonotonicMicroseconds();
    }
#endif
    return microsecondsOf(realClock);
}

// The virtual clock's read, or the real clock's when the virtual one was switched off meanwhile.
__attribute__((noinline)) uint64_t readVirtualClock(clockid_t realClock, ClockRead read) {
    std::lock_guard<std::mutex> guard(clockLock);
    if (!clockVirtual) {
        return realMicroseconds(realClock);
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
        return realMicroseconds(realClock);
    }
    return readVirtualClock(realClock, read);
}

}  // namespace

void hostResetClock() {
#if defined(__SIZEOF_INT128__)
    restartCounterScale();
#endif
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
