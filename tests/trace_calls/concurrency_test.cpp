// Hooked calls of several threads at once: every line whole, and every stack-usage line
// about the call it names, measured on that call's own stack.
#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/trace_calls/trace_calls_fixture.h"

namespace {

const int threadCount = 8;
const int callsPerThread = 40;

// Uses a0 bytes of stack, touching every one of them.
__attribute__((noinline)) uint64_t depthTarget(TraceWord a0, TraceWord a1, TraceWord, TraceWord, TraceWord, TraceWord,
                                               TraceWord, TraceWord) {
    volatile uint8_t* area = static_cast<volatile uint8_t*>(__builtin_alloca(a0));
    for (uint32_t i = 0; i < a0; ++i) {
        area[i] = static_cast<uint8_t>(i);
    }
    return a1 + area[a0 / 2];
}

// Thread t's calls use depthOf(t) bytes; the depths lie far enough apart that a stack line
// about another thread's call cannot pass for one about this thread's.
uint32_t depthOf(int thread) {
    return 256 + 448 * static_cast<uint32_t>(thread);
}
const uint32_t depthSlack = 400;

struct ThreadWork {
    TracedCall call;
    std::string name;
    std::string path;
};
std::vector<ThreadWork>* work;

int threadEntry(SceSize, void* argument) {
    int thread = *static_cast<int*>(argument);
    ThreadWork& mine = (*work)[thread];
    for (int i = 0; i < callsPerThread; ++i) {
        TraceWord path = reinterpret_cast<TraceWord>(mine.path.c_str());
        traceSyscall(depthOf(thread), path, static_cast<uint32_t>(i), 0, 0, 0, 0, 0, &mine.call, 0, 0, 0);
    }
    return 0;
}

using CallConcurrencyTest = TraceCallsTest;

TEST_F(CallConcurrencyTest, overlappingCallsLogWholeLinesAndMeasureTheirOwnStacks) {
    state.bufferSize = 1024 * 1024;
    std::vector<ThreadWork> threads(threadCount);
    work = &threads;
    for (int t = 0; t < threadCount; ++t) {
        threads[t].name = "call" + std::to_string(t);
        threads[t].path = "path" + std::to_string(t);
        TracedCall& call = threads[t].call;
        call.target = depthTarget;
        call.name = threads[t].name.c_str();
        call.argCount = 3;
        call.argTypes = 0x020;
        call.flags = logBefore | logAfter | measureStack;
        call.state = &state;
    }
    // A first call may bind the sanitizer's helpers lazily, deep in the dynamic linker: the
    // measured calls should not be the first.
    depthTarget(64, 0, 0, 0, 0, 0, 0, 0);
    for (int t = 0; t < threadCount; ++t) {
        std::string threadName = "thread" + std::to_string(t);
        SceUID thread = sceKernelCreateThread(threadName.c_str(), threadEntry, 0x20, 0x10000, PSP_THREAD_ATTR_USER, nullptr);
        ASSERT_GE(thread, 0);
        ASSERT_EQ(sceKernelStartThread(thread, sizeof t, &t), 0);
    }
    ASSERT_TRUE(hostWaitThreadsIdle(120000));

    static const std::regex callLine(
        "^\\d\\d:\\d\\d\\.\\d\\d\\d thread(\\d) - (IN |OUT) call(\\d) 0x[0-9A-F]+, 0x[0-9A-F]{8,}\\('path(\\d)'\\), "
        "0x([0-9A-F]+)( = 0x[0-9A-F]+)?$");
    static const std::regex stackLine("^Stack usage call(\\d): 0x([0-9A-F]+)$");
    std::map<std::string, int> counts;
    std::istringstream text(loggedText());
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (std::regex_match(line, match, callLine)) {
            std::string thread = match[1];
            EXPECT_EQ(match[3], thread) << line;
            EXPECT_EQ(match[4], thread) << line;
            EXPECT_EQ(match[6].matched, match[2] == "OUT") << line;
            ++counts[match[2].str() + thread];
        } else if (std::regex_match(line, match, stackLine)) {
            int thread = std::stoi(match[1]);
            uint32_t usage = static_cast<uint32_t>(std::stoul(match[2].str(), nullptr, 16));
            EXPECT_GE(usage, depthOf(thread) - probeTopGap) << line;
            EXPECT_LE(usage, depthOf(thread) + depthSlack) << line;
            ++counts["stack" + match[1].str()];
        } else {
            ADD_FAILURE() << "not a whole line: " << line;
        }
    }
    for (int t = 0; t < threadCount; ++t) {
        for (const char* kind : {"IN ", "OUT", "stack"}) {
            EXPECT_EQ(counts[kind + std::to_string(t)], callsPerThread) << kind << t;
        }
    }
}

// The plug-in keeps thread names in a table indexed by the thread id's low bits. Two threads
// whose ids are 64 apart share a slot: while they call at once, each takes the slot from the
// other again and again, and every line must still carry the name of the thread that wrote it.
const int sharedSlotCalls = 300;

