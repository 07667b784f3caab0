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
#include "bench/lttng_calls/lttng_traced_call.h"
#include "bench/trace_calls/traced_call_setup.h"

namespace {

using tracedcall::PathPlace;

enum class AfterCall { fullEvent, resultOnly };

void runLttngCalls(benchmark::State& run, PathPlace place, AfterCall after) {
    if (!(after == AfterCall::fullEvent ? lttngRecordsTracedCall() : lttngRecordsTracedCallResultOnly())) {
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
