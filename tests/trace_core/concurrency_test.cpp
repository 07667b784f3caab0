// Hooked calls of several threads overlapping in the log writer: every line whole, none lost
// while the buffer has room, each thread's lines in the order it wrote them.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/trace_core/pending_events.h"
#include "tests/trace_core/trace_core_fixture.h"
#include "trace/event_dump.h"
#include "trace/log_writer.h"

namespace {

constexpr int32_t threadCount = 8;

// Line n of thread t: its numbers, then a body that depends on both, so a torn or mixed line
// shows.
std::string lineOf(int32_t thread, int32_t number) {
    char head[32];
    std::snprintf(head, sizeof head, "T%d L%05d ", thread, number);
    return head + std::string(5 + (thread * 7 + number) % 40, static_cast<char>('a' + thread)) + "\n";
}

struct LogCheck {
    int32_t whole = 0;
    int32_t cut = 0;      // lines ended by the truncation mark
    int32_t foreign = 0;  // anything else
    int32_t repeated = 0;
    int32_t outOfOrder = 0;
    std::map<int32_t, std::set<int32_t>> seen;
};

// Sorts every line of the log into whole, cut by the mark, or foreign, and checks that no
// thread's lines repeat or change their order. Lines in skipLines are left out. A mark may
// cover all but the first few bytes of a line's head; such a line counts as cut but cannot
// be told apart from others.
LogCheck checkLog(const std::string& log, const std::set<std::string>& skipLines = {}) {
    static const std::regex headStart("^(T([0-7]( (L[0-9]{0,5})?)?)?)?$");
    constexpr size_t headLength = 10;  // "T3 L00042 "
    LogCheck check;
    std::map<int32_t, int32_t> lastNumber;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (skipLines.count(line) != 0) {
            continue;
        }
        const bool marked = line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0;
        const std::string text = marked ? line.substr(0, line.size() - 3) : line + "\n";
        if (marked && text.size() < headLength) {
            if (std::regex_match(text, headStart)) {
                check.cut++;
            } else {
                check.foreign++;
            }
            continue;
        }
        int32_t thread = -1;
        int32_t number = -1;
        if (std::sscanf(text.c_str(), "T%d L%d ", &thread, &number) != 2 || thread < 0 || thread >= threadCount) {
            check.foreign++;
            continue;
        }
        const std::string expected = lineOf(thread, number);
        if (!marked && text == expected) {
            check.whole++;
        } else if (marked && expected.compare(0, text.size(), text) == 0) {
            check.cut++;
        } else {
            check.foreign++;
            continue;
        }
        if (!check.seen[thread].insert(number).second) {
            check.repeated++;
        }
        if (lastNumber.count(thread) != 0 && lastNumber[thread] >= number) {
            check.outOfOrder++;
        }
        lastNumber[thread] = number;
    }
    return check;
}