// A thread's calls pass first + i, so that a line tells which thread made it.
struct SharedSlotWork {
    TracedCall* call;
    uint32_t first;
};

int sharedSlotEntry(SceSize, void* argument) {
    const SharedSlotWork* work = *static_cast<SharedSlotWork* const*>(argument);
    for (int i = 0; i < sharedSlotCalls; ++i) {
        traceSyscall(work->first + static_cast<uint32_t>(i), 0, 0, 0, 0, 0, 0, 0, work->call, 0, 0, 0);
    }
    return 0;
}

uint64_t firstArgument(TraceWord a0, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord) {
    return a0;
}

TEST_F(CallConcurrencyTest, threadsWhoseIdsShareANameSlotEachShowTheirOwnName) {
    state.bufferSize = 1024 * 1024;
    call.target = firstArgument;
    call.name = "sceIoSync";
    call.argCount = 1;
    call.flags = logAfter;
    SharedSlotWork alphaWork{&call, 0x1000};
    SharedSlotWork betaWork{&call, 0x2000};
    SharedSlotWork* alphaArgument = &alphaWork;
    SharedSlotWork* betaArgument = &betaWork;
    SceUID first = sceKernelCreateThread("alpha", sharedSlotEntry, 0x20, 0x10000, PSP_THREAD_ATTR_USER, nullptr);
    ASSERT_GT(first, 0);
    // Every kernel object takes the next id: callbacks move the count on to 64 past the first.
    SceUID next = first;
    while (next < first + 63) {
        next = sceKernelCreateCallback("spacer", [](int, int, void*) { return 0; }, nullptr);
        ASSERT_GT(next, 0);
    }
    SceUID second = sceKernelCreateThread("beta-with-a-longer-name", sharedSlotEntry, 0x20, 0x10000,
                                          PSP_THREAD_ATTR_USER, nullptr);
    ASSERT_EQ(second, first + 64);
    ASSERT_EQ(sceKernelStartThread(first, sizeof alphaArgument, &alphaArgument), 0);
    ASSERT_EQ(sceKernelStartThread(second, sizeof betaArgument, &betaArgument), 0);
    ASSERT_TRUE(hostWaitThreadsIdle(120000));

    static const std::regex callLine(
        "^\\d\\d:\\d\\d\\.\\d\\d\\d (alpha|beta-with-a-longer-name) - sceIoSync 0x([12])[0-9A-F]{3} = 0x\\2[0-9A-F]{3}$");
    std::map<std::string, int> counts;
    std::istringstream text(loggedText());
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (std::regex_match(line, match, callLine)) {
            EXPECT_EQ(match[1] == "alpha", match[2] == "1") << "another thread's name: " << line;
            ++counts[match[1].str()];
        } else {
            ADD_FAILURE() << "not a line of either thread: " << line;
        }
    }
    EXPECT_EQ(counts["alpha"], sharedSlotCalls);
    EXPECT_EQ(counts["beta-with-a-longer-name"], sharedSlotCalls);
}

uint64_t writtenSize(TraceWord, TraceWord, TraceWord a2, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord) {
    return a2;
}

// Every line is written directly, so the log is opened and closed for each line while the
// other threads' hooked writes are checked against its descriptor: none of them is taken
// for a write to the log.
TEST_F(CallConcurrencyTest, writesToOtherFilesAreLoggedWhileOtherThreadsOpenAndCloseTheLog) {
    const int writesPerThread = 150;
    state.bufferSize = 1024 * 1024;
    state.bufferFirst = 0;
    state.keepLogOpen = 0;
    std::vector<TracedCall> calls(threadCount);
    for (TracedCall& call : calls) {
        call.target = writtenSize;
        call.nid = 0x42EC03AC;  // sceIoWrite: checked against the log's descriptor
        call.name = "sceIoWrite";
        call.argCount = 3;
        call.flags = logAfter;
        call.state = &state;
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            // Descriptors from 100 on: the host layer's table has 64, so the log never has one.
            for (int i = 0; i < writesPerThread; ++i) {
                traceSyscall(100 + t, 0, static_cast<TraceWord>(i), 0, 0, 0, 0, 0, &calls[t], 0, 0, 0);
            }
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }

    static const std::regex writeCallLine(
        "^00:03\\.517  - sceIoWrite 0x([0-9A-F]+), 0x0, 0x([0-9A-F]+) = 0x([0-9A-F]+)$");
    std::map<std::pair<int, int>, int> counts;
    std::istringstream text(loggedText());
    for (std::string line; std::getline(text, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, writeCallLine)) {
            ADD_FAILURE() << "not a whole write line: " << line;
            continue;
        }
        EXPECT_EQ(match[2], match[3]) << line;
        ++counts[{std::stoi(match[1], nullptr, 16), std::stoi(match[2], nullptr, 16)}];
    }
    for (int t = 0; t < threadCount; ++t) {
        for (int i = 0; i < writesPerThread; ++i) {
            EXPECT_EQ((counts[{100 + t, i}]), 1) << "descriptor " << 100 + t << ", write " << i;
        }
    }
}

}  // namespace
