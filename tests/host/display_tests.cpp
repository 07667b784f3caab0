// Video memory and its uncached view, the frame buffer and its capture, the vertical
// blank, the controller and the clock.
#include <time.h>

#include <cstring>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "platform/pspctrl.h"
#include "platform/pspdisplay.h"
#include "platform/pspge.h"
#include "platform/pspthreadman.h"
#include "platform/psputils.h"

namespace {

// ORs the bit into the address, so the result names the same memory by its other address. It gives
// a second view only while the bit is clear in the pointer passed in; with the bit already set,
// the same pointer comes back.
uint32_t* uncachedView(void* cached) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(cached) | PSP_UNCACHED_BIT);
}

// Uses the monotonic clock because only differences matter here, and a change of the wall clock
// must not shorten or lengthen a measured wait.
uint64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

SceCtrlData readPad() {
    SceCtrlData pad;
    // Filled with ones first, so a field the call leaves unwritten can't pass for zero. The check
    // of the reserved bytes further down relies on this.
    std::memset(&pad, 0xFF, sizeof pad);
    EXPECT_EQ(sceCtrlReadBufferPositive(&pad, 1), 1);
    return pad;
}

}  // namespace

class DisplayTest : public HostTest {};

TEST_F(DisplayTest, theUncachedViewShowsTheSameBytes) {
    void* base = sceGeEdramGetAddr();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base, hostVideoMemory());
    // If the bit were already set here, both pointers below would be equal and the comparison
    // would prove nothing.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) & PSP_UNCACHED_BIT, 0u);
    uint32_t* cached = static_cast<uint32_t*>(base);
    uint32_t* uncached = uncachedView(base);
    cached[0] = 0x11223344;
    // The size is in bytes, so dividing by 4 gives the index just past the last 32-bit word.
    // Checking the first and last words shows that the second view spans the whole memory.
    cached[PSP_EDRAM_SIZE / 4 - 1] = 0xCAFEF00D;
    EXPECT_EQ(uncached[0], 0x11223344u);
    EXPECT_EQ(uncached[PSP_EDRAM_SIZE / 4 - 1], 0xCAFEF00Du);
    uncached[1000] = 0xDEADBEEF;
    EXPECT_EQ(cached[1000], 0xDEADBEEFu);
}

TEST_F(DisplayTest, resetClearsVideoMemory) {
    static_cast<uint32_t*>(sceGeEdramGetAddr())[5] = 7;
    hostReset();
    EXPECT_EQ(static_cast<uint32_t*>(sceGeEdramGetAddr())[5], 0u);
}

TEST_F(DisplayTest, onlyMode0At480By272IsAccepted) {
    EXPECT_EQ(sceDisplaySetMode(0, 480, 272), 0);
    EXPECT_LT(sceDisplaySetMode(1, 480, 272), 0);
    EXPECT_LT(sceDisplaySetMode(0, 512, 272), 0);
    EXPECT_LT(sceDisplaySetMode(0, 480, 0), 0);
}

TEST_F(DisplayTest, frameBufferSettingsAreChecked) {
    uint8_t* base = static_cast<uint8_t*>(sceGeEdramGetAddr());
    struct Case {
        void* address;
        int width;
        int format;
        int sync;
        bool accepted;
    };
    // Each refused row differs from the first accepted one in a single value: width, address,
    // format or sync. The accepted rows come first, so the state checked after the loop must be
    // that of the second row, untouched by the six refusals.
    const Case cases[] = {
        {base, 512, 3, 1, true},
        {base + 16, 64, 3, 0, true},
        {base, 0, 3, 1, false},
        {base, 480, 3, 1, false},
        {base, -512, 3, 1, false},
        {base + 4, 512, 3, 1, false},
        {base, 512, 4, 1, false},
        {base, 512, 3, 2, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.width) + " format " + std::to_string(test.format));
        int result = sceDisplaySetFrameBuf(test.address, test.width, test.format, test.sync);
        if (test.accepted) {
            EXPECT_EQ(result, 0);
        } else {
            EXPECT_LT(result, 0);
        }
    }
    // The last accepted setting stays.
    HostFrameBuffer shown = hostFrameBuffer();
    EXPECT_TRUE(shown.set);
    EXPECT_EQ(shown.address, base + 16);
    EXPECT_EQ(shown.bufferWidth, 64);
}

