// The speed test's reset: after the buttons, a test run and the console have changed every
// static, the reset puts each back at the value the program starts with.
#include "platform/host/host_control.h"
#include "platform/pspctrl.h"
#include "speedtest/console/console_internal.h"
#include "speedtest/control_loop.h"
#include "speedtest/heap.h"
#include "speedtest/module_reset.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"
#include "speedtest/test_run.h"
#include "speedtest_fixture.h"

namespace {

using ModuleResetTest = SpeedTestFixture;

// The fixture's SetUp also runs this reset, so a static the reset misses would leak from one test
// into the next.
TEST_F(ModuleResetTest, resetPutsEveryStaticBackAtItsStartValue) {
    // The clock moves on 250000 microseconds per reading, so timed passes last 0.25 s and
    // passTimes[0] cannot stay at 0.
    hostSetVirtualClock(1700000000ull * 1000000ull, 250000);
    runButtonHandlers(PSP_CTRL_UP | PSP_CTRL_TRIANGLE);
    runSpeedTest();
    // These guards keep the test honest: a reset that did nothing would still satisfy the checks
    // below for a static that had not moved. ASSERT ends the test here in that case.
    ASSERT_NE(presetIndex, 0);
    ASSERT_NE(writePassCount, FULL_PASS_COUNT);
    ASSERT_NE(testBuffer, nullptr);
    ASSERT_NE(runtimeHeap.base, nullptr);
    ASSERT_NE(passTimes[0], 0.0f);
    ASSERT_NE(chunkCount, 0);
    ASSERT_NE(consoleState.cursorRow, 0);

    resetSpeedTestModule();
    EXPECT_EQ(testSize, sizePresets[0]);
    EXPECT_EQ(presetIndex, 0);
    EXPECT_EQ(writePassCount, FULL_PASS_COUNT);
    EXPECT_EQ(readPassCount, FULL_PASS_COUNT);
    EXPECT_EQ(testBuffer, nullptr);
    EXPECT_EQ(testBufferSize, 0);
    EXPECT_EQ(chunkCount, 0);
    EXPECT_EQ(passStartTime.seconds, 0);
    EXPECT_EQ(passStartTime.microseconds, 0);
    EXPECT_EQ(passTime, 0.0f);
    EXPECT_EQ(writtenFileSize, 0);
    EXPECT_EQ(runtimeHeap.base, nullptr);
    EXPECT_EQ(runtimeHeap.size, 0u);
    EXPECT_EQ(runtimeHeap.used, 0u);
    // The guard above looked at passTimes[0] alone; the reset has to clear the whole array.
    for (float time : passTimes) {
        EXPECT_EQ(time, 0.0f);
    }
    // SetUp calls consoleInit after its reset, but here nothing follows the reset, so the fields
    // must equal the start state and not that of an initialised console.
    EXPECT_EQ(consoleState.rowCount, consoleStartState.rowCount);
    EXPECT_EQ(consoleState.columnCount, consoleStartState.columnCount);
    EXPECT_EQ(consoleState.frameBase, consoleStartState.frameBase);
    EXPECT_EQ(consoleState.textColor, consoleStartState.textColor);
    EXPECT_EQ(consoleState.backgroundColor, consoleStartState.backgroundColor);
    EXPECT_EQ(consoleState.ready, consoleStartState.ready);
    EXPECT_EQ(consoleState.cursorColumn, consoleStartState.cursorColumn);
    EXPECT_EQ(consoleState.cursorRow, consoleStartState.cursorRow);
}

}  // namespace
