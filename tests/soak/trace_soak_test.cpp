// The trace plug-in under load: eight threads make hooked calls through traceSyscall at the
// same time, each call logged with a line after it.
//
//   PSP_SOAK_CALLS  hooked calls per thread (default 100000, at most 2000000;
//                   docs/reliability.md has a run of 1000000)
//   PSP_SOAK_SEED   seed of the random faults (default 1)
//
// With a buffer big enough and no faults, the log holds exactly one whole line per call.
// While log writes and pool allocations fail at random, lines may be lost but never torn:
// every line in the log is a whole call line, or one cut by the buffer's truncation mark.
// In both, every call gets its own result back unchanged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "tests/soak/soak_environment.h"
#include "tests/support/temporary_card.h"
#include "trace/log_writer.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

namespace {

constexpr int threadCount = 8;

// Calls per thread: the log of the run without faults must fit in one buffer (below).
constexpr uint32_t maximumCallsPerThread = 2000000;

// The hooked function: its result depends on both words, so a mixed-up call shows.
uint64_t resultOf(uint32_t thread, uint32_t number) {
    return (static_cast<uint64_t>(thread + 1) << 40) ^ (static_cast<uint64_t>(number) * 2654435761u);
}

uint64_t hookedFunction(TraceWord a0, TraceWord a1, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord) {
    return resultOf(a0, a1);
}

const char* const callNames[threadCount] = {"soakCall0", "soakCall1", "soakCall2", "soakCall3",
                                            "soakCall4", "soakCall5", "soakCall6", "soakCall7"};

class TraceSoak : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        ASSERT_TRUE(card.make("trace-soak"));
        cardRoot = card.folder();
        resetTraceModule();
        state = TraceState{};
        state.logFd = -1;
        for (int thread = 0; thread < threadCount; thread++) {
            TracedCall& call = calls[thread];
            call = TracedCall{};
            call.target = hookedFunction;
            call.nid = 0x12345678;
            call.argCount = 2;
            call.argTypes = 0;
            call.flags = logAfter;
            call.name = callNames[thread];
            call.state = &state;
        }
    }

    void TearDown() override {
        card.remove();
    }

    // Runs the calls on eight threads; false if any call's result came back changed. Sets
    // callSeconds to the time the calls took.
    bool runCalls(uint32_t callsPerThread) {
        const auto started = std::chrono::steady_clock::now();
        std::atomic<int> changed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (uint32_t thread = 0; thread < threadCount; thread++) {
            threads.emplace_back([&, thread] {
                while (!go.load()) {
                }
                for (uint32_t number = 0; number < callsPerThread; number++) {
                    uint64_t result = traceSyscall(thread, number, 0, 0, 0, 0, 0, 0, &calls[thread], 0, 0, 0);
                    if (result != resultOf(thread, number)) {
                        changed++;
                    }
                }
            });
        }
        go.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        callSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return changed.load() == 0;
    }

    // The whole log, read in one piece (the big runs' logs are hundreds of megabytes).
    std::string logText() const {
        std::string text;
        FILE* file = std::fopen((cardRoot + "/log.txt").c_str(), "rb");
        if (file == nullptr) {
            return text;
        }
        struct stat status;
        if (fstat(fileno(file), &status) == 0) {
            text.resize(static_cast<size_t>(status.st_size));
            text.resize(std::fread(&text[0], 1, text.size(), file));
        }
        std::fclose(file);
        return text;
    }

    TemporaryCard card;
    std::string cardRoot;
    TraceState state;
    TracedCall calls[threadCount];
    double callSeconds = 0;
};

// What the log says of its lines.
struct LogCheck {
    int64_t whole = 0;
    int64_t cut = 0;
    int64_t torn = 0;
    int64_t repeated = 0;
    std::string firstTorn;
};

// A call line: time stamp, the (empty) thread name, the call's name, its two words and the
// low word of its result, which must be the one the call gave. Parsed without allocating, so
// that checking a long log does not churn the heap (a 32-bit process, as under qemu-mipsel,
// runs out of address space when the heap keeps growing).
bool isWholeCallLine(const char* line, uint32_t& thread, uint32_t& number) {
    unsigned minutes, seconds, milliseconds, nameThread, words[2], result;
    int end = -1;
    if (std::sscanf(line, "%2u:%2u.%3u  - soakCall%1u 0x%X, 0x%X = 0x%X%n", &minutes, &seconds, &milliseconds,
                    &nameThread, &words[0], &words[1], &result, &end) != 7 ||
        line[end] != 0 || std::strncmp(line + 2, ":", 1) != 0 || std::strncmp(line + 9, "  - ", 4) != 0) {
        return false;
    }
    thread = words[0];
    number = words[1];
    return nameThread == thread && result == static_cast<uint32_t>(resultOf(thread, number));
}

