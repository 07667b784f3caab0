// Whole test runs called directly, with a virtual clock that makes every pass take the
// clock's step, scripted buttons and injected faults.
#include <cmath>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspctrl.h"
#include "speedtest/console/console.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"
#include "speedtest/test_run.h"
#include "speedtest_fixture.h"

namespace {

// These four rows, the size line and a blank put "Write :" at row 6 and the first pass times at
// row 7; the row numbers in the tests below count from here.
const std::vector<std::string> runHeader = {
    "Zelkor  v1.0 RUNNING...",
    "   Square   - Cancel Write Test",
    "   Triangle - Cancel Read Test",
    "",
};

class TestRunTest : public SpeedTestFixture {
protected:
    void SetUp() override {
        SpeedTestFixture::SetUp();
        // Each pass reads the clock twice, so it lasts one step.
        hostSetVirtualClock(1700000000ull * 1000000ull, 250000);
    }
    // The header, then the given lines.
    static std::vector<std::string> withHeader(const std::string& sizeLine, const std::vector<std::string>& rest) {
        std::vector<std::string> lines = runHeader;
        lines.push_back(sizeLine);
        lines.push_back("");
        lines.insert(lines.end(), rest.begin(), rest.end());
        return lines;
    }
};

TEST_F(TestRunTest, singlePassRunReportsBothPhasesAndRemovesTheFile) {
    // One pass of 1024 bytes in 0.25 s is 1/1024 MB divided by 0.25, or 0.00390625 MB/s, printed
    // as 0.004.
    writePassCount = 1;
    readPassCount = 1;
    uint64_t before = hostFrameCount();
    runSpeedTest();
    EXPECT_EQ(screenLines(), withHeader("Test file size = 0 MB / 1 KB",
                                        {
                                            "Write :",
                                            "0.25000",
                                            "Average WRITE Time = 0.25000 sec. ( 0.004 MB/s ) using 1 chunk(s)",
                                            "",
                                            "",
                                            "Read  :",
                                            "0.25000",
                                            "Average READ Time = 0.25000 sec. ( 0.004 MB/s)  using 1 chunk(s)",
                                        }));
    EXPECT_FALSE(cardFileExists(scratchName));
    // Write pass and its sample, the read pass's sample, one frame of final wait.
    EXPECT_EQ(hostFrameCount() - before, 4u);
}

TEST_F(TestRunTest, fortyEightPassesPrintSixLinesOfEight) {
    runSpeedTest();
    std::vector<std::string> lines = screenLines();
    std::string eight;
    // Eight times of 8 characters fill 64 of the 68 columns, so no row wraps.
    for (int i = 0; i < 8; i++) {
        eight += "0.25000 ";
    }
    // screenLines drops trailing blanks, so the expected row must end without one.
    eight.pop_back();
    std::vector<std::string> timeLines(6, eight);
    std::vector<std::string> expected = withHeader("Test file size = 0 MB / 1 KB", {"Write :"});
    expected.insert(expected.end(), timeLines.begin(), timeLines.end());
    // The eighth time in a row already ends the line, so the line break before the average leaves
    // a blank row here. A run with one pass has no such row.
    expected.insert(expected.end(), {"", "Average WRITE Time = 0.25000 sec. ( 0.004 MB/s ) using 1 chunk(s)", "", "",
                                     "Read  :"});
    expected.insert(expected.end(), timeLines.begin(), timeLines.end());
    expected.insert(expected.end(), {"", "Average READ Time = 0.25000 sec. ( 0.004 MB/s)  using 1 chunk(s)"});
    EXPECT_EQ(lines, expected);
    EXPECT_FLOAT_EQ(passTimes[47], 0.25f);
}

TEST_F(TestRunTest, fortyMebibytesOfTwoSecondPasses) {
    // 40 MB in 2 s gives 20.000 MB/s, and the three chunks are 16, 16 and 8 MiB.
    hostSetVirtualClock(1700000000ull * 1000000ull, 2000000);
    testSize = 41943040;
    writePassCount = 1;
    readPassCount = 1;
    runSpeedTest();
    std::vector<std::string> lines = screenLines();
    EXPECT_EQ(lines.at(4), "Test file size = 40 MB / 40960 KB");
    EXPECT_EQ(lines.at(8), "Average WRITE Time = 2.00000 sec. ( 20.000 MB/s ) using 3 chunk(s)");
    EXPECT_EQ(lines.at(13), "Average READ Time = 2.00000 sec. ( 20.000 MB/s)  using 3 chunk(s)");
}

TEST_F(TestRunTest, timeLimitsEndThePhases) {
    // At 20 s a pass, the write phase stops after 32 passes, 640 s, and the read phase after 45,
    // 900 s, both short of the full 48. At 1024 bytes in 20 s the speed rounds to 0.000.
    hostSetVirtualClock(1700000000ull * 1000000ull, 20000000);
    uint64_t before = hostFrameCount();
    runSpeedTest();
    // 32 write passes of two frames each, 45 read passes of one, one frame of final wait.
    EXPECT_EQ(hostFrameCount() - before, 32u * 2 + 45 + 1);
    // Eight times of 9 characters overrun a row, so count them in the unwrapped text.
    std::string screen = screenStream();
    size_t writeAverage = screen.find("Average WRITE Time = 20.00000 sec. ( 0.000 MB/s ) using 1 chunk(s)");
    size_t readAt = screen.find("Read  :");
    size_t readAverage = screen.find("Average READ Time = 20.00000 sec. ( 0.000 MB/s)  using 1 chunk(s)");
    ASSERT_NE(writeAverage, std::string::npos);
    ASSERT_NE(readAt, std::string::npos);
    ASSERT_NE(readAverage, std::string::npos);
    // The text is cut off before each average, since the average line contains "20.00000 " too and
    // would add one to the count.
    EXPECT_EQ(countOccurrences(screen.substr(0, writeAverage), "20.00000 "), 32);
    EXPECT_EQ(countOccurrences(screen.substr(readAt, readAverage - readAt), "20.00000 "), 45);
}

TEST_F(TestRunTest, squareHeldAfterTheFirstWritePassEndsTheWritePhase) {
    // Square stays down for the whole run, yet the read phase goes through its full 48 passes, as
    // Square cancels the write phase alone.
    hostSetButtonSource([] { return PSP_CTRL_SQUARE; });
    runSpeedTest();
    std::vector<std::string> lines = screenLines();
    EXPECT_EQ(lines.at(6), "Write :");
    EXPECT_EQ(lines.at(7), "0.25000");
    EXPECT_EQ(lines.at(8), "Average WRITE Time = 0.25000 sec. ( 0.004 MB/s ) using 1 chunk(s)");
    EXPECT_EQ(lines.at(11), "Read  :");
    // One write time, 48 read times and one match in each of the two average lines, 51 in all.
    EXPECT_EQ(countOccurrences(screenStream(), "0.25000 "), 1 + 48 + 2);
}

TEST_F(TestRunTest, triangleHeldEndsTheReadPhaseAndHoldsTheFinalWait) {
    writePassCount = 1;
    // Triangle is down from the start but does not cut the write phase short. readPassCount keeps
    // its full value, so it is the button that ends reading after one pass.
    hostSetButtonSource([] { return PSP_CTRL_TRIANGLE; });
    uint64_t before = hostFrameCount();
    runSpeedTest();
    EXPECT_EQ(screenLines().at(13), "Average READ Time = 0.25000 sec. ( 0.004 MB/s)  using 1 chunk(s)");
    EXPECT_FALSE(cardFileExists(scratchName));
    // Two frames for the write pass and its sample, one for the read sample, then the longest
    // final wait, because the button is not released.
    EXPECT_EQ(hostFrameCount() - before, 2u + 1 + FINAL_WAIT_FRAMES);
}

TEST_F(TestRunTest, finalWaitEndsWhenTriangleIsReleased) {
    writePassCount = 1;
    readPassCount = 1;
    int samples = 0;
    // Held for the write and read samples and two final-wait samples, then released.
    hostSetButtonSource([&samples] { return ++samples <= 4 ? PSP_CTRL_TRIANGLE : 0u; });
    uint64_t before = hostFrameCount();
    runSpeedTest();
    EXPECT_EQ(hostFrameCount() - before, 2u + 1 + 3);
}

TEST_F(TestRunTest, fullCardReportsTheMismatchAndSkipsTheReadPhase) {
    testSize = 8388608;
    // 5242880 bytes are 5.00 MB or 5120.000 KB, the figures in the message.
    hostSetCardFreeBytes(5242880);
    uint64_t before = hostFrameCount();
    runSpeedTest();
    EXPECT_EQ(screenLines(), withHeader("Test file size = 8 MB / 8192 KB",
                                        {
                                            "Write :",
                                            "",
                                            "",
                                            "ERROR : Written file size mismach!",
                                            "",
                                            "Only 5.00 MB was read... ( 5120.000 KB )",
                                            "",
                                            "Please check that you have enough space on the MemoryStick!",
                                            "",
                                            "ABORTING TEST... Sorry...",
                                        }));
    EXPECT_FALSE(cardFileExists(scratchName));
    // The single frame is the one the write pass waits. After this error the run takes no button
    // sample and no final wait.
    EXPECT_EQ(hostFrameCount() - before, 1u);
}

TEST_F(TestRunTest, writeFailuresAbortTheRun) {
    struct FailureCase {
        HostFault fault;
        int nth;
        std::string error;
    };
    const std::vector<FailureCase> cases = {
        {HostFault::partitionAlloc, 1, "ERROR : Can NOT allocate necessary 16MB memory"},
        {HostFault::open, 1, "ERROR : Can NOT create test file..."},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.error);
        // The run prints where the console stands, so the rows of the previous case must go before
        // the whole screen is compared.
        consoleClear();
        hostInjectFault(c.fault, c.nth, HostFaultRepeat::once);
        runSpeedTest();
        EXPECT_EQ(screenLines(), withHeader("Test file size = 0 MB / 1 KB",
                                            {"Write :", "", "", c.error, "", "ABORTING TEST... Sorry..."}));
        // Faults are cleared per case so that one kind does not reach into the next run.
        hostClearFaults(c.fault);
    }
}

