// Time inside hooked calls, measured by the installer right around the original function (the
// adaptors' targets), so that the plug-in's own logging is not counted. Each thread adds to
// counters of its own, without a lock or a read-modify-write; the totals are summed at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/host/cycle_clock.h"
#include "trace/trace_records.h"

// What a hooked call gives back: only a signed 32-bit result (int, SceUID) can be an error word.
enum class CallResultKind : uint8_t { none, signedWord, unsignedWord, doubleWord, address };

// Whether the targets time their calls: set while a summary or a timeline is being made.
inline std::atomic<bool> callTimingOn{false};

// One call that has come back from the original function.
struct FinishedCall {
    uint32_t index;  // the call's place among the hooked calls, 0 to the count given to startCallTiming
    CallResultKind resultKind;
    const TracedCall* record;
    const TraceWord* words;  // its eight argument words
    uint64_t start;          // cycleClockTicks() before and after the original function
    uint64_t end;
    uint64_t result;  // as the target gives it to the plug-in
};

// Whether the call's result is an error word.
bool isErrorResult(CallResultKind kind, uint64_t result);

// Counts the call on the calling thread and, while a timeline is open, writes its event.
void recordFinishedCall(const FinishedCall& call);

// Asks the trace installer to time the hooked calls it installs (a summary or timeline is wanted).
void requestCallTiming(bool wanted);
bool callTimingRequested();

// A hooked call as the reports name it; its place in the list is its FinishedCall::index.
struct TimedCallName {
    const char* name;
    CallResultKind resultKind;
};

// Starts counting anew for these hooked calls and turns the timing on; the origin of the tick
// conversion, and so of the timeline, is now.
void startCallTiming(const std::vector<TimedCallName>& calls);

// The calls given to the last startCallTiming.
std::vector<TimedCallName> timedCalls();

// Turns the timing off; calls already inside a target may still be counted.
void stopCallTiming();

struct CallTotals {
    uint64_t calls = 0;
    uint64_t errors = 0;
    uint64_t totalNanoseconds = 0;
    uint64_t maximumNanoseconds = 0;
};

// The counters of every thread summed, one entry per hooked call, in nanoseconds at the rate
// measured over the whole timing.
std::vector<CallTotals> collectCallTotals();
