// The clock of the summary and the timeline: when the time-stamp counter is trusted, and that
// its ticks, converted, agree with CLOCK_MONOTONIC over known sleeps, on whichever counter this
// machine uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "host/call_timing.h"
#include "platform/host/cycle_clock.h"
#include "host/trace_adaptors.h"

namespace {

TEST(CallTimingClock, timeStampCounterTrustedWhenInvariantAndTheKernelReadsIt) {
    const std::string invariant = "flags\t\t: fpu tsc msr constant_tsc rep_good nopl nonstop_tsc cpuid";
    struct Case {
        std::string flags;
        const char* clocksource;
        bool fit;
    };
    const Case cases[] = {
        {invariant, "tsc", true},
        {invariant, "kvm-clock", true},
        {invariant, "hyperv_clocksource_tsc_page", true},
        // The kernel found the counter unfit and keeps its clock on another device.
        {invariant, "hpet", false},
        {invariant, "acpi_pm", false},
        {invariant, "", false},
        // Not invariant: its rate follows the processor's frequency, or it stops when idle.
        {"flags\t\t: fpu tsc msr nonstop_tsc", "tsc", false},
        {"flags\t\t: fpu tsc msr constant_tsc", "tsc", false},
        {"flags\t\t: fpu tsc msr xconstant_tsc nonstop_tscx", "tsc", false},
        {"", "tsc", false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(timeStampCounterFit(test.flags, test.clocksource), test.fit)
            << test.flags << " / " << test.clocksource;
    }
}

// Bounds of a few percent: a sleep on a loaded machine lasts longer, but never less than asked,
// and never longer than the clock reads around it; a rate wrong by more fails.
constexpr double slack = 0.03;

int sleepingCall(unsigned microseconds) {
    usleep(microseconds);
    return 0;
}

TEST(CallTimingClock, summaryTimeOfASleepAgreesWithMonotonicClock) {
    using Sleeping = CallAdaptor<&sleepingCall>;
    Sleeping::timingIndex = 0;
    startCallTiming({{"sleepingCall", Sleeping::resultKind}});
    constexpr uint64_t sleptNanoseconds = 20000000;
    const uint64_t before = monotonicNanoseconds();
    Sleeping::target(sleptNanoseconds / 1000, 0, 0, 0, 0, 0, 0, 0);
    const uint64_t after = monotonicNanoseconds();
    stopCallTiming();
    const CallTotals totals = collectCallTotals().at(0);
    RecordProperty("counter", cycleClockReadsCounter ? "processor's" : "CLOCK_MONOTONIC");
    EXPECT_EQ(totals.calls, 1u);
    EXPECT_GE(totals.totalNanoseconds, (1 - slack) * sleptNanoseconds);
    EXPECT_LE(totals.totalNanoseconds, (1 + slack) * (after - before));
    EXPECT_EQ(totals.maximumNanoseconds, totals.totalNanoseconds);
}

// The timeline's scale, measured again as the span grows: each sleep's duration and the time
// of its end from the origin agree with CLOCK_MONOTONIC.
TEST(CallTimingClock, timelineTimesOfSleepsAgreeWithMonotonicClock) {
    const uint64_t beforeStart = monotonicNanoseconds();
    startTickConversion();
    const uint64_t afterStart = monotonicNanoseconds();
    for (const uint64_t sleptNanoseconds : {20000000u, 60000000u, 5000000u}) {
        const uint64_t before = monotonicNanoseconds();
        const uint64_t start = cycleClockTicks();
        usleep(sleptNanoseconds / 1000);
        const uint64_t end = cycleClockTicks();
        const uint64_t after = monotonicNanoseconds();
        const TickScale scale = tickScaleFor(end);
        const uint64_t duration = scale.nanoseconds(end - start);
        EXPECT_GE(duration, (1 - slack) * sleptNanoseconds) << sleptNanoseconds;
        EXPECT_LE(duration, (1 + slack) * (after - before)) << sleptNanoseconds;
        const uint64_t sinceOrigin = scale.nanosecondsSinceOrigin(end);
        EXPECT_GE(sinceOrigin, (1 - slack) * (before + sleptNanoseconds - afterStart)) << sleptNanoseconds;
        EXPECT_LE(sinceOrigin, (1 + slack) * (after - beforeStart)) << sleptNanoseconds;
    }
}

}  // namespace
