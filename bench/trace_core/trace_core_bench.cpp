// logWrite of a typical 60-byte call line, buffered (bufferFirst, 64 KiB buffer, the flushes
// of a full buffer included) and direct (open, write, close around every line), and beside
// them the bare sceIoOpen + sceIoWrite + sceIoClose of the same line in the same run.
//
//   trace_core_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "trace/log_writer.h"
#include "bench/bench_card.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

namespace {

const char callLine[] = "00:03.517 worker - IN  sceIoOpen 0x08A1C2D0('ms0:/abc.bin')\n";
constexpr int32_t callLineBytes = sizeof callLine - 1;
static_assert(callLineBytes == 60, "a typical call line");

// Lines between removals of the log, so that the files stay small.
constexpr int64_t linesPerFile = 200000;

void removeFileNowAndThen(benchmark::State& run, int64_t& lines, const char* path) {
    if (++lines % linesPerFile == 0) {
        run.PauseTiming();
        sceIoRemove(path);
        run.ResumeTiming();
    }
}

void runLogWrite(benchmark::State& run, int32_t bufferFirst) {
    BenchCard card;
    TraceState state{};
    state.logFd = -1;
    state.bufferSize = 64 * 1024;
    state.bufferFirst = bufferFirst;
    resetTraceModule();
    currentState = &state;
    int64_t lines = 0;
    for (auto _ : run) {
        logWrite(callLine, callLineBytes);
        removeFileNowAndThen(run, lines, traceSettings.logFileName);
    }
    run.SetItemsProcessed(run.iterations());
    resetTraceModule();
}

void logWriteBuffered(benchmark::State& run) {
    runLogWrite(run, 1);
}

void logWriteDirect(benchmark::State& run) {
    runLogWrite(run, 0);
}

void bareOpenWriteClose(benchmark::State& run) {
    BenchCard card;
    const char* path = "ms0:/bare.txt";
    int64_t lines = 0;
    for (auto _ : run) {
        SceUID descriptor = sceIoOpen(path, PSP_O_WRONLY | PSP_O_APPEND | PSP_O_CREAT, 0777);
        benchmark::DoNotOptimize(sceIoWrite(descriptor, callLine, callLineBytes));
        sceIoClose(descriptor);
        removeFileNowAndThen(run, lines, path);
    }
    run.SetItemsProcessed(run.iterations());
}

}  // namespace

BENCHMARK(logWriteBuffered);
BENCHMARK(logWriteDirect);
BENCHMARK(bareOpenWriteClose);

BENCHMARK_MAIN();
