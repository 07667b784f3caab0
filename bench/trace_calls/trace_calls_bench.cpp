// The cost of tracing one hooked call: traceSyscall with logBefore and logAfter and three
// decoded arguments (codes 2, 0, 0, as sceIoOpen has them), buffered (bufferFirst, 64 KiB
// log buffer, the flushes of a full buffer included), time stamps and thread names on,
// beside the same call made directly. The path lies in the caller's static data, on its
// stack or in user memory, where the readability check answers without a system call, or on
// the host's heap, where the kernel copies it. The check's own cost follows.
//
// The calls run on a thread the host layer created, as a traced program's would, so the call
// lines carry a real thread name.
//
// What the runner's --trace-summary adds: the installer's target of a call timed (two reads of
// the cycle clock around the original function and the thread's counters) and untimed, alone
// and inside a traced call; one read of the cycle clock, and one of CLOCK_MONOTONIC, which it
// replaces where the processor's counter can be used.
//
//   trace_calls_bench [--syscall-filter] --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// --syscall-filter puts the runner's system-call filter on first, as the module's process of a
// sandboxed run has it, so that the traced calls are measured as a module's would be.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_card.h"
#include "bench/trace_calls/traced_call_setup.h"
#include "host/call_timing.h"
#include "host/syscall_filter.h"
#include "host/trace_adaptors.h"
#include "platform/host/memcheck_control.h"
#include "platform/pspmemcheck.h"