LogCheck checkLog(const std::string& log) {
    LogCheck check;
    std::vector<std::vector<bool>> seen(threadCount);
    size_t start = 0;
    std::string line;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        line.assign(log, start, end - start);
        start = end + 1;
        uint32_t thread = 0;
        uint32_t number = 0;
        if (isWholeCallLine(line.c_str(), thread, number) && thread < threadCount) {
            check.whole++;
            if (seen[thread].size() <= number) {
                seen[thread].resize(number + 1);
            }
            if (seen[thread][number]) {
                check.repeated++;
            }
            seen[thread][number] = true;
            continue;
        }
        if (line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0 &&
            line.find_first_not_of("0123456789:. -soakCallxABCDEF,=") == std::string::npos) {
            check.cut++;
            continue;
        }
        if (check.torn++ == 0) {
            check.firstTorn = line;
        }
    }
    return check;
}

void report(const char* what, uint32_t callsPerThread, double seconds, const LogCheck& check) {
    std::fprintf(stderr, "trace soak, %s: %d threads x %u calls in %.1f s; %lld whole lines, %lld cut\n", what,
                 threadCount, callsPerThread, seconds, static_cast<long long>(check.whole),
                 static_cast<long long>(check.cut));
}

TEST_F(TraceSoak, withRoomAndNoFaultsEveryCallHasOneWholeLine) {
    uint32_t callsPerThread = 0;
    ASSERT_TRUE(environmentNumber("PSP_SOAK_CALLS", 100000, 1, maximumCallsPerThread, callsPerThread));
    state.keepLogOpen = 1;
    state.logFd = sceIoOpen(TRACE_LOG_FILE_NAME, traceLogOpenFlags, traceLogOpenMode);
    ASSERT_GE(state.logFd, 0);
    // Room for every line of every call, so that nothing is dropped however long one thread
    // holds the writer's role while the others append (a loaded machine can stall it for
    // long). An installer's own buffer: user memory could not hold one this large.
    const uint64_t lineBytes = 64;
    const uint64_t bufferBytes = uint64_t{threadCount} * callsPerThread * lineBytes;
    ASSERT_LE(bufferBytes, uint64_t{INT32_MAX});
    std::vector<char> buffer(bufferBytes);
    state.buffer = buffer.data();
    state.bufferSize = static_cast<int32_t>(bufferBytes);

    EXPECT_TRUE(runCalls(callsPerThread));
    currentState = &state;
    flushLog();
    closeLog();

    const LogCheck check = checkLog(logText());
    report("room and no faults", callsPerThread, callSeconds, check);
    EXPECT_EQ(check.whole, int64_t(threadCount) * callsPerThread);
    EXPECT_EQ(check.cut, 0);
    EXPECT_EQ(check.torn, 0) << check.firstTorn;
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(state.writeDepth, 0);
}

TEST_F(TraceSoak, failingWritesAndAllocationsLoseLinesButNeverTearThem) {
    uint32_t callsPerThread = 0;
    uint32_t seed = 0;
    ASSERT_TRUE(environmentNumber("PSP_SOAK_CALLS", 100000, 1, maximumCallsPerThread, callsPerThread));
    ASSERT_TRUE(environmentNumber("PSP_SOAK_SEED", 1, 0, UINT32_MAX - 1, seed));
    SCOPED_TRACE("PSP_SOAK_SEED=" + std::to_string(seed));
    state.bufferSize = 64 << 10;
    for (TracedCall& call : calls) {
        call.flags = logAfter | autoFlush;
    }
    hostSetRandomFaults(HostFault::write, 0.3, seed);
    hostSetRandomFaults(HostFault::partitionAlloc, 0.5, seed + 1);

    EXPECT_TRUE(runCalls(callsPerThread));
    hostClearFaults(HostFault::write);
    hostClearFaults(HostFault::partitionAlloc);
    // The last direct write takes what waits in the buffer along.
    currentState = &state;
    logString("end\n");

    EXPECT_GT(hostFaultsHit(HostFault::write), 0);
    std::string log = logText();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.substr(log.size() - 4), "end\n");
    log.resize(log.size() - 4);
    const LogCheck check = checkLog(log);
    report("failing writes and allocations", callsPerThread, callSeconds, check);
    EXPECT_GT(check.whole, 0);
    EXPECT_LE(check.whole, int64_t(threadCount) * callsPerThread);
    EXPECT_EQ(check.torn, 0) << check.firstTorn;
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(state.writeDepth, 0);
}

}  // namespace