TEST_F(DisplayTest, theShownFrameIsCopiedFromEitherView) {
    std::vector<uint32_t> pixels;
    // No frame buffer has been set since the fixture's reset, so there is nothing to capture yet.
    EXPECT_FALSE(hostCopyFrame(pixels));
    uint32_t* frame = static_cast<uint32_t*>(sceGeEdramGetAddr());
    for (uint32_t row = 0; row < 272; row++) {
        for (uint32_t column = 0; column < 512; column++) {
            // Every pixel holds its own position, so a copy taken from the wrong place shows. Row
            // 1, column 0 holds 0x10000.
            frame[row * 512 + column] = row << 16 | column;
        }
    }
    // Both passes expect the same pixels, while the reported address must be the pointer as it was
    // given, uncached bit included.
    for (uint32_t* view : {frame, uncachedView(frame)}) {
        ASSERT_EQ(sceDisplaySetFrameBuf(view, 512, PSP_DISPLAY_PIXEL_FORMAT_8888, 1), 0);
        HostFrameBuffer shown = hostFrameBuffer();
        EXPECT_EQ(shown.address, view);
        EXPECT_EQ(shown.pixelFormat, 3);
        ASSERT_TRUE(hostCopyFrame(pixels));
        ASSERT_EQ(pixels.size(), 480u * 272u);
        EXPECT_EQ(pixels[0], 0u);
        EXPECT_EQ(pixels[479], 479u);
        // The copy drops the 32 columns beyond the visible 480 in each 512-wide row. Without that,
        // index 480 would hold 480, from row 0, instead of the start of row 1.
        EXPECT_EQ(pixels[480], 1u << 16);
        EXPECT_EQ(pixels[271 * 480 + 479], 271u << 16 | 479u);
    }
    ASSERT_EQ(sceDisplaySetFrameBuf(frame, 512, 1, 1), 0);
    EXPECT_FALSE(hostCopyFrame(pixels));  // only 32-bit pixels are captured
    // Starts 100 rows of 2048 bytes before the end, while a frame has 272 rows. Setting this
    // address succeeds; it is the capture that refuses it.
    ASSERT_EQ(sceDisplaySetFrameBuf(reinterpret_cast<uint8_t*>(frame) + PSP_EDRAM_SIZE - 512 * 4 * 100, 512, 3, 1), 0);
    EXPECT_FALSE(hostCopyFrame(pixels));  // would run past video memory
}

