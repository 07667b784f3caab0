// The hooked call of trace_calls_bench recorded by LTTng-UST instead of the plug-in: the event
// "traced_call:in" before the call and "traced_call:out" after it (call_tracepoints.h), into
// the ring buffers of an active session, with the path in the caller's static data, on its
// stack or in user memory. A lighter form records "traced_call:result" (name and result
// alone) after the call instead of "out". The calls run on a thread the host layer created and
// named, as the plug-in's benchmarks do, so the session's procname context records that name.
//
// A benchmark whose events no session records stops with an error instead of timing a
// disabled tracepoint: start a session first (docs/benchmarks.md, "LTTng-UST side by side").
#include <benchmark/benchmark.h>

#include "bench/bench_card.h"
#include "bench/lttng_calls/call_tracepoints.h"
#include "bench/trace_calls/traced_call_setup.h"

namespace {

using tracedcall::PathPlace;

// The hooked call as an LTTng-UST user traces it: an event, the call through the installer's
// record, an event. Out of line, as the plug-in's traceSyscall is.
__attribute__((noinline)) uint64_t lttngTracedCall(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3,
                                                   TraceWord t0, TraceWord t1, TraceWord t2, TraceWord t3,
                                                   const TracedCall* call) {
    const char* path = reinterpret_cast<const char*>(a0);
    lttng_ust_tracepoint(traced_call, in, call->name, a0, lowWord(a1), lowWord(a2), path);
    uint64_t result = call->target(a0, a1, a2, a3, t0, t1, t2, t3);
    lttng_ust_tracepoint(traced_call, out, call->name, a0, lowWord(a1), lowWord(a2), path, lowWord(result));
    return result;
}

// The same with the result alone after the call, as "traced_call:result".
__attribute__((noinline)) uint64_t lttngTracedCallResultOnly(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3,
                                                             TraceWord t0, TraceWord t1, TraceWord t2, TraceWord t3,
                                                             const TracedCall* call) {
    lttng_ust_tracepoint(traced_call, in, call->name, a0, lowWord(a1), lowWord(a2), reinterpret_cast<const char*>(a0));
    uint64_t result = call->target(a0, a1, a2, a3, t0, t1, t2, t3);
    lttng_ust_tracepoint(traced_call, result, call->name, lowWord(result));
    return result;
}

enum class AfterCall { fullEvent, resultOnly };

void runLttngCalls(benchmark::State& run, PathPlace place, AfterCall after) {
    bool recorded = lttng_ust_tracepoint_enabled(traced_call, in) &&
                    (after == AfterCall::fullEvent ? lttng_ust_tracepoint_enabled(traced_call, out)
                                                   : lttng_ust_tracepoint_enabled(traced_call, result));
    if (!recorded) {
        run.SkipWithError("no active LTTng session records the events of traced_call");
        return;
    }
    BenchCard card;
    tracedcall::Records records;
    tracedcall::onWorkerThread([&] {
        tracedcall::withPathIn(place, [&](TraceWord path) {
            for (auto _ : run) {
                benchmark::DoNotOptimize(
                    after == AfterCall::fullEvent
                        ? lttngTracedCall(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call)
                        : lttngTracedCallResultOnly(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call));
            }
        });
    });
    run.SetLabel(tracedcall::placeName(place));
}

void BM_LttngCallPathInStaticData(benchmark::State& run) {
    runLttngCalls(run, PathPlace::staticData, AfterCall::fullEvent);
}
BENCHMARK(BM_LttngCallPathInStaticData)->UseRealTime();

void BM_LttngCallPathOnStack(benchmark::State& run) {
    runLttngCalls(run, PathPlace::stack, AfterCall::fullEvent);
}
BENCHMARK(BM_LttngCallPathOnStack)->UseRealTime();

void BM_LttngCallPathInUserMemory(benchmark::State& run) {
    runLttngCalls(run, PathPlace::userMemory, AfterCall::fullEvent);
}
BENCHMARK(BM_LttngCallPathInUserMemory)->UseRealTime();

void BM_LttngCallResultOnlyPathOnStack(benchmark::State& run) {
    runLttngCalls(run, PathPlace::stack, AfterCall::resultOnly);
}
BENCHMARK(BM_LttngCallResultOnlyPathOnStack)->UseRealTime();

}  // namespace
