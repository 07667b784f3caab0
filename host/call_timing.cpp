#include "host/call_timing.h"

#include <memory>
#include <mutex>
#include <thread>

#include "host/error_names.h"
#include "host/trace_timeline.h"

namespace {

// One thread's counters of one call: calls, errors, total and longest time in ticks of the
// cycle clock, turned into nanoseconds when the totals are collected. Only the owning
// thread writes them, without a lock or a read-modify-write. The reader at the end may meet a
// thread still counting, so the values are 32-bit halves under a sequence word that is odd
// while the owner writes (a sequence lock): the console's 32-bit ABI has no 64-bit atomics.
enum CounterField { callsField, errorsField, totalField, maximumField, fieldCount };

struct CountedTicks {
    uint64_t calls = 0;
    uint64_t errors = 0;
    uint64_t totalTicks = 0;
    uint64_t maximumTicks = 0;
};

struct CallCounters {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> halves[2 * fieldCount] = {};

    uint64_t get(CounterField field) const {
        return uint64_t{halves[2 * field].load(std::memory_order_relaxed)} |
               uint64_t{halves[2 * field + 1].load(std::memory_order_relaxed)} << 32;
    }

    void put(CounterField field, uint64_t value) {
        halves[2 * field].store(static_cast<uint32_t>(value), std::memory_order_relaxed);
        halves[2 * field + 1].store(static_cast<uint32_t>(value >> 32), std::memory_order_relaxed);
    }

    // By the owning thread.
    void count(bool error, uint64_t elapsedTicks) {
        const uint32_t before = sequence.load(std::memory_order_relaxed);
        sequence.store(before + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        put(callsField, get(callsField) + 1);
        if (error) {
            put(errorsField, get(errorsField) + 1);
        }
        put(totalField, get(totalField) + elapsedTicks);
        if (elapsedTicks > get(maximumField)) {
            put(maximumField, elapsedTicks);
        }
        sequence.store(before + 2, std::memory_order_release);
    }

    // By any thread: a whole set of values, never one the owner is halfway through.
    CountedTicks read() const {
        for (;;) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            CountedTicks totals;
            totals.calls = get(callsField);
            totals.errors = get(errorsField);
            totals.totalTicks = get(totalField);
            totals.maximumTicks = get(maximumField);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && sequence.load(std::memory_order_relaxed) == before) {
                return totals;
            }
            std::this_thread::yield();
        }
    }
};

struct ThreadCounters {
    ThreadCounters(size_t callCount, uint32_t startedGeneration)
        : generation(startedGeneration), count(callCount), calls(new CallCounters[callCount]) {}
    uint32_t generation;
    size_t count;
    std::unique_ptr<CallCounters[]> calls;
};

std::mutex registryLock;
// Every thread's counters since the process began: a thread still inside a call of an earlier
// timing may write to its block, so no block is freed while the process runs.
std::vector<std::unique_ptr<ThreadCounters>> registry;
std::atomic<uint32_t> generation{0};
size_t hookedCallCount = 0;
std::vector<TimedCallName> timedCallNames;
std::atomic<bool> timingRequested{false};

thread_local ThreadCounters* threadCounters = nullptr;

ThreadCounters& countersOfThisThread() {
    const uint32_t current = generation.load(std::memory_order_acquire);
    ThreadCounters* mine = threadCounters;
    if (mine != nullptr && mine->generation == current) {
        return *mine;
    }
    std::lock_guard<std::mutex> lock(registryLock);
    registry.push_back(std::make_unique<ThreadCounters>(hookedCallCount, current));
    threadCounters = registry.back().get();
    return *threadCounters;
}

}  // namespace

bool isErrorResult(CallResultKind kind, uint64_t result) {
    return kind == CallResultKind::signedWord && isConsoleErrorWord(static_cast<uint32_t>(result));
}

void recordFinishedCall(const FinishedCall& call) {
    ThreadCounters& mine = countersOfThisThread();
    if (call.index < mine.count) {
        // A counter read on another processor may lag the first read; such a call took no time.
        const uint64_t elapsedTicks = call.end > call.start ? call.end - call.start : 0;
        mine.calls[call.index].count(isErrorResult(call.resultKind, call.result), elapsedTicks);
    }
    if (timelineOpen()) {
        writeTimelineEvent(call);
    }
}

void requestCallTiming(bool wanted) {
    timingRequested = wanted;
}

bool callTimingRequested() {
    return timingRequested.load();
}

void startCallTiming(const std::vector<TimedCallName>& calls) {
    startTickConversion();
    {
        std::lock_guard<std::mutex> lock(registryLock);
        timedCallNames = calls;
        hookedCallCount = calls.size();
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
    callTimingOn = true;
}

void stopCallTiming() {
    callTimingOn = false;
}

std::vector<TimedCallName> timedCalls() {
    std::lock_guard<std::mutex> lock(registryLock);
    return timedCallNames;
}

std::vector<CallTotals> collectCallTotals() {
    const TickScale scale = tickScaleNow();
    std::lock_guard<std::mutex> lock(registryLock);
    std::vector<CountedTicks> sums(hookedCallCount);
    const uint32_t current = generation.load(std::memory_order_acquire);
    for (const auto& thread : registry) {
        if (thread->generation != current) {
            continue;
        }
        for (size_t index = 0; index < thread->count && index < sums.size(); ++index) {
            const CountedTicks counted = thread->calls[index].read();
            CountedTicks& sum = sums[index];
            sum.calls += counted.calls;
            sum.errors += counted.errors;
            sum.totalTicks += counted.totalTicks;
            if (counted.maximumTicks > sum.maximumTicks) {
                sum.maximumTicks = counted.maximumTicks;
            }
        }
    }
    std::vector<CallTotals> totals;
    totals.reserve(sums.size());
    for (const CountedTicks& sum : sums) {
        totals.push_back({sum.calls, sum.errors, scale.nanoseconds(sum.totalTicks), scale.nanoseconds(sum.maximumTicks)});
    }
    return totals;
}
