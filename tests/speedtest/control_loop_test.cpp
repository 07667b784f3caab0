// The settings and the control loop: which size lines a sequence of button words prints,
// the pass-count cycle, the help screen, and START with buttons held around a run.
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspctrl.h"
#include "platform/psputils.h"
#include "speedtest/console/console.h"
#include "speedtest/control_loop.h"
#include "speedtest/settings.h"
#include "speedtest_fixture.h"

namespace {

// Feeds button words to controlLoopPass and checks the console text, the test size, the preset
// index and the pass counts that result. A pass gets the previous pass's word and returns the one
// to hand to the next, so handlers act on a changed word rather than on a held one.
// ControlLoopTest queues a list of words up front, while StartTest supplies the word through a
// callback, because a test run spans several frames, and uses the frame count to tell whether a
// run took place.
constexpr uint32_t select = PSP_CTRL_SELECT;
constexpr uint32_t cross = PSP_CTRL_CROSS;
constexpr uint32_t square = PSP_CTRL_SQUARE;
constexpr uint32_t circle = PSP_CTRL_CIRCLE;
constexpr uint32_t up = PSP_CTRL_UP;
constexpr uint32_t down = PSP_CTRL_DOWN;
constexpr uint32_t rShoulder = PSP_CTRL_RTRIGGER;
constexpr uint32_t lShoulder = PSP_CTRL_LTRIGGER;
constexpr uint32_t left = PSP_CTRL_LEFT;
constexpr uint32_t right = PSP_CTRL_RIGHT;
constexpr uint32_t triangle = PSP_CTRL_TRIANGLE;
constexpr uint32_t start = PSP_CTRL_START;

class ControlLoopTest : public SpeedTestFixture {
protected:
    // Runs one loop pass per word, each word held for its pass, from no buttons.
    uint32_t runPasses(const std::vector<uint32_t>& words, uint32_t lastButtons = 0) {
        hostQueueButtons(words);
        for (size_t i = 0; i < words.size(); i++) {
            // The returned word goes into the next pass; without this a repeated word would look
            // like a new press.
            lastButtons = controlLoopPass(lastButtons);
        }
        return lastButtons;
    }
};

std::string sizeLine(int kilobytes, int megabytes) {
    // Both numbers are whole units rounded down, so 1536KB is shown with 1MB and 1KB with 0MB.
    return "Test Size is " + std::to_string(kilobytes) + "KB  (" + std::to_string(megabytes) + "MB)";
}

struct ButtonCase {
    const char* name;
    int32_t size;
    // The preset index is kept apart from the size: the step buttons change the size and leave the
    // index alone, so the two can disagree.
    int32_t index;
    std::vector<uint32_t> words;
    std::vector<std::string> lines;  // the size lines printed, in order
    int32_t finalSize;
    int32_t finalIndex;
};

TEST_F(ControlLoopTest, buttonSequencesPrintTheirSizeLines) {
    const int32_t mib8 = 8388608;
    // Steps down stop at 1024 bytes, and steps up stop at MAX_TEST_SIZE, where adding 8 MiB would
    // no longer fit in a signed 32-bit number. Up and Down move from the preset index, not from
    // the current size. At the ends they differ: Up at the last preset loads that preset again,
    // while Down at the first leaves a stepped size as it is. When several bits are set, the steps
    // run in the order Square, Circle, R, L, Left, Right, which for 16384KB gives 8192, 16384,
    // 16385, 16384, 16256 and 16384.
    const std::vector<ButtonCase> cases = {
        {"square above 8 MiB", 16777216, 17, {square}, {sizeLine(8192, 8)}, mib8, 17},
        {"square at 8 MiB", mib8, 15, {square}, {sizeLine(1, 0)}, 1024, 15},
        {"square just above 8 MiB", mib8 + 1024, 0, {square}, {sizeLine(1, 0)}, 1024, 0},
        {"square below 8 MiB", 5242880, 13, {square}, {sizeLine(1, 0)}, 1024, 13},
        {"L at 1024", 1024, 0, {lShoulder}, {sizeLine(1, 0)}, 1024, 0},
        {"L at 2048", 2048, 1, {lShoulder}, {sizeLine(1, 0)}, 1024, 1},
        {"L at 3072", 3072, 0, {lShoulder}, {sizeLine(2, 0)}, 2048, 0},
        {"left at 128 KiB", 131072, 7, {left}, {sizeLine(1, 0)}, 1024, 7},
        {"left just above 128 KiB", 132096, 0, {left}, {sizeLine(1, 0)}, 1024, 0},
        {"left above 128 KiB", 262144, 8, {left}, {sizeLine(128, 0)}, 131072, 8},
        {"right keeps the remainder", 1441792, 0, {right}, {sizeLine(1536, 1)}, 1572864, 0},
        {"square and circle at 1024", 1024, 0, {square | circle}, {sizeLine(1, 0), sizeLine(8193, 8)}, mib8 + 1024, 0},
        {"up and down at the first preset", 1024, 0, {up | down}, {sizeLine(2, 0), sizeLine(1, 0)}, 1024, 0},
        {"up after circle moves from the preset", mib8 + 1024, 0, {up}, {sizeLine(2, 0)}, 2048, 1},
        {"up at the last preset after a step", 536870912 + 1024, 26, {up}, {sizeLine(524288, 512)}, 536870912, 26},
        {"down at the first preset after R", 1024, 0, {rShoulder, 0, down}, {sizeLine(2, 0), sizeLine(2, 0)}, 2048, 0},
        {"down from a preset", 8192, 3, {down}, {sizeLine(4, 0)}, 4096, 2},
        {"a held button fires again when another bit changes", 1024, 0,
         {circle, circle | rShoulder, circle},
         {sizeLine(8193, 8), sizeLine(16385, 16), sizeLine(16386, 16), sizeLine(24578, 24)}, 25167872, 0},
        {"a bit no handler tests counts as a change", 1024, 0, {rShoulder, rShoulder | PSP_CTRL_HOLD},
         {sizeLine(2, 0), sizeLine(3, 0)}, 3072, 0},
        {"an unchanged word does nothing", 1024, 0, {rShoulder, rShoulder, rShoulder}, {sizeLine(2, 0)}, 2048, 0},
        {"a release runs no handler", 1024, 0, {right, 0}, {sizeLine(129, 0)}, 132096, 0},
        {"increases stop at the cap", MAX_TEST_SIZE - 1024, 0, {circle, right, rShoulder},
         {sizeLine(2097151, 2047), sizeLine(2097151, 2047), sizeLine(2097151, 2047)}, MAX_TEST_SIZE, 0},
        {"all six steps in handler order", 16777216, 17, {square | circle | rShoulder | lShoulder | left | right},
         {sizeLine(8192, 8), sizeLine(16384, 16), sizeLine(16385, 16), sizeLine(16384, 16), sizeLine(16256, 15),
          sizeLine(16384, 16)},
         16777216, 17},
    };
    for (const ButtonCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first keeps the lines of the previous case out of the comparison.
        consoleClear();
        testSize = c.size;
        presetIndex = c.index;
        // Each case starts from no buttons, so its first word counts as a change even if the
        // previous case ended on the same one.
        runPasses(c.words);
        // After a clear the first size line lands on the second row, so the expected screen opens
        // with an empty one.
        std::vector<std::string> expected = {""};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(screenLines(), expected);
        EXPECT_EQ(testSize, c.finalSize);
        EXPECT_EQ(presetIndex, c.finalIndex);
    }
}

TEST_F(ControlLoopTest, upWalksEveryPresetAndStopsAtTheLast) {
    // The loop makes one press more than there are steps: with the last preset at index 26, press
    // 27 must leave the index and size where they are.
    for (int index = 1; index <= SIZE_PRESET_COUNT; index++) {
        consoleClear();
        runPasses({up, 0});
        int expectedIndex = index < SIZE_PRESET_COUNT ? index : SIZE_PRESET_COUNT - 1;
        EXPECT_EQ(presetIndex, expectedIndex);
        EXPECT_EQ(testSize, sizePresets[expectedIndex]);
    }
    EXPECT_EQ(testSize, 536870912);
}

TEST_F(ControlLoopTest, triangleCyclesThePassCounts) {
    // The zero words between presses are needed, since a second Triangle word in a row would be no
    // change. From 48 and 48 the fourth press comes back to the start.
    runPasses({triangle, 0, triangle, 0, triangle, 0, triangle});
    EXPECT_EQ(screenLines(), (std::vector<std::string>{
                                 "",
                                 "Number of Tests =  1 write   1 read.",
                                 "Number of Tests =  1 write   48 read.",
                                 "Number of Tests =  48 write   1 read.",
                                 "Number of Tests =  48 write   48 read.",
                             }));
    EXPECT_EQ(writePassCount, 48);
    EXPECT_EQ(readPassCount, 48);
}

TEST_F(ControlLoopTest, selectClearsAndPrintsTheShortTitle) {
    // The first pass prints a size line, so finding the title alone proves that Select cleared the
    // screen.
    runPasses({rShoulder, select});
    EXPECT_EQ(screenLines(), (std::vector<std::string>{"Zelkor ( Press X for help )"}));
}

const std::vector<std::string> helpScreen = {
    "Zelkor v1.0 ( HELP Menu )",
    "",
    "SELECT        - Clear Screen",
    "Up/Down       - Change test data size",
    "Shoulder      - Test data size +- 1KB",
    "Left/Right    - Test data size +- 128KB",
    "Square/Circle - Test data size +- 8MB",
    "Triangle      - Change the number of R/W tests",
    "START         - Start the tests",
    "",
    "During Test :",
    "Square   - Cancel Write Test",
    "Triangle - Cancel Read Test",
};

TEST_F(ControlLoopTest, selectWithCrossLeavesTheHelpScreen) {
    // Both handlers run in one pass; the help stands alone because Cross comes after Select and
    // replaces its title.
    runPasses({select | cross});
    EXPECT_EQ(screenLines(), helpScreen);
}

TEST_F(ControlLoopTest, crossWithSizeButtonsPrintsSizesBelowTheHelp) {
    // Cross is handled before the size steps, otherwise drawing the help would wipe out the size
    // line.
    runPasses({cross | rShoulder});
    std::vector<std::string> expected = helpScreen;
    expected.push_back("");
    expected.push_back(sizeLine(2, 0));
    EXPECT_EQ(screenLines(), expected);
}

// START tests: the button word comes from `held`, which the test changes between loop
// passes; the run with pass counts of 1 and Triangle up takes four frames, and the loop
// pass around it two more.
class StartTest : public ControlLoopTest {
protected:
    void SetUp() override {
        // The base set-up goes first so that it cannot undo the pass counts and button source set
        // here.
        ControlLoopTest::SetUp();
        writePassCount = 1;
        readPassCount = 1;
        // The callback reads held through this, so a word stored before a pass is seen in all the
        // frames of that pass, and it may be called only while the fixture exists.
        hostSetButtonSource([this] { return held; });
    }
    // Runs one loop pass with word held and returns the frames it took.
    uint64_t pass(uint32_t word) {
        held = word;
        uint64_t before = hostFrameCount();
        lastButtons = controlLoopPass(lastButtons);
        return hostFrameCount() - before;
    }
    uint32_t held = 0;
    // Kept between calls of pass, so that a word is compared with the one before it, as in the
    // real loop.
    uint32_t lastButtons = 0;
};

constexpr uint64_t framesWithRun = 6;
constexpr uint64_t framesWithoutRun = 1;

TEST_F(StartTest, startHeldAtLaunchRunsAtOnce) {
    // With lastButtons at 0, a START that is already down differs from the previous word and
    // starts a run.
    EXPECT_EQ(pass(start), framesWithRun);
    EXPECT_EQ(lastButtons, start);
    EXPECT_EQ(screenLines().front(), "Zelkor  v1.0 RUNNING...");
    EXPECT_FALSE(cardFileExists("test.zelkor"));
}

TEST_F(StartTest, startHeldAfterARunRunsAgainOnEveryOtherChange) {
    EXPECT_EQ(pass(start), framesWithRun);
    EXPECT_EQ(pass(start), framesWithoutRun);
    // Adding R changes the word, so START fires again, after R has raised the size from 1024 to
    // 2048. Dropping R is another change with START still down, hence the third run; releasing
    // START runs nothing.
    EXPECT_EQ(pass(start | rShoulder), framesWithRun);
    EXPECT_EQ(pass(start), framesWithRun);
    EXPECT_EQ(pass(0), framesWithoutRun);
    EXPECT_EQ(testSize, 2048);
    // The release pass prints nothing, so the screen still shows the last run's size.
    EXPECT_EQ(screenLines().at(4), "Test file size = 0 MB / 2 KB");
}

TEST_F(StartTest, buttonHeldAtTheEndOfARunTakesEffectAfterIt) {
    testSize = 16777216;
    EXPECT_EQ(pass(start), framesWithRun);
    // The run's pass returned START as its last word, so Square is a change here and takes 16 MiB
    // down to 8 MiB.
    EXPECT_EQ(pass(square), framesWithoutRun);
    EXPECT_EQ(testSize, 8388608);
    EXPECT_EQ(screenLines().back(), sizeLine(8192, 8));
}

TEST_F(StartTest, handlersBeforeStartRunBeforeTheRun) {
    // Up loads the 2048-byte preset, R adds 1024, and START comes last, so the single run uses
    // 3072 bytes.
    EXPECT_EQ(pass(start | up | rShoulder), framesWithRun);
    std::vector<std::string> lines = screenLines();
    EXPECT_EQ(lines.at(4), "Test file size = 0 MB / 3 KB");
    EXPECT_EQ(countOccurrences(screenStream(), "Average WRITE Time = "), 1);
}

}  // namespace