TEST_F(TestRunTest, phaseWithoutAGoodPassPrintsNaN) {
    // The size check cannot open the file, then Square ends the write phase.
    hostInjectFault(HostFault::open, 2, HostFaultRepeat::once);
    int samples = 0;
    // Square on the first sample ends writing after the one pass that returned passNoSizeCheck.
    // That pass adds no time, so the average has nothing to divide by and reads NaN, while its
    // chunk is still shown.
    hostSetButtonSource([&samples] { return ++samples == 1 ? PSP_CTRL_SQUARE : 0u; });
    readPassCount = 1;
    runSpeedTest();
    std::vector<std::string> lines = screenLines();
    EXPECT_EQ(lines.at(7), "");
    EXPECT_EQ(lines.at(8), "Average WRITE Time = NaN sec. ( NaN MB/s ) using 1 chunk(s)");
    // Reading still works because a failed size check leaves the written file on the card.
    EXPECT_EQ(lines.at(13), "Average READ Time = 0.25000 sec. ( 0.004 MB/s)  using 1 chunk(s)");
}

TEST_F(TestRunTest, readPassesThatCannotOpenGoOnUntilTriangle) {
    writePassCount = 1;
    int samples = 0;
    // Every read open fails; Triangle is held at the end of the third read pass only.
    hostSetButtonSource([&samples] { return ++samples == 4 ? PSP_CTRL_TRIANGLE : 0u; });
    // Opens 1 and 2 are the write pass creating the file and checking its size, so the fault
    // starts with the first read pass.
    hostInjectFault(HostFault::open, 3, HostFaultRepeat::fromThenOn);
    runSpeedTest();
    // Three failed opens are three read passes: a file that cannot be opened does not end the
    // phase, and Triangle on sample 4 does.
    EXPECT_EQ(hostFaultsHit(HostFault::open), 3);
    EXPECT_EQ(screenLines().at(13), "Average READ Time = NaN sec. ( NaN MB/s)  using 0 chunk(s)");
}

