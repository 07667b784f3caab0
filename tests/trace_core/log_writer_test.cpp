// The log writer, on the host layer, with faults injected where the console's calls can fail.
#include <cstring>
#include <string>
#include <vector>

#include "platform/pspiofilemgr.h"
#include "platform/pspsysmem.h"
#include "tests/trace_core/trace_core_fixture.h"
#include "trace/log_writer.h"
#include "trace/pool.h"

namespace {

using LogWriterTest = TraceCoreTest;

// The log is opened anew for each direct write, so the second line landing behind the first shows
// that reopening appends and does not truncate.
TEST_F(LogWriterTest, directWriteOpensWritesAndClosesEveryTime) {
    write("first line\n");
    EXPECT_EQ(state.logFd, -1);
    write("second line\n");
    EXPECT_EQ(state.logFd, -1);
    EXPECT_EQ(logText(), "first line\nsecond line\n");
    EXPECT_EQ(state.writeDepth, 0);
    EXPECT_EQ(state.buffer, nullptr);  // nothing needed the buffer
}

TEST_F(LogWriterTest, keptOpenLogIsWrittenWithoutReopening) {
    state.keepLogOpen = 1;
    openLog();
    const int32_t descriptor = state.logFd;
    ASSERT_GE(descriptor, 0);
    // From here on every open would fail. The text can therefore reach the log only through the
    // descriptor that openLog left in logFd, and the zero hit count below confirms that no open
    // was tried.
    hostInjectFault(HostFault::open, 1, HostFaultRepeat::fromThenOn);
    write("kept open\n");
    EXPECT_EQ(state.logFd, descriptor);
    EXPECT_EQ(hostFaultsHit(HostFault::open), 0);
    closeLog();
    EXPECT_EQ(state.logFd, -1);
    EXPECT_EQ(logText(), "kept open\n");
}

TEST_F(LogWriterTest, textWaitsInTheBufferWhileADirectWriteIsUnderWay) {
    // Set by hand to stand for a write in progress; any value above 0 would have to be undone
    // before text can go to the log directly again.
    state.writeDepth = 1;
    write("behind\n");
    EXPECT_EQ(bufferText(), "behind\n");
    EXPECT_EQ(logText(), "");
    state.writeDepth = 0;
    write("next\n");
    EXPECT_EQ(logText(), "behind\nnext\n");
    EXPECT_EQ(state.bufferUsed, 0);
}

TEST_F(LogWriterTest, bufferFirstKeepsWhatFitsAndWritesTheRestBehindIt) {
    state.bufferFirst = 1;
    state.bufferSize = 16;
    write("0123456789\n");  // 11 bytes: fits in the 16 before the buffer even exists
    EXPECT_EQ(bufferText(), "0123456789\n");
    EXPECT_EQ(logText(), "");
    write("abcdef\n");  // 7 bytes, 5 of room: written at once, behind the buffered text
    EXPECT_EQ(logText(), "0123456789\nabcdef\n");
    EXPECT_EQ(state.bufferUsed, 0);
    EXPECT_EQ(state.logFd, -1);
}

TEST_F(LogWriterTest, flushFromOutsideFindsTheLogClosedAndKeepsTheText) {
    state.bufferFirst = 1;
    write("waiting\n");
    // With keepLogOpen unset nobody has opened the log, so logFd is -1 and the flush must leave
    // the text in place instead of discarding it.
    flushLog();
    EXPECT_EQ(bufferText(), "waiting\n");
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(state.writeDepth, 0);
    state.bufferFirst = 0;
    write("direct\n");
    EXPECT_EQ(logText(), "waiting\ndirect\n");
}

TEST_F(LogWriterTest, flushWithTheLogOpenWritesTheBufferOut) {
    state.bufferFirst = 1;
    state.keepLogOpen = 1;
    write("one\n");
    write("two\n");
    openLog();
    flushLog();
    EXPECT_EQ(logText(), "one\ntwo\n");
    EXPECT_EQ(state.bufferUsed, 0);
    closeLog();
}

TEST_F(LogWriterTest, failedWriteWaitsInTheBufferAndGoesFirstNextTime) {
    // Only the first write fails. The text then moves to the buffer, the log is still closed, and
    // the next direct write sends the waiting text ahead of its own.
    hostInjectFault(HostFault::write, 1, HostFaultRepeat::once);
    write("lost write\n");
    EXPECT_EQ(hostFaultsHit(HostFault::write), 1);
    EXPECT_EQ(bufferText(), "lost write\n");
    EXPECT_EQ(state.logFd, -1);
    write("later\n");
    EXPECT_EQ(logText(), "lost write\nlater\n");
    EXPECT_EQ(state.bufferUsed, 0);
}

TEST_F(LogWriterTest, failedOpenLeavesItsResultAndTheTextWaits) {
    hostInjectFault(HostFault::open, 1, HostFaultRepeat::once);
    state.keepLogOpen = 1;
    openLog();
    EXPECT_LT(state.logFd, 0);
    // The fault is used up by now, so another open would succeed and change logFd. The unchanged
    // value below shows that write does not retry while keepLogOpen is set.
    const int32_t failedOpen = state.logFd;
    write("no log yet\n");
    EXPECT_EQ(state.logFd, failedOpen);
    EXPECT_EQ(bufferText(), "no log yet\n");
    state.keepLogOpen = 0;
    closeLog();
    write("opened\n");
    EXPECT_EQ(logText(), "no log yet\nopened\n");
}

TEST_F(LogWriterTest, shortWriteMovesTheRestToTheStartAndItIsWrittenLater) {
    state.bufferFirst = 1;
    write("0123456789abcdef\n");
    write("ghijkl\n");
    state.keepLogOpen = 1;
    openLog();
    // 17 + 7 = 24 bytes are waiting. Ten fit on the card, and the other 14 move down to the start
    // of the buffer, so the next flush continues at "abcdef" with nothing repeated or skipped.
    hostSetCardFreeBytes(10);
    flushLog();  // 10 bytes go, then the card is full
    EXPECT_EQ(logText(), "0123456789");
    EXPECT_EQ(bufferText(), "abcdef\nghijkl\n");
    hostSetCardFreeBytes(-1);
    flushLog();
    EXPECT_EQ(logText(), "0123456789abcdef\nghijkl\n");
    EXPECT_EQ(state.bufferUsed, 0);
    closeLog();
}

// A buffer of the installer's, prefilled with 'X' and followed by a guard.
class TruncationTest : public TraceCoreTest {
protected:
    void SetUp() override {
        TraceCoreTest::SetUp();
        memory.assign(bufferBytes + guardBytes, 'X');
        // The vector owns the bytes and state only points at them, so memory must not be resized
        // while a test runs. bufferSize leaves out the guard, which makes a write past the end
        // show up as a changed 'X'.
        state.buffer = memory.data();
        state.bufferSize = bufferBytes;
    }