void runThreads(const std::function<void(int32_t thread)>& body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int32_t thread = 0; thread < threadCount; thread++) {
        threads.emplace_back([&, thread] {
            while (!go.load()) {
            }
            body(thread);
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

using ConcurrencyTest = TraceCoreTest;

TEST_F(ConcurrencyTest, bufferedLinesOfEightThreadsWithFlushesBetweenAllArrive) {
    constexpr int32_t linesPerThread = 2000;
    state.bufferFirst = 1;
    state.keepLogOpen = 1;
    state.bufferSize = 1 << 20;  // room for every line: none may be lost
    openLog();
    runThreads([](int32_t thread) {
        for (int32_t number = 0; number < linesPerThread; number++) {
            write(lineOf(thread, number));
            if (number % 97 == thread) {
                flushLog();
            }
        }
    });
    flushLog();
    closeLog();
    const LogCheck check = checkLog(logText());
    EXPECT_EQ(check.whole, threadCount * linesPerThread);
    EXPECT_EQ(check.cut, 0);
    EXPECT_EQ(check.foreign, 0);
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(check.outOfOrder, 0);
    EXPECT_EQ(state.bufferUsed, 0);
    EXPECT_EQ(state.writeDepth, 0);
}

TEST_F(ConcurrencyTest, directLinesOfEightThreadsAllArriveInOrder) {
    constexpr int32_t linesPerThread = 2000;
    state.bufferSize = 1 << 20;  // what waits behind a direct write always fits
    runThreads([](int32_t thread) {
        for (int32_t number = 0; number < linesPerThread; number++) {
            write(lineOf(thread, number));
        }
    });
    write("last\n");  // drains whatever the last direct write left behind
    const std::string log = logText();
    const LogCheck check = checkLog(log, {"last"});
    EXPECT_EQ(check.whole, threadCount * linesPerThread);
    EXPECT_EQ(check.foreign, 0);
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(check.outOfOrder, 0);
    EXPECT_EQ(log.substr(log.size() - 5), "last\n");
    EXPECT_EQ(state.bufferUsed, 0);
    EXPECT_EQ(state.writeDepth, 0);
    EXPECT_EQ(state.logFd, -1);
}

// A buffer far too small: text is lost, but what reaches the log is whole lines and lines cut
// by the mark, never a mix of two lines, and nothing past the buffer is touched.
TEST_F(ConcurrencyTest, overflowingBufferOnlyCutsLinesWithTheMark) {
    constexpr int32_t linesPerThread = 1000;
    constexpr int32_t bufferBytes = 256;
    std::vector<char> memory(bufferBytes + 64, 'X');
    state.buffer = memory.data();
    state.bufferSize = bufferBytes;
    state.bufferFirst = 1;
    state.keepLogOpen = 1;
    openLog();
    runThreads([](int32_t thread) {
        for (int32_t number = 0; number < linesPerThread; number++) {
            write(lineOf(thread, number));
            if (number % 5 == 0) {
                flushLog();
            }
        }
    });
    flushLog();
    closeLog();
    const LogCheck check = checkLog(logText());
    EXPECT_GT(check.whole, 0);
    EXPECT_EQ(check.foreign, 0);
    EXPECT_EQ(check.repeated, 0);
    EXPECT_EQ(check.outOfOrder, 0);
    EXPECT_EQ(std::string(memory.begin() + bufferBytes, memory.end()), std::string(64, 'X'));
    EXPECT_EQ(state.writeDepth, 0);
}

// The installer appends events (advancing eventWrite by compare-and-swap) while eight threads
// write directly and so dump at every flush: each event reaches the log exactly once.
TEST_F(ConcurrencyTest, eventsAppendedDuringConcurrentDumpsAreWrittenOnce) {
    constexpr int32_t eventCount = 3000;
    constexpr int32_t linesPerThread = 200;
    // The writers stop here even while the installer still appends (it can be starved under
    // emulation), so that their lines and all events fit the buffer: a full buffer drops text.
    constexpr int32_t maximumLinesPerThread = 1500;
    alignas(PSP_WORD_BYTES) static uint8_t area[8192];
    state.eventStart = area;
    state.eventWrite = area;
    state.eventLimit = area + sizeof area;
    state.bufferSize = 1 << 20;
    EventDescriptor descriptor{};
    descriptor.libraryName = "Ev";
    descriptor.functionName = "call";
    descriptor.registerMask = 1u << 4;
    std::atomic<bool> logging{true};
    std::thread installer([&] {
        for (int32_t event = 0; event < eventCount; event++) {
            std::vector<uint8_t> entry;
            appendPendingEvent(entry, &descriptor, 0, {static_cast<uint32_t>(event)});
            for (;;) {
                uint8_t* at = __atomic_load_n(&state.eventWrite, __ATOMIC_ACQUIRE);
                if (at + entry.size() > state.eventLimit) {
                    std::this_thread::yield();
                    continue;
                }
                std::memcpy(at, entry.data(), entry.size());
                if (__atomic_compare_exchange_n(&state.eventWrite, &at, at + entry.size(), false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE)) {
                    break;
                }
            }
        }
        logging.store(false);
    });
    runThreads([&](int32_t thread) {
        int32_t number = 0;
        while (number < linesPerThread || (logging.load() && number < maximumLinesPerThread)) {
            write(lineOf(thread, number++));
        }
    });
    // Direct writes dump the area, so the installer finds room for the events still to come.
    while (logging.load()) {
        write("waiting\n");
    }
    installer.join();
    write("last\n");
    std::multiset<uint32_t> events;
    std::istringstream lines(logText());
    std::string line;
    int32_t other = 0;
    while (std::getline(lines, line)) {
        uint32_t value = 0;
        if (std::sscanf(line.c_str(), "00:00.000 Ev.call: $a0=0x%8X", &value) == 1) {
            events.insert(value);
        } else {
            other++;
        }
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(eventCount));
    EXPECT_EQ(std::set<uint32_t>(events.begin(), events.end()).size(), static_cast<size_t>(eventCount));
    EXPECT_GE(other, threadCount * linesPerThread + 1);
    EXPECT_EQ(state.eventWrite, state.eventStart);
}

}  // namespace