TEST_F(TestRunTest, readFileOfWrongSizeEndsTheReadPhaseWithTheReadError) {
    writePassCount = 1;
    int samples = 0;
    // After the write phase's sample, the file is replaced by one of another size.
    hostSetButtonSource([this, &samples] {
        // Sample 1 comes after the only write pass, so the write phase has ended well and the read
        // pass is the first to meet 4096 bytes instead of 1024.
        if (++samples == 1) {
            writeCardFile(scratchName, 4096);
        }
        return 0u;
    });
    uint64_t before = hostFrameCount();
    runSpeedTest();
    std::vector<std::string> lines = screenLines();
    EXPECT_EQ(lines.at(11), "Read  :");
    EXPECT_EQ(lines.at(12), "");
    // The read pass itself stays silent about a wrong size; this line comes from the run, which
    // prints no read average after it.
    EXPECT_EQ(lines.at(13), "ERROR! Can not read enough data (not enough space?!)");
    EXPECT_EQ(lines.size(), 14u);
    EXPECT_FALSE(cardFileExists(scratchName));
    // Four frames, as many as a run of one good write and one good read pass takes.
    EXPECT_EQ(hostFrameCount() - before, 2u + 1 + 1);
}

// Formatting needs neither host nor card, hence a plain test without the fixture.
TEST(FloatText, notNumbersAndInfinitiesReadAsTheConsoleShowsThem) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // The sign is dropped for NaN but kept for infinity. 0.00390625 is the speed of 1 KB in 0.25 s
    // and checks the rounding to 0.004.
    const std::vector<Case> cases = {
        {std::nan(""), 5, "NaN"},
        {-std::nan(""), 3, "NaN"},
        {0.0 / 1.0, 5, "0.00000"},
        {HUGE_VAL, 3, "Inf"},
        {-HUGE_VAL, 3, "-Inf"},
        {20.0, 3, "20.000"},
        {0.00390625, 3, "0.004"},
        {5.0, 2, "5.00"},
    };
    for (const Case& c : cases) {
        char text[64];
        formatFloat(text, sizeof text, c.decimals, c.value);
        EXPECT_STREQ(text, c.text);
    }
    char small[4];
    // "123.00000" does not fit in 4 bytes; the text is cut to three characters and the terminator,
    // without writing past the end.
    formatFloat(small, sizeof small, 5, 123.0);
    EXPECT_STREQ(small, "123");
}

}  // namespace
