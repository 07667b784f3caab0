// The pending-event dump: event lines, data dumps, the reset of the area, and re-entry.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/trace_core/pending_events.h"
#include "tests/trace_core/trace_core_fixture.h"
#include "trace/event_dump.h"
#include "trace/log_writer.h"

namespace {

// An event area as the installer fills it: entries back to back, eventWrite behind the last.
class EventDumpTest : public TraceCoreTest {
protected:
    void SetUp() override {
        TraceCoreTest::SetUp();
        std::memset(area, 0, sizeof area);
        state.eventStart = reinterpret_cast<uint8_t*>(area);
        state.eventWrite = state.eventStart;
        state.eventLimit = state.eventStart + sizeof area;
        state.eventAreaSize = sizeof area;
        state.startTime = 1000000;
        state.bufferSize = 4096;
    }

    EventDescriptor describe(const char* library, const char* function, uint32_t registerMask, uint32_t dataSize) {
        EventDescriptor descriptor{};
        descriptor.libraryName = library;
        descriptor.functionName = function;
        descriptor.registerMask = registerMask;
        descriptor.dataSize = dataSize;
        return descriptor;
    }

    // Appends one entry at eventWrite: descriptor, time, registers, data, filler to a word.
    void record(const EventDescriptor* descriptor, uint32_t time, const std::vector<uint32_t>& registers,
                const std::vector<uint8_t>& data = {}) {
        std::vector<uint8_t> entry;
        appendPendingEvent(entry, descriptor, time, registers, data);
        ASSERT_LE(state.eventWrite + entry.size(), state.eventLimit);
        std::memcpy(state.eventWrite, entry.data(), entry.size());
        state.eventWrite += entry.size();
    }

    // Flushes into a log kept open and gives what reached it.
    std::string dumpThroughFlush() {
        state.keepLogOpen = 1;
        openLog();
        flushLog();
        closeLog();
        return logText();
    }

