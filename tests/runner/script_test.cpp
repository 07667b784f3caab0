// The script language: parsing, and execution frame by frame against recorded actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "host/script.h"
#include "platform/pspctrl.h"

namespace {

// Parses a script expected to be valid. The check is EXPECT_TRUE because gtest's ASSERT macros
// need a function returning void, so after a parse error the caller still gets whatever commands
// were stored.
std::vector<ScriptCommand> parse(const std::string& text) {
    std::istringstream input(text);
    std::vector<ScriptCommand> commands;
    std::string error;
    EXPECT_TRUE(parseScript(input, commands, error)) << error;
    return commands;
}

TEST(ScriptParse, commandsAndTheirArguments) {
    const auto commands = parse(
        "# a comment line\n"
        "\n"
        "press CROSS\n"
        "press up+Start 5   # held five frames\n"
        "hold L+R\n"
        "release SQUARE\n"
        "release\n"
        "wait 30\n"
        "wait-text Zelkor  v1.0 ( Press X for help )\n"
        "wait-text Write average 600\n"
        "wait-text 48\n"
        "screen\n"
        "screenshot shots/first screen.png\n"
        "quit\n");
    // ASSERT ends the test on a wrong count, since the indexing below would otherwise read past
    // the end. Fourteen lines give twelve commands: the comment and the blank line give none.
    ASSERT_EQ(commands.size(), 12u);
    EXPECT_EQ(commands[0].op, ScriptOp::press);
    EXPECT_EQ(commands[0].buttons, PSP_CTRL_CROSS);
    EXPECT_EQ(commands[0].frames, defaultPressFrames);
    EXPECT_EQ(commands[0].line, 3);
    // Names match whatever their case ("up", "Start"), and '+' joins them into one mask.
    EXPECT_EQ(commands[1].buttons, PSP_CTRL_UP | PSP_CTRL_START);
    EXPECT_EQ(commands[1].frames, 5u);
    EXPECT_EQ(commands[2].op, ScriptOp::hold);
    EXPECT_EQ(commands[2].buttons, PSP_CTRL_LTRIGGER | PSP_CTRL_RTRIGGER);
    EXPECT_EQ(commands[3].op, ScriptOp::release);
    EXPECT_EQ(commands[3].buttons, PSP_CTRL_SQUARE);
    // A bare release is stored as an empty mask; holdReleaseAndWait shows it letting go of
    // everything held.
    EXPECT_EQ(commands[4].buttons, 0u);
    EXPECT_EQ(commands[5].op, ScriptOp::wait);
    EXPECT_EQ(commands[5].frames, 30u);
    EXPECT_EQ(commands[6].op, ScriptOp::waitText);
    // The last word is ")", not a number, so the whole rest of the line is the text, double space
    // included, and the default limit applies.
    EXPECT_EQ(commands[6].text, "Zelkor  v1.0 ( Press X for help )");
    EXPECT_EQ(commands[6].frames, defaultWaitTextFrames);
    // A number as the last word is split off as the limit: "Write average 600" becomes the text
    // "Write average" and 600 frames.
    EXPECT_EQ(commands[7].text, "Write average");
    EXPECT_EQ(commands[7].frames, 600u);
    // A number that is the sole argument stays the text, as there would otherwise be nothing to
    // look for.
    EXPECT_EQ(commands[8].text, "48");
    EXPECT_EQ(commands[8].frames, defaultWaitTextFrames);
    EXPECT_EQ(commands[9].op, ScriptOp::screen);
    EXPECT_EQ(commands[10].op, ScriptOp::screenshot);
    EXPECT_EQ(commands[10].text, "shots/first screen.png");
    EXPECT_EQ(commands[11].op, ScriptOp::quit);
    EXPECT_EQ(commands[11].line, 14);
}

TEST(ScriptParse, everyButtonName) {
    const std::pair<const char*, uint32_t> names[] = {
        {"SELECT", PSP_CTRL_SELECT}, {"START", PSP_CTRL_START},     {"UP", PSP_CTRL_UP},
        {"DOWN", PSP_CTRL_DOWN},     {"LEFT", PSP_CTRL_LEFT},       {"RIGHT", PSP_CTRL_RIGHT},
        {"L", PSP_CTRL_LTRIGGER},    {"R", PSP_CTRL_RTRIGGER},      {"TRIANGLE", PSP_CTRL_TRIANGLE},
        {"CIRCLE", PSP_CTRL_CIRCLE}, {"CROSS", PSP_CTRL_CROSS},     {"SQUARE", PSP_CTRL_SQUARE},
    };
    for (const auto& [name, bit] : names) {
        // Starting from 0 for each name keeps a bit set by an earlier one out of this comparison.
        uint32_t buttons = 0;
        std::string error;
        EXPECT_TRUE(parseButtons(name, buttons, error)) << name;
        EXPECT_EQ(buttons, bit) << name;
    }
}

TEST(ScriptParse, errorsNameTheLine) {
    // Some cases fix the order of the checks: "release A B" is reported for its number of words,
    // though neither is a button name, and a wait-text followed by just a comment loses the
    // comment first and so has no text. "press CROSS+" leaves an empty name after the '+'.
    // 99999999999 is above 4294967295, the largest 32-bit value, and must be refused rather than
    // wrapped.
    const std::pair<const char*, const char*> cases[] = {
        {"prss CROSS", "line 1: unknown command 'prss'"},
        {"wait 1\npress", "line 2: 'press' takes BUTTONS [FRAMES]"},
        {"press CROSS+FOO", "line 1: unknown button 'FOO'"},
        {"press CROSS+", "line 1: unknown button ''"},
        {"press CROSS 0", "line 1: 'press' holds the buttons for at least 1 frame"},
        {"press CROSS 2 3", "line 1: 'press' takes BUTTONS [FRAMES]"},
        {"\n\nwait -1", "line 3: '-1' is not a frame count"},
        {"wait 99999999999", "line 1: '99999999999' is not a frame count"},
        {"wait", "line 1: 'wait' takes FRAMES"},
        {"hold", "line 1: 'hold' takes BUTTONS"},
        {"release A B", "line 1: 'release' takes [BUTTONS]"},
        {"wait-text", "line 1: 'wait-text' takes TEXT [FRAMES]"},
        {"wait-text   # only a comment", "line 1: 'wait-text' takes TEXT [FRAMES]"},
        {"screen now", "line 1: 'screen' takes nothing"},
        {"quit 1", "line 1: 'quit' takes nothing"},
        {"screenshot", "line 1: 'screenshot' takes FILE"},
    };
    for (const auto& [text, message] : cases) {
        std::istringstream input(text);
        std::vector<ScriptCommand> commands;
        std::string error;
        EXPECT_FALSE(parseScript(input, commands, error)) << text;
        // rfind from position 0 can match only at the start, so this is a prefix test: the message
        // may go on after the expected part.
        EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
    }
}

// Records what a script does, frame by frame.
class ScriptRun : public ::testing::Test {
protected:
    // Filled by the callbacks and by frames(), so its order shows the frame in which an action
    // fell. Runners made in one test share it.
    std::vector<std::string> events;
    // Read whenever screenText is called, so a test can change the screen between frames.
    std::string screen;
    bool screenshotWorks = true;

