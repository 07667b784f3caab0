// The test buffer, the clock and the write and read passes over the scratch file.
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"
#include "speedtest_fixture.h"

namespace {

using PassesTest = SpeedTestFixture;

// A file size in bytes and the number of transfer calls a pass needs to move it.
struct ChunkCase {
    int32_t size;
    int32_t calls;
};

TEST_F(PassesTest, passesCutTheSizeIntoBufferSizedCalls) {
    // The buffer holds 16777216 bytes, so one byte more costs a second call, and 41943040 takes
    // 16777216 + 16777216 + 8388608, three calls.
    const std::vector<ChunkCase> cases = {
        {1024, 1},
        {16777216, 1},
        {16777217, 2},
        {41943040, 3},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.size);
        testSize = c.size;
        ASSERT_EQ(writePass(), passOk);
        EXPECT_EQ(chunkCount, c.calls);
        EXPECT_EQ(writtenFileSize, c.size);
        std::vector<uint8_t> content = readCardFile(scratchName);
        ASSERT_EQ(content.size(), static_cast<size_t>(c.size));
        // Offsets 255 and 256 straddle the point where the byte pattern wraps from 0xFF to 0. The
        // last byte covers the final chunk: at size 16777217 it is offset 16777216, the first byte
        // of the second call, which is 0 again because the buffer size is a multiple of 256.
        for (size_t offset : {size_t{0}, size_t{255}, size_t{256}, content.size() - 1}) {
            EXPECT_EQ(content[offset], static_cast<uint8_t>(offset));
        }
        // The read pass needs the file that the write pass left. It counts its calls from zero,
        // otherwise chunkCount would show the sum of both passes.
        ASSERT_EQ(readPass(), passOk);
        EXPECT_EQ(chunkCount, c.calls);
    }
}

TEST_F(PassesTest, bufferIsAllocatedOnceWithItsPatternAndNeverRefilled) {
    ASSERT_EQ(writePass(), passOk);
    ASSERT_NE(testBuffer, nullptr);
    ASSERT_EQ(testBufferSize, TEST_BUFFER_SIZE);
    for (int32_t i : {0, 1, 255, 256, 4097, TEST_BUFFER_SIZE - 1}) {
        EXPECT_EQ(testBuffer[i], static_cast<uint8_t>(i));
    }
    uint8_t* buffer = testBuffer;
    // A byte that breaks the pattern serves as a marker: if the second pass refilled the buffer,
    // the file would hold 3 at this offset.
    testBuffer[3] = 0xAB;
    ASSERT_EQ(writePass(), passOk);
    EXPECT_EQ(testBuffer, buffer);
    EXPECT_EQ(readCardFile(scratchName).at(3), 0xAB);
}

TEST_F(PassesTest, staleScratchFileIsRemovedBeforeWriting) {
    // The old file is 3 MiB of 0xEE, far longer than the 1024 bytes to be written. Overwriting it
    // in place would leave its size at 3145728; offset 1000 must read 232, the pattern's value,
    // and not 0xEE.
    writeCardFile(scratchName, 3 * 1024 * 1024);
    ASSERT_EQ(writePass(), passOk);
    EXPECT_EQ(cardFileSize(scratchName), 1024);
    EXPECT_EQ(readCardFile(scratchName).at(1000), static_cast<uint8_t>(1000));
}

TEST_F(PassesTest, fullCardGivesSizeMismatchAndLeavesNoFile) {
    testSize = 8388608;
    // There is room for 5 MiB of the 8 MiB asked for. writtenFileSize then holds what reached the
    // card, and the short file is removed.
    hostSetCardFreeBytes(5242880);
    EXPECT_EQ(writePass(), passSizeMismatch);
    EXPECT_EQ(writtenFileSize, 5242880);
    EXPECT_FALSE(cardFileExists(scratchName));
}

TEST_F(PassesTest, failingWritesEndThroughTheirWrappedCount) {
    // Each failure adds its error code's magnitude to the remaining count, which wraps
    // below zero on the second call.
    hostInjectFault(HostFault::write, 1, HostFaultRepeat::fromThenOn);
    // Failed calls count as well, so chunkCount is 2 although no byte reached the file.
    EXPECT_EQ(writePass(), passSizeMismatch);
    EXPECT_EQ(chunkCount, 2);
    EXPECT_EQ(writtenFileSize, 0);
    EXPECT_FALSE(cardFileExists(scratchName));
}

TEST_F(PassesTest, writePassStopsAtTheCallLimit) {
    // A buffer of no bytes: every call asks for and writes nothing, so only the limit ends
    // the loop.
    uint8_t byte = 0;
    // The pointer must not be null, or the pass would allocate a real buffer and replace the size
    // of 0. It points at a local, which is acceptable because the next SetUp's reset clears
    // testBuffer.
    testBuffer = &byte;
    testBufferSize = 0;
    EXPECT_EQ(writePass(), passSizeMismatch);
    EXPECT_EQ(chunkCount, MAX_WRITE_CALLS);
    EXPECT_EQ(writtenFileSize, 0);
}

