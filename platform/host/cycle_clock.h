// A counter that costs a few nanoseconds to read, in ticks, and the conversion of ticks into
// nanoseconds of CLOCK_MONOTONIC: the clock that times hooked calls (host/call_timing.h), and
// the one the system clock reads CLOCK_MONOTONIC through (clock.cpp).
//
// - x86-64: the time-stamp counter (rdtsc), when it is invariant (constant rate, running in
//   every power state) and the kernel keeps its own clock on it; the rate is measured against
//   CLOCK_MONOTONIC.
// - aarch64: the virtual counter (cntvct_el0), at the frequency cntfrq_el0 gives.
// - elsewhere, or a time-stamp counter that is not fit: CLOCK_MONOTONIC itself, a tick being
//   a nanosecond.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

// CLOCK_MONOTONIC in nanoseconds; the C library reads it through the vDSO, without a system call.
inline uint64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Whether cycleClockTicks reads the processor's counter rather than CLOCK_MONOTONIC. Chosen
// before main, while /proc and /sys can still be read.
extern const bool cycleClockReadsCounter;

// The processor's counter, for a caller that knows cycleClockReadsCounter; CLOCK_MONOTONIC
// where there is none. Not ordered against the instructions around it: an error of a few tens
// of cycles, against the cost of a fence on every read.
inline uint64_t processorCounterTicks() {
#if defined(__x86_64__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t ticks;
    __asm__ volatile("mrs %0, cntvct_el0" : "=r"(ticks));
    return ticks;
#else
    return monotonicNanoseconds();
#endif
}

// Now, in ticks.
inline uint64_t cycleClockTicks() {
    return cycleClockReadsCounter ? processorCounterTicks() : monotonicNanoseconds();
}

// The counter and CLOCK_MONOTONIC at one moment: the clock's reading lies between two counter
// reads spreadTicks apart, ticks being their middle.
struct CounterReading {
    uint64_t ticks;
    uint64_t nanoseconds;
    uint64_t spreadTicks;
};
CounterReading readCounterAndMonotonic();

// Ticks into nanoseconds at one rate, from an origin.
struct TickScale {
    uint64_t originTicks;
    double nanosecondsPerTick;

    // A span of ticks.
    uint64_t nanoseconds(uint64_t ticks) const;
    // A moment, from the origin; 0 for one before it.
    uint64_t nanosecondsSinceOrigin(uint64_t ticks) const;
};

// Starts the conversion anew: the origin is now. On a counter whose rate is measured, a first
// rate is measured over a 2 ms sleep.
void startTickConversion();

// The scale for ticks up to latestTicks, for a report written while the calls go on. Each time
// the span since the origin has grown to twice the span of the last measurement, the rate is
// measured again over the whole span, so its error (that of two clock reads over the span)
// times the span converted stays under the error of a few clock reads, however long the run.
TickScale tickScaleFor(uint64_t latestTicks);

// The scale measured now over the whole span since the start, for a report made at the end.
TickScale tickScaleNow();

// Whether the time-stamp counter can time calls, from the flags of /proc/cpuinfo and the
// kernel's current clocksource: invariant (constant_tsc and nonstop_tsc), and the kernel's own
// clock read from it, directly (tsc) or through a hypervisor's scale (kvm-clock,
// hyperv_clocksource_tsc_page), which then vouches for it being one counter on every CPU.
bool timeStampCounterFit(const std::string& cpuFlags, const std::string& clocksource);
