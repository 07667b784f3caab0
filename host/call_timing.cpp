#include "host/call_timing.h"

#include <memory>
#include <mutex>

#include "host/error_names.h"
#include "host/trace_timeline.h"

namespace {

// One thread's counters of one call. Only the owning thread writes them, with a plain load and
// store; atomics only so that the reader at the end sees whole values.
struct CallCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> totalNanoseconds{0};
    std::atomic<uint64_t> maximumNanoseconds{0};
};

struct ThreadCounters {
    ThreadCounters(size_t callCount, uint64_t startedGeneration)
        : generation(startedGeneration), count(callCount), calls(new CallCounters[callCount]) {}
    uint64_t generation;
    size_t count;
    std::unique_ptr<CallCounters[]> calls;
};

std::mutex registryLock;
// Every thread's counters since the process began: a thread still inside a call of an earlier
// timing may write to its block, so no block is freed while the process runs.
std::vector<std::unique_ptr<ThreadCounters>> registry;
std::atomic<uint64_t> generation{0};
size_t hookedCallCount = 0;
std::vector<TimedCallName> timedCallNames;
std::atomic<bool> timingRequested{false};
std::atomic<uint64_t> origin{0};

thread_local ThreadCounters* threadCounters = nullptr;

ThreadCounters& countersOfThisThread() {
    const uint64_t current = generation.load(std::memory_order_acquire);
    ThreadCounters* mine = threadCounters;
    if (mine != nullptr && mine->generation == current) {
        return *mine;
    }
    std::lock_guard<std::mutex> lock(registryLock);
    registry.push_back(std::make_unique<ThreadCounters>(hookedCallCount, current));
    threadCounters = registry.back().get();
    return *threadCounters;
}

void add(std::atomic<uint64_t>& counter, uint64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

}  // namespace

bool isErrorResult(CallResultKind kind, uint64_t result) {
    return kind == CallResultKind::signedWord && isConsoleErrorWord(static_cast<uint32_t>(result));
}

void recordFinishedCall(const FinishedCall& call) {
    ThreadCounters& mine = countersOfThisThread();
    if (call.index < mine.count) {
        CallCounters& counters = mine.calls[call.index];
        const uint64_t elapsed = call.end - call.start;
        add(counters.calls, 1);
        if (isErrorResult(call.resultKind, call.result)) {
            add(counters.errors, 1);
        }
        add(counters.totalNanoseconds, elapsed);
        if (elapsed > counters.maximumNanoseconds.load(std::memory_order_relaxed)) {
            counters.maximumNanoseconds.store(elapsed, std::memory_order_relaxed);
        }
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
    return origin.load(std::memory_order_relaxed);
}

std::vector<TimedCallName> timedCalls() {
    std::lock_guard<std::mutex> lock(registryLock);
    return timedCallNames;
}

std::vector<CallTotals> collectCallTotals() {
    std::lock_guard<std::mutex> lock(registryLock);
    std::vector<CallTotals> totals(hookedCallCount);
    const uint64_t current = generation.load(std::memory_order_acquire);
    for (const auto& thread : registry) {
        if (thread->generation != current) {
            continue;
        }
        for (size_t index = 0; index < thread->count && index < totals.size(); ++index) {
            const CallCounters& counters = thread->calls[index];
            CallTotals& sum = totals[index];
            sum.calls += counters.calls.load(std::memory_order_relaxed);
            sum.errors += counters.errors.load(std::memory_order_relaxed);
            sum.totalNanoseconds += counters.totalNanoseconds.load(std::memory_order_relaxed);
            const uint64_t maximum = counters.maximumNanoseconds.load(std::memory_order_relaxed);
            if (maximum > sum.maximumNanoseconds) {
                sum.maximumNanoseconds = maximum;
            }
        }
    }
    return totals;
}
