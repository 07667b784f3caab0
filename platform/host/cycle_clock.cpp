#include "platform/host/cycle_clock.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

#if defined(__x86_64__)
// The first "flags" line of /proc/cpuinfo and the kernel's current clocksource.
std::string cpuFlagsLine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 5, "flags") == 0) {
            return line;
        }
    }
    return "";
}

std::string currentClocksource() {
    std::ifstream file("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string name;
    file >> name;
    return name;
}

bool chooseCounter() {
    return timeStampCounterFit(cpuFlagsLine(), currentClocksource());
}

// The counter's rate is not given: it is measured against CLOCK_MONOTONIC.
bool rateIsMeasured() {
    return cycleClockReadsCounter;
}

double givenNanosecondsPerTick() {
    return 1.0;
}
#elif defined(__aarch64__)
bool chooseCounter() {
    return true;
}

bool rateIsMeasured() {
    return false;
}

double givenNanosecondsPerTick() {
    uint64_t frequency;
    __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(frequency));
    return frequency != 0 ? 1e9 / static_cast<double>(frequency) : 1.0;
}
#else
bool chooseCounter() {
    return false;
}

bool rateIsMeasured() {
    return false;
}

double givenNanosecondsPerTick() {
    return 1.0;
}
#endif

std::mutex conversionLock;
CounterReading origin{0, 0, 0};  // under conversionLock, as are the two below
CounterReading latest{0, 0, 0};
double nanosecondsPerTick = givenNanosecondsPerTick();

// Under conversionLock: the rate over the span from the origin to latest, when it has one.
void measureRate() {
    latest = readCounterAndMonotonic();
    if (latest.ticks > origin.ticks && latest.nanoseconds > origin.nanoseconds) {
        nanosecondsPerTick = static_cast<double>(latest.nanoseconds - origin.nanoseconds) /
                             static_cast<double>(latest.ticks - origin.ticks);
    }
}

}  // namespace

const bool cycleClockReadsCounter = chooseCounter();

CounterReading readCounterAndMonotonic() {
    // Of a few tries, the one whose clock read lies between the closest two counter reads, so
    // that a preemption or an interrupt in between does not skew the pair.
    constexpr int tries = 5;
    CounterReading best{0, 0, UINT64_MAX};
    for (int attempt = 0; attempt < tries; ++attempt) {
        const uint64_t before = cycleClockTicks();
        const uint64_t nanoseconds = monotonicNanoseconds();
        const uint64_t after = cycleClockTicks();
        if (after - before < best.spreadTicks) {
            best = {before + (after - before) / 2, nanoseconds, after - before};
        }
    }
    return best;
}

uint64_t TickScale::nanoseconds(uint64_t ticks) const {
    return static_cast<uint64_t>(std::llround(static_cast<double>(ticks) * nanosecondsPerTick));
}

uint64_t TickScale::nanosecondsSinceOrigin(uint64_t ticks) const {
    return ticks > originTicks ? nanoseconds(ticks - originTicks) : 0;
}

void startTickConversion() {
    const CounterReading start = rateIsMeasured() ? readCounterAndMonotonic() : CounterReading{cycleClockTicks(), 0, 0};
    std::lock_guard<std::mutex> lock(conversionLock);
    origin = start;
    latest = start;
    if (rateIsMeasured()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        measureRate();
    }
}

TickScale tickScaleFor(uint64_t latestTicks) {
    std::lock_guard<std::mutex> lock(conversionLock);
    if (rateIsMeasured() && latestTicks > origin.ticks &&
        latestTicks - origin.ticks > 2 * (latest.ticks - origin.ticks)) {
        measureRate();
    }
    return {origin.ticks, nanosecondsPerTick};
}

TickScale tickScaleNow() {
    std::lock_guard<std::mutex> lock(conversionLock);
    if (rateIsMeasured()) {
        measureRate();
    }
    return {origin.ticks, nanosecondsPerTick};
}

bool timeStampCounterFit(const std::string& cpuFlags, const std::string& clocksource) {
    std::istringstream words(cpuFlags);
    bool constantRate = false;
    bool nonstop = false;
    std::string word;
    while (words >> word) {
        constantRate = constantRate || word == "constant_tsc";
        nonstop = nonstop || word == "nonstop_tsc";
    }
    const bool kernelReadsIt =
        clocksource == "tsc" || clocksource == "kvm-clock" || clocksource == "hyperv_clocksource_tsc_page";
    return constantRate && nonstop && kernelReadsIt;
}