TEST_F(PassesTest, heapFailureIsSilentInWritesReportedInReadsAndAskedAgain) {
    // The write pass returns passAborted without printing; the whole run prints the message for
    // it. The read pass prints its own, as the second half shows.
    hostInjectFault(HostFault::partitionAlloc, 1, HostFaultRepeat::once);
    EXPECT_EQ(writePass(), passAborted);
    EXPECT_EQ(testBuffer, nullptr);
    EXPECT_EQ(testBufferSize, 0);
    EXPECT_FALSE(cardFileExists(scratchName));
    EXPECT_TRUE(screenLines().empty());

    hostInjectFault(HostFault::partitionAlloc, 1, HostFaultRepeat::once);
    EXPECT_EQ(readPass(), passAborted);
    EXPECT_EQ(testBuffer, nullptr);
    EXPECT_EQ(screenLines(), (std::vector<std::string>{"", "", "ERROR : Can NOT allocate necessary 16MB memory", "",
                                                        "ABORTING TEST... Sorry..."}));
    // One hit per pass proves that the second pass asked for memory again: a null testBuffer after
    // a failure means it is still to be allocated.
    EXPECT_EQ(hostFaultsHit(HostFault::partitionAlloc), 2);

    EXPECT_EQ(writePass(), passOk);
    ASSERT_NE(testBuffer, nullptr);
    EXPECT_EQ(testBuffer[300], static_cast<uint8_t>(300));
}

TEST_F(PassesTest, heapTooSmallForTheBufferFailsTheWritePass) {
    // Memory of exactly the buffer's size is too little, since the allocator needs
    // HEAP_ALLOCATION_OVERHEAD on top.
    hostSetUserMemorySize(TEST_BUFFER_SIZE);
    EXPECT_EQ(writePass(), passAborted);
    EXPECT_EQ(testBuffer, nullptr);
}

TEST_F(PassesTest, uncreatableFileGivesNoFile) {
    // The first open in a write pass creates the file; the second, failed in the next test, is the
    // size check.
    hostInjectFault(HostFault::open, 1, HostFaultRepeat::once);
    EXPECT_EQ(writePass(), passNoFile);
    EXPECT_FALSE(cardFileExists(scratchName));
}

TEST_F(PassesTest, sizeCheckThatCannotOpenLeavesTheWrittenFile) {
    // Unlike a size mismatch, a size check that cannot be made keeps the file, so a later read
    // pass can still use it.
    hostInjectFault(HostFault::open, 2, HostFaultRepeat::once);
    EXPECT_EQ(writePass(), passNoSizeCheck);
    EXPECT_EQ(cardFileSize(scratchName), 1024);
}

TEST_F(PassesTest, writePassWaitsOneFrameAndReadPassNone) {
    // The frame counts expected of whole test runs build on these numbers.
    uint64_t before = hostFrameCount();
    ASSERT_EQ(writePass(), passOk);
    EXPECT_EQ(hostFrameCount(), before + 1);
    ASSERT_EQ(readPass(), passOk);
    EXPECT_EQ(hostFrameCount(), before + 1);
}

TEST_F(PassesTest, readPassWithoutFileGivesNoFile) {
    EXPECT_EQ(readPass(), passNoFile);
    EXPECT_EQ(chunkCount, 0);
}

TEST_F(PassesTest, readPassOfAnotherSizeClosesAndReadsNothing) {
    // Descriptors are the lowest free slots, so a closed file's slot is given out again.
    SceUID probe = sceIoOpen("ms0:/probe", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    ASSERT_GE(probe, 0);
    sceIoClose(probe);
    // The file has 2048 bytes while testSize is 1024, so the pass gives up before its first read
    // call.
    writeCardFile(scratchName, 2048);
    EXPECT_EQ(readPass(), passAborted);
    EXPECT_EQ(chunkCount, 0);
    EXPECT_TRUE(screenLines().empty());
    SceUID next = sceIoOpen("ms0:/probe", PSP_O_RDONLY, 0777);
    // Getting the same descriptor back shows that the read pass closed the file; a file left open
    // would still hold that slot.
    EXPECT_EQ(next, probe);
    sceIoClose(next);
}

TEST_F(PassesTest, readCallThatFailsEndsTheReadPass) {
    testSize = 41943040;
    ASSERT_EQ(writePass(), passOk);
    // Three calls would be needed for 40 MiB. The second fails and is still counted, and the pass
    // stops there without trying the third.
    hostInjectFault(HostFault::read, 2, HostFaultRepeat::fromThenOn);
    EXPECT_EQ(readPass(), passAborted);
    EXPECT_EQ(chunkCount, 2);
}

TEST_F(PassesTest, readCallThatMovesNothingEndsTheReadPass) {
    ASSERT_EQ(writePass(), passOk);
    // A buffer of no bytes: the read call asks for nothing and gets 0, as from a file
    // that ended early.
    testBufferSize = 0;
    // The write pass before has left a buffer that is not null, so the read pass does not allocate
    // and the size of 0 stays in force.
    EXPECT_EQ(readPass(), passAborted);
    EXPECT_EQ(chunkCount, 1);
}

TEST_F(PassesTest, clockTakesIntegerDifferencesAcrossASecondBoundary) {
    // The clock reads 999990 microseconds, then 10 in the next second: 1 s plus (10 - 999990)
    // microseconds gives 20. Subtracting whole seconds as integers first matters, because a float
    // near 1700000000 cannot tell neighbouring seconds apart.
    hostSetVirtualClock(1700000000ull * 1000000ull + 999990ull, 20);
    startClock();
    stopClock();
    EXPECT_EQ(passStartTime.microseconds, 999990);
    EXPECT_NEAR(passTime, 20e-6f, 1e-7f);
}

TEST_F(PassesTest, passTimesComeFromTheClockAroundTheTransfers) {
    // Start and stop are one step apart, 0.25 s. A further clock reading between them would make
    // it 0.5 s.
    hostSetVirtualClock(1000000, 250000);
    ASSERT_EQ(writePass(), passOk);
    EXPECT_FLOAT_EQ(passTime, 0.25f);
    ASSERT_EQ(readPass(), passOk);
    EXPECT_FLOAT_EQ(passTime, 0.25f);
}

}  // namespace