TEST_F(DisplayTest, virtualVblanksCountFramesAndCallTheHookOnTheWaitingThread) {
    std::vector<uint64_t> framesSeen;
    std::thread::id hookThread;
    hostSetFrameHook([&](uint64_t frame) {
        framesSeen.push_back(frame);
        hookThread = std::this_thread::get_id();
    });
    EXPECT_EQ(hostFrameCount(), 0u);
    std::thread waiter([] {
        for (int frame = 0; frame < 3; frame++) {
            EXPECT_EQ(sceDisplayWaitVblankStart(), 0);
        }
    });
    // Taken before the join, because a joined thread object no longer gives the id of the thread
    // it ran.
    std::thread::id waiterId = waiter.get_id();
    // The hook writes the locals on the waiting thread without a lock; the join is what makes
    // reading them below free of a race.
    waiter.join();
    EXPECT_EQ(hostFrameCount(), 3u);
    EXPECT_EQ(framesSeen, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(hookThread, waiterId);
    hostReset();
    EXPECT_EQ(hostFrameCount(), 0u);
}

TEST_F(DisplayTest, realVblanksFollowTheConsoleSchedule) {
    hostSetVblankMode(HostVblankMode::real);
    // The first wait only lines the test up with a frame start, so that the measured waits begin
    // from a known point. It also counts as a frame, which makes the total below four.
    ASSERT_EQ(sceDisplayWaitVblankStart(), 0);
    uint64_t first = monotonicNanoseconds();
    for (int frame = 0; frame < 3; frame++) {
        ASSERT_EQ(sceDisplayWaitVblankStart(), 0);
    }
    // Each wait ends at a later frame start, so three waits span at least three periods
    // less the time the first return took to be measured.
    constexpr uint64_t periodNanoseconds = 525ull * 286ull * 1000000000ull / 9000000ull;
    // The period comes to 16683333 ns, so at least 33366666 ns must pass. Asking for two periods
    // rather than three leaves a whole period for a late first measurement.
    EXPECT_GE(monotonicNanoseconds() - first, 2 * periodNanoseconds);
    EXPECT_EQ(hostFrameCount(), 4u);
}

TEST_F(DisplayTest, theButtonQueueMovesOnAtEveryVblankAndHoldsItsLastWord) {
    hostQueueButtons({PSP_CTRL_START, 0, PSP_CTRL_CROSS | PSP_CTRL_UP});
    EXPECT_EQ(readPad().buttons, PSP_CTRL_START);
    // Reading again gives the same word: reads don't use up the queue, only vertical blanks do.
    EXPECT_EQ(readPad().buttons, PSP_CTRL_START);
    sceDisplayWaitVblankStart();
    EXPECT_EQ(readPad().buttons, 0u);
    sceDisplayWaitVblankStart();
    EXPECT_EQ(readPad().buttons, PSP_CTRL_CROSS | PSP_CTRL_UP);
    sceDisplayWaitVblankStart();
    sceDisplayWaitVblankStart();
    EXPECT_EQ(readPad().buttons, PSP_CTRL_CROSS | PSP_CTRL_UP);
    hostSetButtons(PSP_CTRL_SQUARE);
    sceDisplayWaitVblankStart();
    EXPECT_EQ(readPad().buttons, PSP_CTRL_SQUARE);
    int asked = 0;
    // The source is asked at each read, not once per frame: two reads with no vertical blank
    // between them give 1 and 2.
    hostSetButtonSource([&asked] { return static_cast<uint32_t>(++asked); });
    EXPECT_EQ(readPad().buttons, 1u);
    EXPECT_EQ(readPad().buttons, 2u);
    hostReset();
    EXPECT_EQ(readPad().buttons, 0u);
}

TEST_F(DisplayTest, aSampleHasTheCentredStickAClockStampAndZeroedReserve) {
    hostSetVirtualClock(123456789, 10);
    hostSetButtons(PSP_CTRL_TRIANGLE);
    SceCtrlData pad = readPad();
    EXPECT_EQ(pad.timeStamp, 123456789u);
    EXPECT_EQ(pad.buttons, PSP_CTRL_TRIANGLE);
    EXPECT_EQ(pad.stickX, 128);
    EXPECT_EQ(pad.stickY, 128);
    // These bytes were 0xFF before the call, so zeros here were written by it.
    for (uint8_t reserved : pad.reserved) {
        EXPECT_EQ(reserved, 0);
    }
    // Sampling does not move the virtual clock.
    EXPECT_EQ(sceKernelGetSystemTimeLow(), 123456789u);
    SceCtrlData pads[3];
    // The result is the number of samples filled in, and the last one carries the buttons too. A
    // count of zero or a null buffer gives a negative result instead.
    EXPECT_EQ(sceCtrlReadBufferPositive(pads, 3), 3);
    EXPECT_EQ(pads[2].buttons, PSP_CTRL_TRIANGLE);
    EXPECT_LT(sceCtrlReadBufferPositive(pads, 0), 0);
    EXPECT_LT(sceCtrlReadBufferPositive(nullptr, 1), 0);
}

TEST_F(DisplayTest, samplingSettersReturnThePreviousValue) {
    // Each call's result shows what the call before it stored, so the order of these lines
    // matters. The first result is the value after a reset.
    EXPECT_EQ(sceCtrlSetSamplingCycle(0), 0);
    EXPECT_EQ(sceCtrlSetSamplingCycle(10000), 0);
    EXPECT_EQ(sceCtrlSetSamplingCycle(0), 10000);
    EXPECT_LT(sceCtrlSetSamplingCycle(100), 0);
    EXPECT_EQ(sceCtrlSetSamplingMode(PSP_CTRL_MODE_ANALOG), PSP_CTRL_MODE_DIGITAL);
    EXPECT_EQ(sceCtrlSetSamplingMode(PSP_CTRL_MODE_DIGITAL), PSP_CTRL_MODE_ANALOG);
    EXPECT_LT(sceCtrlSetSamplingMode(2), 0);
}

TEST_F(DisplayTest, theVirtualClockStepsOnEveryRead) {
    // A read returns the current value and then adds the step: 5000000 for the first, 5000250 for
    // the time of day, 5000500 for the next.
    hostSetVirtualClock(5000000, 250);
    EXPECT_EQ(sceKernelGetSystemTimeLow(), 5000000u);
    SceKernelTimeval tv;
    SceKernelTimezone tz = {99, 99};
    EXPECT_EQ(sceKernelLibcGettimeofday(&tv, &tz), 0);
    EXPECT_EQ(tv.seconds, 5);
    EXPECT_EQ(tv.microseconds, 250);
    EXPECT_EQ(tz.minutesWest, 0);
    EXPECT_EQ(sceKernelGetSystemTimeLow(), 5000500u);
    // With no place for the time, the call succeeds without stepping the clock; otherwise the next
    // read would give 5001000.
    EXPECT_EQ(sceKernelLibcGettimeofday(nullptr, nullptr), 0);
    EXPECT_EQ(sceKernelGetSystemTimeLow(), 5000750u);
}

TEST_F(DisplayTest, theMicrosecondCounterWrapsAt32Bits) {
    // The clock itself is wider than 32 bits. After the first read it stands at 0x100000001, whose
    // low word is 1. The time of day then reads the full 4294967299 microseconds, which is 4294
    // seconds and 967299 microseconds.
    hostSetVirtualClock(0xFFFFFFFFull, 2);
    EXPECT_EQ(sceKernelGetSystemTimeLow(), 0xFFFFFFFFu);
    EXPECT_EQ(sceKernelGetSystemTimeLow(), 1u);
    SceKernelTimeval tv;
    sceKernelLibcGettimeofday(&tv, nullptr);
    EXPECT_EQ(tv.seconds, 4294);
    EXPECT_EQ(tv.microseconds, 967299);
}

TEST_F(DisplayTest, theRealClockFollowsTheSystem) {
    SceKernelTimeval tv;
    ASSERT_EQ(sceKernelLibcGettimeofday(&tv, nullptr), 0);
    time_t now = time(nullptr);
    // The two clocks are read one after the other, so a few seconds of difference are allowed.
    EXPECT_LE(std::llabs(static_cast<long long>(tv.seconds) - static_cast<long long>(now)), 5);
    EXPECT_GE(tv.microseconds, 0);
    EXPECT_LT(tv.microseconds, 1000000);
    hostSetVirtualClock(1, 1);
    hostSetRealClock();
    SceUInt32 before = sceKernelGetSystemTimeLow();
    SceUInt32 after = sceKernelGetSystemTimeLow();
    // Unsigned subtraction copes with a wrap between the reads: from 0xFFFFFFF0 to 0x10 gives
    // 0x20, while one step back would give 0xFFFFFFFF and fail.
    EXPECT_LT(static_cast<SceUInt32>(after - before), 0x80000000u);  // never backwards, modulo 2^32
}
