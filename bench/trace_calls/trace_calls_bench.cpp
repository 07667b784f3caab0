// The cost of tracing one hooked call: traceSyscall with logBefore and logAfter and three
// decoded arguments (codes 2, 0, 0, as sceIoOpen has them), buffered (bufferFirst, 64 KiB
// log buffer, the flushes of a full buffer included), beside the same call made directly.
// The path lies on the caller's stack or in static data, where the readability check needs no
// system call, or on the heap, where it asks the kernel. The check's own cost follows.
//
// The calls run on a thread the host layer created, as a traced program's would, so the call
// lines carry a real thread name.
//
//   trace_calls_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/host/host_control.h"
#include "platform/host/memcheck_control.h"
#include "platform/pspiofilemgr.h"
#include "platform/pspmemcheck.h"
#include "platform/pspthreadman.h"
#include "bench/bench_card.h"
#include "trace/trace_records.h"

namespace {

// Lines between removals of the log, so that the files stay small.
constexpr int64_t callsPerFile = 100000;

const char staticPath[] = "ms0:/data/level01.bin";

// Stands in for the hooked call: cheap, so that what is measured is the tracing around it.
__attribute__((noinline)) uint64_t hookedOpen(TraceWord path, TraceWord flags, TraceWord mode, TraceWord, TraceWord,
                                              TraceWord, TraceWord, TraceWord) {
    benchmark::ClobberMemory();
    return (path & 0xFF) + flags + mode;
}
TraceTarget volatile hookedTarget = hookedOpen;

// Runs body on a thread created through the host layer, named "worker", and waits for it.
void onPspThread(const std::function<void()>& body) {
    static const std::function<void()>* pending;
    pending = &body;
    SceUID thread = sceKernelCreateThread(
        "worker", [](SceSize, void*) -> int {
            (*pending)();
            return 0;
        },
        0x20, 0x40000, PSP_THREAD_ATTR_USER, nullptr);
    sceKernelStartThread(thread, 0, nullptr);
    hostWaitThreadsIdle(600000);
}

enum class PathPlace { stack, staticData, heap };

void runCalls(benchmark::State& run, bool traced, PathPlace place) {
    BenchCard card;
    TraceState state{};
    state.logFd = -1;
    state.bufferSize = 64 * 1024;
    state.bufferFirst = 1;
    state.startTime = sceKernelGetSystemTimeLow();
    currentState = &state;
    poolPosition = 0;
    poolFree = 0;
    TracedCall call{};
    call.target = hookedOpen;
    call.nid = 0x109F50BC;
    call.argCount = 3;
    call.argTypes = 0x002;
    call.flags = logBefore | logAfter;
    call.name = "sceIoOpen";
    call.state = &state;

    onPspThread([&] {
        char stackPath[sizeof staticPath];
        std::memcpy(stackPath, staticPath, sizeof staticPath);
        std::string heapPath(staticPath);
        const char* text = place == PathPlace::stack ? stackPath : place == PathPlace::staticData ? staticPath : heapPath.c_str();
        TraceWord path = reinterpret_cast<TraceWord>(text);
        int64_t calls = 0;
        for (auto _ : run) {
            uint64_t result = traced ? traceSyscall(path, 1, 0x1FF, 0, 0, 0, 0, 0, &call, 0, 0, 0)
                                     : hookedTarget(path, 1, 0x1FF, 0, 0, 0, 0, 0);
            benchmark::DoNotOptimize(result);
            if (++calls % callsPerFile == 0) {
                run.PauseTiming();
                sceIoRemove("ms0:/log.txt");
                run.ResumeTiming();
            }
        }
    });
    currentState = nullptr;
}

void BM_DirectCall(benchmark::State& run) {
    runCalls(run, false, PathPlace::stack);
}
BENCHMARK(BM_DirectCall)->UseRealTime();

void BM_TracedCallPathOnStack(benchmark::State& run) {
    runCalls(run, true, PathPlace::stack);
}
BENCHMARK(BM_TracedCallPathOnStack)->UseRealTime();

void BM_TracedCallPathInStaticData(benchmark::State& run) {
    runCalls(run, true, PathPlace::staticData);
}
BENCHMARK(BM_TracedCallPathInStaticData)->UseRealTime();

void BM_TracedCallPathOnHeap(benchmark::State& run) {
    runCalls(run, true, PathPlace::heap);
}
BENCHMARK(BM_TracedCallPathOnHeap)->UseRealTime();

void runReadableCheck(benchmark::State& run, const void* address, HostMemcheckMethod method) {
    HostMemcheckMethod saved = hostMemcheckMethod();
    hostMemcheckSetMethod(method);
    for (auto _ : run) {
        benchmark::DoNotOptimize(pspReadableBytes(address, 22));
    }
    run.SetLabel(hostMemcheckMethod() == HostMemcheckMethod::processVmReadv ? "process_vm_readv" : "pipe write");
    hostMemcheckSetMethod(saved);
}

void BM_ReadableCheckOnStack(benchmark::State& run) {
    char onStack[32] = "ms0:/data/level01.bin";
    runReadableCheck(run, onStack, HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_ReadableCheckOnStack);

void BM_ReadableCheckStaticData(benchmark::State& run) {
    runReadableCheck(run, staticPath, HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_ReadableCheckStaticData);

void BM_ReadableCheckProcessVmReadv(benchmark::State& run) {
    std::string onHeap(staticPath);
    runReadableCheck(run, onHeap.c_str(), HostMemcheckMethod::processVmReadv);
}
BENCHMARK(BM_ReadableCheckProcessVmReadv);

void BM_ReadableCheckPipeWrite(benchmark::State& run) {
    std::string onHeap(staticPath);
    runReadableCheck(run, onHeap.c_str(), HostMemcheckMethod::pipeWrite);
}
BENCHMARK(BM_ReadableCheckPipeWrite);

}  // namespace

BENCHMARK_MAIN();
