#include "host/call_timing.h"

#include <memory>
#include <mutex>
#include <thread>

#include "host/error_names.h"
#include "host/trace_timeline.h"

namespace {

// One thread's counters of one call: calls, errors, total and longest time. Only the owning
// thread writes them, without a lock or a read-modify-write. The reader at the end may meet a
// thread still counting, so the values are 32-bit halves under a sequence word that is odd
// while the owner writes (a sequence lock): the console's 32-bit ABI has no 64-bit atomics.
enum CounterField { callsField, errorsField, totalField, maximumField, fieldCount };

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
    void count(bool error, uint64_t elapsed) {
        const uint32_t before = sequence.load(std::memory_order_relaxed);
        sequence.store(before + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        put(callsField, get(callsField) + 1);
        if (error) {
            put(errorsField, get(errorsField) + 1);
        }
        put(totalField, get(totalField) + elapsed);
        if (elapsed > get(maximumField)) {
            put(maximumField, elapsed);
        }
        sequence.store(before + 2, std::memory_order_release);
    }

    // By any thread: a whole set of values, never one the owner is halfway through.
    CallTotals read() const {
        for (;;) {
            const uint32_t before = sequence.load(std::memory_order_acquire);
            CallTotals totals;
            totals.calls = get(callsField);
            totals.errors = get(errorsField);
            totals.totalNanoseconds = get(totalField);
            totals.maximumNanoseconds = get(maximumField);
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
uint64_t origin = 0;  // under registryLock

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
        mine.calls[call.index].count(isErrorResult(call.resultKind, call.result), call.end - call.start);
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
    {
        std::lock_guard<std::mutex> lock(registryLock);
        timedCallNames = calls;
        hookedCallCount = calls.size();
        origin = monotonicNanoseconds();
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
    callTimingOn = true;
}

void stopCallTiming() {
    callTimingOn = false;
}

uint64_t callTimingOrigin() {
    std::lock_guard<std::mutex> lock(registryLock);
    return origin;
}

std::vector<TimedCallName> timedCalls() {
    std::lock_guard<std::mutex> lock(registryLock);
    return timedCallNames;
}

std::vector<CallTotals> collectCallTotals() {
    std::lock_guard<std::mutex> lock(registryLock);
    std::vector<CallTotals> totals(hookedCallCount);
    const uint32_t current = generation.load(std::memory_order_acquire);
    for (const auto& thread : registry) {
        if (thread->generation != current) {
            continue;
        }
        for (size_t index = 0; index < thread->count && index < totals.size(); ++index) {
            const CallTotals counted = thread->calls[index].read();
            CallTotals& sum = totals[index];
            sum.calls += counted.calls;
            sum.errors += counted.errors;
            sum.totalNanoseconds += counted.totalNanoseconds;
            if (counted.maximumNanoseconds > sum.maximumNanoseconds) {
                sum.maximumNanoseconds = counted.maximumNanoseconds;
            }
        }
    }
    return totals;
}