    // The callbacks capture this and write to the fixture's members, so the fixture must outlive
    // the runner; it does, as runners are locals of the test bodies.
    ScriptActions actions() {
        ScriptActions actions;
        actions.setButtons = [this](uint32_t buttons) { events.push_back("buttons " + std::to_string(buttons)); };
        actions.screenText = [this] { return screen; };
        actions.printScreen = [this](const std::string& text) { events.push_back("print " + text); };
        actions.screenshot = [this](const std::string& file, std::string& error) {
            events.push_back("screenshot " + file);
            // Set even when the result is true; the return value alone tells of a failure.
            error = "cannot write screenshot '" + file + "'";
            return screenshotWorks;
        };
        actions.requestQuit = [this] { events.push_back("quit"); };
        actions.fail = [this](const std::string& message) { events.push_back("fail " + message); };
        return actions;
    }

    // Runs the given number of frames, marking each one in the events.
    void frames(ScriptRunner& runner, int count) {
        for (int frame = 0; frame < count; ++frame) {
            // Marked before the call, so what follows a "frame" entry happened in that frame.
            events.push_back("frame");
            runner.onFrame();
        }
    }
};

// A press of n frames that starts in frame f is released in frame f + n, and the next command runs
// in that same frame. CROSS, with the default of two, goes down in frame 1 and up in frame 3,
// where UP goes down; UP's three frames end in frame 6.
TEST_F(ScriptRun, pressHoldsForItsFramesThenReleases) {
    ScriptRunner runner(parse("press CROSS\npress UP 3\n"), actions());
    frames(runner, 7);
    const std::vector<std::string> expected = {
        "frame", "buttons 16384",                              // CROSS seen in this frame's reads
        "frame", "frame", "buttons 0", "buttons 16",           // ...and the next; then UP
        "frame", "frame", "frame", "buttons 0", "quit",        // UP for three frames; the end quits
        "frame",
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(runner.finished());
}

TEST_F(ScriptRun, holdReleaseAndWait) {
    // L and R together are 256 + 512 = 768, and releasing L leaves 512. The wait of 2 begins in
    // frame 1 and ends in frame 3. The hold after quit must leave no event.
    ScriptRunner runner(parse("hold L+R\nwait 2\nrelease L\nwait 1\nrelease\nquit\nhold START\n"), actions());
    frames(runner, 5);
    const std::vector<std::string> expected = {
        "frame", "buttons 768",
        "frame", "frame", "buttons 512",
        "frame", "buttons 0", "quit",
        "frame",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(ScriptRun, waitTextGoesOnOnceTheScreenShowsTheText) {
    ScriptRunner runner(parse("wait-text Ready  now 10\nscreen\n"), actions());
    // One space where the script has two: the text is compared exactly, so three frames pass
    // without a match. The fourth is still within the limit of 10.
    screen = "Ready now\n";
    frames(runner, 3);
    screen = "  Ready  now!\n";
    frames(runner, 1);
    const std::vector<std::string> expected = {
        "frame", "frame", "frame", "frame", "print   Ready  now!\n", "quit",
    };
    EXPECT_EQ(events, expected);
}

TEST_F(ScriptRun, waitTextFailsWhenItsFramesHavePassed) {
    ScriptRunner runner(parse("\nwait-text Never 3\nquit\n"), actions());
    frames(runner, 3);
    EXPECT_EQ(events.back(), "frame");
    frames(runner, 1);
    EXPECT_EQ(events.back(), "fail script line 2: the screen did not show \"Never\" within 3 frames");
    frames(runner, 2);
    // A failure ends the script: the quit command after it does not run, and the runner counts as
    // finished.
    EXPECT_EQ(std::count(events.begin(), events.end(), "quit"), 0);
    EXPECT_TRUE(runner.finished());
}

TEST_F(ScriptRun, waitTextOfZeroFramesLooksOnce) {
    ScriptRunner shown(parse("wait-text here 0\n"), actions());
    screen = "here";
    frames(shown, 1);
    EXPECT_EQ(events.back(), "quit");
    events.clear();
    // The screen still reads "here", so this text is missing at the one look, and the failure
    // comes in the first frame.
    ScriptRunner missing(parse("wait-text gone 0\n"), actions());
    frames(missing, 1);
    EXPECT_EQ(events.back(), "fail script line 1: the screen did not show \"gone\" within 0 frames");
}

// The runner puts the script line in front of the error text the action filled in, and the quit
// that follows is not run.
TEST_F(ScriptRun, aScreenshotThatCannotBeWrittenFailsTheScript) {
    screenshotWorks = false;
    ScriptRunner runner(parse("wait 1\nscreenshot /no/such/dir/x.png\nquit\n"), actions());
    frames(runner, 2);
    const std::vector<std::string> expected = {
        "frame", "frame", "screenshot /no/such/dir/x.png",
        "fail script line 2: cannot write screenshot '/no/such/dir/x.png'",
    };
    EXPECT_EQ(events, expected);
}

// When no more frames come, the press is cut short after one of its 100 frames but still released,
// the wait of 1000 is skipped, and the remaining commands run in order up to the closing quit.
TEST_F(ScriptRun, withoutFramesTheRestRunsAtOnce) {
    ScriptRunner runner(parse("press CROSS 100\nwait 1000\nhold SQUARE\nwait-text idle\nscreen\n"), actions());
    frames(runner, 1);
    screen = "idle";
    runner.runWithoutFrames();
    const std::vector<std::string> expected = {
        "frame", "buttons 16384", "buttons 0", "buttons 32768", "print idle", "quit",
    };
    EXPECT_EQ(events, expected);
    runner.runWithoutFrames();
    frames(runner, 1);
    // The finished runner does nothing more on either path, so the one added entry is the "frame"
    // marker.
    EXPECT_EQ(events.size(), expected.size() + 1);
}

// With no frames left the screen cannot change, so the wait fails at once after a single frame.
// The message still gives the full default limit, not the frames that passed.
TEST_F(ScriptRun, withoutFramesAMissingTextFails) {
    ScriptRunner runner(parse("wait-text never\nquit\n"), actions());
    frames(runner, 1);
    runner.runWithoutFrames();
    EXPECT_EQ(events.back(), "fail script line 1: the screen did not show \"never\" within 108000 frames");
}

TEST_F(ScriptRun, anEmptyScriptQuitsAtTheFirstFrame) {
    ScriptRunner runner(parse("# nothing\n"), actions());
    // Having no commands does not make a runner finished at construction; the quit has to be
    // requested in a frame first.
    EXPECT_FALSE(runner.finished());
    frames(runner, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"frame", "quit"}));
}

}  // namespace
