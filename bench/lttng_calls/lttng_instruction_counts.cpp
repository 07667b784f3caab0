// Instruction counts of the hooked call recorded by LTTng-UST (lttng_traced_call.h), for
// valgrind's callgrind, in the form of instruction_counts' cases: 20,000 calls after a warm-up,
// one dump per case named by its "desc: Trigger" line. Instructions do not move with the
// machine's load, so they set the two tracers side by side where times are too noisy.
//
//   valgrind --tool=callgrind --collect-atstart=no --aspace-minaddr=0x50000000
//       --callgrind-out-file=counts.lttng.%p lttng_instruction_counts
//
// Run inside an active session that records traced_call:* (docs/benchmarks.md, "LTTng-UST
// side by side"); without one it counts nothing and ends with 1.
#include <valgrind/callgrind.h>

#include <cstdio>

#include "bench/bench_card.h"
#include "bench/lttng_calls/lttng_traced_call.h"
#include "bench/trace_calls/traced_call_setup.h"

namespace {

using tracedcall::PathPlace;

constexpr int warmUpCalls = 2000;
constexpr int countedCalls = 20000;

using LttngTracedCall = uint64_t (*)(TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord,
                                     TraceWord, const TracedCall*);

void countedLttngCalls(const char* name, PathPlace place, LttngTracedCall traced) {
    BenchCard card;
    tracedcall::Records records;
    tracedcall::onWorkerThread([&] {
        tracedcall::withPathIn(place, [&](TraceWord path) {
            for (int i = 0; i < warmUpCalls; ++i) {
                traced(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call);
            }
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
            for (int i = 0; i < countedCalls; ++i) {
                traced(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call);
            }
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(name);
        });
    });
    std::printf("%s: %d calls\n", name, countedCalls);
}

}  // namespace

int main() {
    if (!lttngRecordsTracedCall() || !lttngRecordsTracedCallResultOnly()) {
        std::fprintf(stderr, "no active LTTng session records the events of traced_call\n");
        return 1;
    }
    countedLttngCalls("lttngCallPathInStaticData", PathPlace::staticData, lttngTracedCall);
    countedLttngCalls("lttngCallPathOnStack", PathPlace::stack, lttngTracedCall);
    countedLttngCalls("lttngCallPathInUserMemory", PathPlace::userMemory, lttngTracedCall);
    countedLttngCalls("lttngCallResultOnlyPathOnStack", PathPlace::stack, lttngTracedCallResultOnly);
    return 0;
}