namespace {

using tracedcall::PathPlace;

// Lines between removals of the log, so that the files stay small.
constexpr int64_t callsPerFile = 100000;

TraceTarget volatile hookedTarget = tracedcall::hookedOpen;

void runCalls(benchmark::State& run, bool traced, PathPlace place) {
    BenchCard card;
    tracedcall::Records records;
    tracedcall::onWorkerThread([&] {
        tracedcall::withPathIn(place, [&](TraceWord path) {
            int64_t calls = 0;
            for (auto _ : run) {
                uint64_t result = traced ? traceSyscall(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call, 0, 0, 0)
                                         : hookedTarget(path, 1, 0x1FF, 0, 0, 0, 0, 0);
                benchmark::DoNotOptimize(result);
                if (++calls % callsPerFile == 0) {
                    run.PauseTiming();
                    sceIoRemove(TRACE_LOG_FILE_NAME);
                    run.ResumeTiming();
                }
            }
        });
    });
    run.SetLabel(tracedcall::placeName(place));
}

void BM_DirectCall(benchmark::State& run) {
    runCalls(run, false, PathPlace::stack);
}
BENCHMARK(BM_DirectCall)->UseRealTime();

void BM_TracedCallPathInStaticData(benchmark::State& run) {
    runCalls(run, true, PathPlace::staticData);
}
BENCHMARK(BM_TracedCallPathInStaticData)->UseRealTime();

void BM_TracedCallPathOnStack(benchmark::State& run) {
    runCalls(run, true, PathPlace::stack);
}
BENCHMARK(BM_TracedCallPathOnStack)->UseRealTime();

void BM_TracedCallPathInUserMemory(benchmark::State& run) {
    runCalls(run, true, PathPlace::userMemory);
}
BENCHMARK(BM_TracedCallPathInUserMemory)->UseRealTime();

void BM_TracedCallPathOnHeap(benchmark::State& run) {
    runCalls(run, true, PathPlace::heap);
}
BENCHMARK(BM_TracedCallPathOnHeap)->UseRealTime();

// The same traced call with three pointer arguments on the host's heap: one kernel call per line.
void BM_TracedCallThreePointersOnHeap(benchmark::State& run) {
    BenchCard card;
    tracedcall::Records records;
    tracedcall::HeapPointers::typesOf(records);
    tracedcall::onWorkerThread([&] {
        tracedcall::HeapPointers pointers;
        int64_t calls = 0;
        for (auto _ : run) {
            benchmark::DoNotOptimize(traceSyscall(pointers.pathWord(), pointers.wordsWord(), pointers.wordsWord(), 0, 0,
                                                  0, 0, 0, &records.call, 0, 0, 0));
            if (++calls % callsPerFile == 0) {
                run.PauseTiming();
                sceIoRemove(TRACE_LOG_FILE_NAME);
                run.ResumeTiming();
            }
        }
    });
    run.SetLabel("heap, three pointers");
}
BENCHMARK(BM_TracedCallThreePointersOnHeap)->UseRealTime();

// The readability check's copy of the path, as a call line asks for it: up to a line's
// bytes, stopping after the zero.
void runPathCopy(benchmark::State& run, PathPlace place, HostMemcheckMethod method) {
    BenchCard card;
    HostMemcheckMethod saved = hostMemcheckMethod();
    hostMemcheckSetMethod(method);
    tracedcall::withPathIn(place, [&](TraceWord path) {
        char copy[256];
        for (auto _ : run) {
            benchmark::DoNotOptimize(pspCopyReadableString(copy, reinterpret_cast<const void*>(path), sizeof copy));
            benchmark::ClobberMemory();
        }
    });
    run.SetLabel(std::string(tracedcall::placeName(place)) + ", " +
                 (hostMemcheckMethod() == HostMemcheckMethod::processVmReadv ? "process_vm_readv" : "pipe"));
    hostMemcheckSetMethod(saved);
}

void BM_PathCopyInStaticData(benchmark::State& run) {
    runPathCopy(run, PathPlace::staticData, HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_PathCopyInStaticData);

void BM_PathCopyOnStack(benchmark::State& run) {
    runPathCopy(run, PathPlace::stack, HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_PathCopyOnStack);

void BM_PathCopyInUserMemory(benchmark::State& run) {
    runPathCopy(run, PathPlace::userMemory, HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_PathCopyInUserMemory);

void BM_PathCopyOnHeapByProcessVmReadv(benchmark::State& run) {
    runPathCopy(run, PathPlace::heap, HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_PathCopyOnHeapByProcessVmReadv);

void BM_PathCopyOnHeapByPipe(benchmark::State& run) {
    runPathCopy(run, PathPlace::heap, HostMemcheckMethod::pipeWrite);
}
BENCHMARK(BM_PathCopyOnHeapByPipe);

// A platform call's stand-in with a platform call's signature, so that the installer's adaptor
// template makes its target; as cheap as the traced benchmarks' stand-in.
__attribute__((noinline)) int standInOpen(const char* path, int flags, SceMode mode) {
    __asm__ volatile("" ::: "memory");
    return static_cast<int>((reinterpret_cast<uintptr_t>(path) & 0xFF) + flags + mode);
}
using StandInCall = CallAdaptor<&standInOpen>;

// Sets the summary's timing on or off for one benchmark, as --trace-summary would.
class SummaryTiming {
public:
    explicit SummaryTiming(bool on) {
        if (on) {
            StandInCall::timingIndex = 0;
            startCallTiming({{"standInOpen", StandInCall::resultKind}});
        }
    }
    ~SummaryTiming() { stopCallTiming(); }
    SummaryTiming(const SummaryTiming&) = delete;
    SummaryTiming& operator=(const SummaryTiming&) = delete;
};

void runTarget(benchmark::State& run, bool timed) {
    SummaryTiming timing(timed);
    tracedcall::onWorkerThread([&] {
        for (auto _ : run) {
            benchmark::DoNotOptimize(StandInCall::target(reinterpret_cast<TraceWord>(tracedcall::staticPath), 1, 0x1FF,
                                                         0, 0, 0, 0, 0));
        }
    });
}

void BM_TargetUntimed(benchmark::State& run) {
    runTarget(run, false);
}
BENCHMARK(BM_TargetUntimed)->UseRealTime();

void BM_TargetTimedForSummary(benchmark::State& run) {
    runTarget(run, true);
}
BENCHMARK(BM_TargetTimedForSummary)->UseRealTime();

// One of the two clock reads the timing makes per call.
void BM_CycleClockRead(benchmark::State& run) {
    for (auto _ : run) {
        benchmark::DoNotOptimize(cycleClockTicks());
    }
    run.SetLabel(cycleClockReadsCounter ? "processor's counter" : "CLOCK_MONOTONIC");
}
BENCHMARK(BM_CycleClockRead);

void BM_MonotonicClockRead(benchmark::State& run) {
    for (auto _ : run) {
        benchmark::DoNotOptimize(monotonicNanoseconds());
    }
}
BENCHMARK(BM_MonotonicClockRead);

void runTracedTarget(benchmark::State& run, bool timed) {
    BenchCard card;
    tracedcall::Records records;
    records.call.target = StandInCall::target;
    SummaryTiming timing(timed);
    tracedcall::onWorkerThread([&] {
        const TraceWord path = reinterpret_cast<TraceWord>(tracedcall::staticPath);
        int64_t calls = 0;
        for (auto _ : run) {
            benchmark::DoNotOptimize(traceSyscall(path, 1, 0x1FF, 0, 0, 0, 0, 0, &records.call, 0, 0, 0));
            if (++calls % callsPerFile == 0) {
                run.PauseTiming();
                sceIoRemove(TRACE_LOG_FILE_NAME);
                run.ResumeTiming();
            }
        }
    });
}

void BM_TracedCallUntimedTarget(benchmark::State& run) {
    runTracedTarget(run, false);
}
BENCHMARK(BM_TracedCallUntimedTarget)->UseRealTime();

void BM_TracedCallTimedForSummary(benchmark::State& run) {
    runTracedTarget(run, true);
}
BENCHMARK(BM_TracedCallTimedForSummary)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    bool filtered = false;
    int kept = 1;
    for (int index = 1; index < argc; ++index) {
        if (std::string(argv[index]) == "--syscall-filter") {
            filtered = true;
        } else {
            argv[kept++] = argv[index];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (filtered) {
        std::string notice;
        std::string error;
        if (!applySyscallFilter(notice, error)) {
            std::fprintf(stderr, "trace_calls_bench: %s\n", error.c_str());
            return 1;
        }
        if (!notice.empty()) {
            std::fprintf(stderr, "trace_calls_bench: %s\n", notice.c_str());
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
