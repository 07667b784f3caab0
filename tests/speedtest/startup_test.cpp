// Start-up: the main thread's settings and arguments, the exit callback, and the heap.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspctrl.h"
#include "platform/pspsysmem.h"
#include "tests/support/thread_status.h"
#include "platform/pspthreadman.h"
#include "speedtest/console/console.h"
#include "speedtest/control_loop.h"
#include "speedtest/heap.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"
#include "speedtest/startup.h"
#include "host/screen_text.h"
#include "speedtest_fixture.h"

namespace {

using StartupTest = SpeedTestFixture;

struct SplitCase {
    std::string block;
    std::vector<std::string> expected;
};

TEST_F(StartupTest, argumentBlockSplitsIntoItsTerminatedStrings) {
    // The lengths are given because the strings contain zero bytes: 14 characters and a terminator
    // make 15. Two terminators in a row yield an empty argument, while "tail" has no terminator
    // and is dropped.
    const std::vector<SplitCase> cases = {
        {std::string("ms0:/ZELKOR.so\0", 15), {"ms0:/ZELKOR.so"}},
        {std::string("a\0bc\0\0d\0", 8), {"a", "bc", "", "d"}},
        {std::string("a\0tail", 6), {"a"}},
        {std::string(), {}},
    };
    for (const SplitCase& c : cases) {
        std::vector<char> block(c.block.begin(), c.block.end());
        // The extra slot is for the null pointer that closes the list, which is checked at
        // argv[argc] below.
        char* argv[MAX_MAIN_ARGUMENTS + 1];
        int argc = splitArguments(static_cast<SceSize>(block.size()), block.data(), argv, MAX_MAIN_ARGUMENTS);
        ASSERT_EQ(argc, static_cast<int>(c.expected.size()));
        for (int i = 0; i < argc; i++) {
            EXPECT_EQ(argv[i], c.expected[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(argv[argc], nullptr);
    }
}

TEST_F(StartupTest, argumentListStopsAtItsCapacity) {
    // Forty zero bytes are forty empty strings, far more than the capacity of 3. The capacity
    // counts strings alone, so the array needs a fourth element for the closing null.
    std::vector<char> block(40, '\0');
    char* argv[4];
    EXPECT_EQ(splitArguments(static_cast<SceSize>(block.size()), block.data(), argv, 3), 3);
    EXPECT_EQ(argv[3], nullptr);
}

// What the main thread saw of itself.
struct MainThreadView {
    std::atomic<bool> ran{false};
    SceKernelThreadInfo info;
    std::string arguments;
};
// Global because the thread entry receives nothing but the argument block, which is itself under
// test.
MainThreadView mainThreadView;

int recordMainThread(SceSize argLength, void* argPointer) {
    // Thread id 0 stands for the calling thread.
    referThreadStatus(0, mainThreadView.info);
    mainThreadView.arguments.assign(static_cast<const char*>(argPointer), argLength);
    // Set last: the atomic store makes info and arguments visible to the test once it sees ran as
    // true.
    mainThreadView.ran = true;
    return 0;
}

TEST_F(StartupTest, mainThreadRunsWithItsSettingsAndTheLoadersArguments) {
    mainThreadView.ran = false;
    char block[] = "ms0:/PSP/GAME/ZELKOR";
    // sizeof counts the terminator, so 21 bytes are passed for 20 characters, and the comparison
    // at the end includes that zero byte.
    startMainThread(sizeof block, block, recordMainThread);
    ASSERT_TRUE(hostWaitThreadsIdle(30000));
    ASSERT_TRUE(mainThreadView.ran);
    EXPECT_STREQ(mainThreadView.info.name, "user_main");
    EXPECT_EQ(mainThreadView.info.initPriority, 32);
    EXPECT_EQ(mainThreadView.info.stackSize, 0x40000);
    EXPECT_EQ(mainThreadView.info.attr, PSP_THREAD_ATTR_USER | PSP_THREAD_ATTR_VFPU);
    EXPECT_EQ(mainThreadView.arguments, std::string(block, sizeof block));
}

std::atomic<int> exitCalls{0};
std::atomic<bool> scratchFileAtExit{false};

TEST_F(StartupTest, quitRequestEndsTheProgramWithoutCleaningUp) {
    // Leaves a scratch file on the card; finding it in the exit handler shows that quitting does
    // not remove it.
    ASSERT_EQ(writePass(), passOk);
    exitCalls = 0;
    std::string scratch = cardPath("test.zelkor");
    // The path is captured by value so the handler does not depend on this function's local. The
    // file is looked up inside the handler because TearDown later removes the card.
    hostSetExitHandler([scratch] {
        scratchFileAtExit = access(scratch.c_str(), F_OK) == 0;
        // Raised after the file check, so a test that sees the count also sees the result.
        exitCalls++;
    });
    int thread = setupExitCallback();
    ASSERT_GE(thread, 0);
    // Lets the new thread settle before the quit request, which succeeds only if an exit callback
    // is in place; a later test shows it returning false without one.
    ASSERT_TRUE(hostWaitThreadsIdle(30000));
    ASSERT_TRUE(hostRequestQuit());
    // Waits at most 3000 times 10 ms, 30 seconds, and leaves as soon as the handler has run.
    for (int i = 0; i < 3000 && exitCalls == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(exitCalls, 1);
    EXPECT_TRUE(scratchFileAtExit);
    EXPECT_TRUE(screenLines().empty());
}

TEST_F(StartupTest, startShowsTheTitleInTheFirstColourAndRunsWithoutExitThread) {
    // The console's colour when the program starts.
    consoleSetTextColor(0xFFFFFFFFu);
    // Values away from the start, so the checks after startControl show that it puts size and
    // preset back.
    testSize = 4096;
    presetIndex = 2;
    // The first thread created is the one for the exit callback. Its failure must not keep the
    // program from starting.
    hostInjectFault(HostFault::threadCreate, 1, HostFaultRepeat::once);
    startControl();
    EXPECT_EQ(hostFaultsHit(HostFault::threadCreate), 1);
    EXPECT_EQ(testSize, 1024);
    EXPECT_EQ(presetIndex, 0);
    // The right trigger doubles the size from 1024 to 2048, shown as 2KB and, in whole megabytes,
    // 0MB.
    hostQueueButtons({PSP_CTRL_RTRIGGER});
    controlLoopPass(0);
    EXPECT_EQ(screenLines(), (std::vector<std::string>{"Zelkor  v1.0 ( Press X for help )", "Test Size is 2KB  (0MB)"}));
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(hostCopyFrame(pixels));
    ScreenGrid grid = decodeScreen(pixels);
    // The title is printed before TEXT_COLOR is set, so it keeps the console's former colour; the
    // row from the control loop already has the new one.
    EXPECT_EQ(grid[0][0].color, 0xFFFFFFFFu);
    EXPECT_EQ(grid[1][0].color, TEXT_COLOR);
}

TEST_F(StartupTest, failedExitThreadLeavesTheProgramWithoutExitCallback) {
    hostInjectFault(HostFault::threadCreate, 1, HostFaultRepeat::once);
    EXPECT_LT(setupExitCallback(), 0);
    EXPECT_EQ(hostFaultsHit(HostFault::threadCreate), 1);
    EXPECT_FALSE(hostRequestQuit());
}

using HeapTest = SpeedTestFixture;

TEST_F(HeapTest, firstAllocationTakesTheLargestFreeBlock) {
    // Must be asked before the first allocation, which takes this whole block and leaves nothing
    // free.
    SceSize largest = sceKernelMaxFreeMemSize();
    ASSERT_GT(largest, 16u * 1024 * 1024);
    void* first = heapAllocate(1000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
    EXPECT_EQ(runtimeHeap.size, largest);
    EXPECT_EQ(sceKernelMaxFreeMemSize(), 0u);
    void* second = heapAllocate(24);
    ASSERT_NE(second, nullptr);
    EXPECT_GE(static_cast<uint8_t*>(second), static_cast<uint8_t*>(first) + 1000);
}

TEST_F(HeapTest, requestsBeyondTheBlockGiveNullAndTheBlockNeverGrows) {
    ASSERT_NE(heapAllocate(16), nullptr);
    uint32_t size = runtimeHeap.size;
    // A request for the full block cannot fit beside the 16 bytes already handed out. The next
    // one, 0xFFFFFFFF, is so large that adding overhead or alignment in 32 bits would wrap to a
    // small number, and it must still give null.
    EXPECT_EQ(heapAllocate(size), nullptr);
    EXPECT_EQ(heapAllocate(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(runtimeHeap.size, size);
}

TEST_F(HeapTest, bufferFitsOnlyWithRoomForTheAllocatorsOverhead) {
    hostSetUserMemorySize(16u * 1024 * 1024);
    // This request fails but uses up none of the block, so the next one, smaller by exactly the
    // overhead, still fits.
    EXPECT_EQ(heapAllocate(16u * 1024 * 1024), nullptr);
    EXPECT_NE(heapAllocate(16u * 1024 * 1024 - HEAP_ALLOCATION_OVERHEAD), nullptr);
}

TEST_F(HeapTest, blockThatCannotBeHadIsAskedForAgainNextTime) {
    hostInjectFault(HostFault::partitionAlloc, 1, HostFaultRepeat::once);
    EXPECT_EQ(heapAllocate(64), nullptr);
    EXPECT_EQ(hostFaultsHit(HostFault::partitionAlloc), 1);
    // A null base marks that there is no block yet, which is why the next call asks the system
    // again.
    EXPECT_EQ(runtimeHeap.base, nullptr);
    EXPECT_NE(heapAllocate(64), nullptr);
}

}  // namespace
