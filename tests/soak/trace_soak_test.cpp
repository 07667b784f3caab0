// The trace plug-in under load: eight threads make hooked calls through traceSyscall at the
// same time, each call logged with a line after it.
//
//   PSP_SOAK_CALLS  hooked calls per thread (default 100000)
//   PSP_SOAK_SEED   seed of the random faults (default 1)
//
// With a buffer big enough and no faults, the log holds exactly one whole line per call.
// While log writes and pool allocations fail at random, lines may be lost but never torn:
// every line in the log is a whole call line, or one cut by the buffer's truncation mark.
// In both, every call gets its own result back unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "trace/log_writer.h"
#include "trace/trace_records.h"

namespace {

constexpr int threadCount = 8;

uint32_t environmentNumber(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != 0 ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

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
        char pattern[] = "/tmp/trace-soak-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        cardRoot = pattern;
        ASSERT_TRUE(hostSetCardRoot(cardRoot));
        currentState = nullptr;
        poolPosition = 0;
        poolFree = 0;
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
        std::remove((cardRoot + "/log.txt").c_str());
        std::remove(cardRoot.c_str());
    }

    // Runs the calls on eight threads; false if any call's result came back changed.
    bool runCalls(uint32_t callsPerThread) {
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
        return changed.load() == 0;
    }

    std::string logText() const {
        std::ifstream file(cardRoot + "/log.txt", std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string cardRoot;
    TraceState state;
    TracedCall calls[threadCount];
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
// that checking a long log does not churn the heap (the sanitizer's allocator under qemu-i386
// runs out of address space when it keeps growing).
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

TEST_F(TraceSoak, withRoomAndNoFaultsEveryCallHasOneWholeLine) {
    const uint32_t callsPerThread = environmentNumber("PSP_SOAK_CALLS", 100000);
    state.keepLogOpen = 1;
    state.logFd = sceIoOpen("ms0:/log.txt", 0x0302, 0777);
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
    EXPECT_EQ(check.whole, int64_t(threadCount) * callsPerThread);
    EXPECT_EQ(check.cut, 0);
    EXPECT_EQ(check.torn, 0) << check.firstTorn;
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(state.writeDepth, 0);
}

TEST_F(TraceSoak, failingWritesAndAllocationsLoseLinesButNeverTearThem) {
    const uint32_t callsPerThread = environmentNumber("PSP_SOAK_CALLS", 100000);
    const uint32_t seed = environmentNumber("PSP_SOAK_SEED", 1);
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
    EXPECT_GT(check.whole, 0);
    EXPECT_LE(check.whole, int64_t(threadCount) * callsPerThread);
    EXPECT_EQ(check.torn, 0) << check.firstTorn;
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(state.writeDepth, 0);
}

}  // namespace