    static constexpr int32_t bufferBytes = 32;
    static constexpr int32_t guardBytes = 16;
    std::vector<char> memory;
};

TEST_F(TruncationTest, textLongerThanTheRoomFillsTheBufferAndEndsWithTheMark) {
    const std::string head = "0123456789abcdefghij";  // leaves a room of 12
    const int32_t room = bufferBytes - static_cast<int32_t>(head.size());
    struct Case {
        int32_t length;
        std::string expected;
    };
    // The lengths are 11, 12 and 13 for a room of 12. At 13 the mark "...\n" takes the last four
    // bytes, so eight letters stay: 20 + 8 + 4 = 32, exactly the buffer size.
    const std::vector<Case> cases = {
        {room - 1, head + "ABCDEFGHIJK"},
        {room, head + "ABCDEFGHIJKL"},
        {room + 1, head + "ABCDEFGH...\n"},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE("length " + std::to_string(testCase.length));
        // Each case starts from fresh filler, since bytes left by the case before would upset the
        // check of the untouched tail.
        std::fill(memory.begin(), memory.end(), 'X');
        state.bufferUsed = 0;
        bufferAppend(head.data(), static_cast<int32_t>(head.size()));
        bufferAppend("ABCDEFGHIJKLM", testCase.length);
        EXPECT_EQ(bufferText(), testCase.expected);
        // Covers the unused end of the buffer and the guard: for length 11, bufferUsed is 31, so 1
        // + 16 bytes must still be 'X'.
        EXPECT_EQ(std::string(memory.begin() + state.bufferUsed, memory.end()),
                  std::string(memory.size() - state.bufferUsed, 'X'));
    }
}

TEST_F(TruncationTest, laterTextIsDroppedUntilAFlushMakesRoom) {
    const std::string full(bufferBytes, 'f');
    // An exact fit is no truncation, so all 32 bytes stay without a mark.
    bufferAppend(full.data(), bufferBytes);
    EXPECT_EQ(bufferText(), full);
    // A text that finds no room at all is lost too, and the mark says so.
    bufferAppend("dropped\n", 8);
    EXPECT_EQ(bufferText(), std::string(bufferBytes - 4, 'f') + "...\n");
    // The buffer already ends with the mark, so a further loss changes neither its text nor
    // bufferUsed.
    bufferAppend("dropped too\n", 12);
    EXPECT_EQ(state.bufferUsed, bufferBytes);
    write("after flush\n");
    EXPECT_EQ(logText(), std::string(bufferBytes - 4, 'f') + "...\nafter flush\n");
    EXPECT_EQ(memory[bufferBytes], 'X');
}

TEST_F(TruncationTest, writeLinePutsTheNewlineOverTheZero) {
    state.writeDepth = 1;
    char line[16] = "a line";
    // Points at the terminating zero, index 6, which writeLine replaces with the newline. The
    // array needs that byte to be writable.
    char* end = line + 6;
    EXPECT_EQ(writeLine(line, end), line);
    EXPECT_EQ(bufferText(), "a line\n");
    logString("as string\n");
    EXPECT_EQ(bufferText(), "a line\nas string\n");
}

TEST_F(LogWriterTest, failedBlockAllocationDropsBufferedText) {
    hostInjectFault(HostFault::partitionAlloc, 1, HostFaultRepeat::fromThenOn);
    EXPECT_EQ(poolAlloc(5), 0u);
    EXPECT_EQ(state.poolPosition, 0u);
    EXPECT_EQ(state.poolFree, 0);
    state.bufferFirst = 1;
    write("dropped\n");
    EXPECT_EQ(state.buffer, nullptr);
    EXPECT_EQ(state.bufferUsed, 0);
    // One failed allocation comes from poolAlloc and at least one more from the buffered write
    // asking for its buffer.
    EXPECT_GE(hostFaultsHit(HostFault::partitionAlloc), 2);
    // Direct writes need no buffer.
    state.bufferFirst = 0;
    write("direct\n");
    EXPECT_EQ(logText(), "direct\n");
}

TEST_F(LogWriterTest, logBufferComesFromThePoolOnFirstNeed) {
    state.bufferSize = 1000;
    ensureLineBuffer();
    ASSERT_NE(state.buffer, nullptr);
    // The buffer is cut from the top of the pool block: 1024 - 1000 leaves 24 free bytes at
    // poolPosition, and the buffer begins right behind them.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(state.buffer), state.poolPosition + static_cast<uintptr_t>(state.poolFree));
    EXPECT_EQ(state.poolFree, 1024 - 1000);
    char* buffer = state.buffer;
    // A second call must keep the existing buffer; a new one would lose the text waiting in it and
    // use up more of the pool.
    ensureLineBuffer();
    EXPECT_EQ(state.buffer, buffer);
}

}  // namespace