    alignas(PSP_WORD_BYTES) uint8_t area[4096];
};

std::vector<uint8_t> helloData() {
    const uint8_t bytes[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0x0D, 0x0A, 0x00, 1, 2, 3, 4};
    return std::vector<uint8_t>(bytes, bytes + sizeof bytes);
}

TEST_F(EventDumpTest, sampleEventReadsAsTheLogShowsIt) {
    const EventDescriptor descriptor = describe("ExampleLib", "exampleCall", 1u << 4 | 1u << 5 | 1u << 31, 20);
    record(&descriptor, 1000000 + 7250000, {0x00000004, 0x08A20000, 0x08804C3C}, helloData());
    EXPECT_EQ(dumpThroughFlush(),
              "00:07.250 ExampleLib.exampleCall: $a0=0x00000004, $a1=0x08A20000, $ra=0x08804C3C\n"
              "48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0D 0A 00  >Hello, world!...<\n"
              "01 02 03 04\n");
    EXPECT_EQ(state.eventWrite, state.eventStart);
    EXPECT_EQ(state.bufferUsed, 0);
}

TEST_F(EventDumpTest, registersAndDataSizesShapeTheLines) {
    const EventDescriptor noRegisters = describe("Lib", "none", 0, 0);
    const EventDescriptor threeBytes = describe("Lib", "three", 1u << 0, 3);
    const EventDescriptor sixteenBytes = describe("Lib", "sixteen", 0, 16);
    const EventDescriptor seventeenBytes = describe("Lib", "seventeen", 0, 17);
    std::vector<uint8_t> data(20);
    for (size_t index = 0; index < data.size(); index++) {
        data[index] = static_cast<uint8_t>(0x41 + index);
    }
    record(&noRegisters, 1000000, {});
    record(&threeBytes, 1000000, {0xFFFFFFFF}, {0xAA, 0xBB, 0xCC});
    record(&sixteenBytes, 1000000, {}, std::vector<uint8_t>(data.begin(), data.begin() + 16));
    record(&seventeenBytes, 1000000, {}, std::vector<uint8_t>(data.begin(), data.begin() + 17));
    EXPECT_EQ(dumpThroughFlush(),
              "00:00.000 Lib.none: \n"
              "00:00.000 Lib.three: $zr=0xFFFFFFFF\n"
              "AA BB CC 00\n"
              "00:00.000 Lib.sixteen: \n"
              "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50\n"
              "00:00.000 Lib.seventeen: \n"
              "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  >ABCDEFGHIJKLMNOP<\n"
              "51 00 00 00\n");
}

TEST_F(EventDumpTest, withoutTimestampsTheLineBeginsWithTheLibrary) {
    TraceSettings settings = traceSettings;
    settings.logTimestamps = 0;
    const EventDescriptor descriptor = describe("ExampleLib", "exampleCall", 1u << 29, 0);
    record(&descriptor, 1000000 + 7250000, {0x09FFFF00});
    state.writeDepth = 1;  // a direct write is under way: the lines join the buffer
    dumpPendingEventsWith(&settings);
    EXPECT_EQ(bufferText(), "ExampleLib.exampleCall: $sp=0x09FFFF00\n");
    EXPECT_EQ(state.eventWrite, state.eventStart);
}

TEST_F(EventDumpTest, nothingPendingWritesNothing) {
    EXPECT_EQ(dumpThroughFlush(), "");
    EXPECT_EQ(state.eventWrite, state.eventStart);
    state.eventStart = nullptr;
    state.eventWrite = nullptr;
    EXPECT_EQ(dumpThroughFlush(), "");
    EXPECT_EQ(state.eventWrite, nullptr);
}

TEST_F(EventDumpTest, hexDumpOfNoAddressOrNoBytesIsAnEmptyLine) {
    state.writeDepth = 1;
    hexDump(0, 16);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    hexDump(bytes, 0);
    hexDump(bytes, -5);
    EXPECT_EQ(bufferText(), "\n\n\n");
}

// Names or registers beyond the 200-byte line: names are cut at the buffer's end, registers
// end with the last one that fits whole, every register word is still read past, and the
// next entry is found where it lies.
TEST_F(EventDumpTest, overlongEventLinesAreCutAndTheWalkStaysOnTrack) {
    const std::string library(300, 'L');
    const EventDescriptor longNames = describe(library.c_str(), "function", 0xFFFFFFFFu, 2);
    const EventDescriptor manyRegisters = describe("Lib", "many", 0xFFFFFFFFu, 0);
    const EventDescriptor next = describe("Next", "call", 1u << 2, 0);
    std::vector<uint32_t> registers(32);
    for (uint32_t index = 0; index < 32; index++) {
        registers[index] = 0x11111111u * (index % 16);
    }
    record(&longNames, 1000000, registers, {0x7E, 0x20});
    record(&manyRegisters, 1000000, registers);
    record(&next, 1000000 + 61000000, {0xCAFEF00D});
    std::string manyLine = "00:00.000 Lib.many: ";
    const char* names = traceSettings.registerNames;
    for (uint32_t index = 0; manyLine.size() + 16 <= 199 || index == 0; index++) {
        char text[32];
        std::snprintf(text, sizeof text, "%s$%c%c=0x%08X", index == 0 ? "" : ", ", names[2 * index],
                      names[2 * index + 1], registers[index]);
        manyLine += text;
    }
    ASSERT_EQ(manyLine.size(), 194u);  // eleven registers: a twelfth would pass the limit
    EXPECT_EQ(dumpThroughFlush(), "00:00.000 " + library.substr(0, 189) + "\n" +
                                      "7E 20 00 00\n" + manyLine + "\n" +
                                      "01:01.000 Next.call: $v0=0xCAFEF00D\n");
    EXPECT_EQ(state.eventWrite, state.eventStart);
}

// A dump that starts with no direct write under way (writeDepth 0) sends its first line down
// the direct path, whose flush runs a dump again: each event still reaches the log once,
// behind the text that was waiting, and the walk ends with the reset.
TEST_F(EventDumpTest, dumpEnteredAgainThroughItsOwnWriteWritesEachEventOnce) {
    state.bufferFirst = 1;
    logWrite("waiting\n", 8);
    state.bufferFirst = 0;
    const EventDescriptor first = describe("Lib", "first", 0, 0);
    const EventDescriptor second = describe("Lib", "second", 1u << 4, 4);
    record(&first, 1000000, {});
    record(&second, 1000000, {7}, {1, 2, 3, 4});
    dumpPendingEvents();
    EXPECT_EQ(logText(),
              "waiting\n"
              "00:00.000 Lib.first: \n"
              "00:00.000 Lib.second: $a0=0x00000007\n"
              "01 02 03 04\n");
    EXPECT_EQ(state.eventWrite, state.eventStart);
    EXPECT_EQ(state.writeDepth, 0);
    EXPECT_EQ(state.bufferUsed, 0);
}

// An outside flush with the log closed: the events move into the buffer once and reach the
// log with the next direct write, ahead of its text.
TEST_F(EventDumpTest, flushWithTheLogClosedKeepsTheEventsForTheNextWrite) {
    const EventDescriptor descriptor = describe("Lib", "event", 0, 0);
    record(&descriptor, 1000000, {});
    flushLog();
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(bufferText(), "00:00.000 Lib.event: \n");
    EXPECT_EQ(state.eventWrite, state.eventStart);
    logWrite("after\n", 6);
    EXPECT_EQ(logText(), "00:00.000 Lib.event: \nafter\n");
}

}  // namespace
