// The runner's scripts: button events, waits and screen checks executed in step with the
// module's frames.
//
// One command per line; '#' starts a comment (so wait-text cannot look for a '#'):
//   press BUTTONS [FRAMES]   hold the buttons for FRAMES frames (default 2), then release them
//   hold BUTTONS             hold the buttons until released
//   release [BUTTONS]        release the buttons (all without a name)
//   wait FRAMES              let FRAMES frames pass
//   wait-text TEXT [FRAMES]  wait until the screen shows TEXT, at most FRAMES frames (default
//                            108000); a last word that is a number is the limit
//   screen                   print the screen text on standard output
//   screenshot FILE          write a PNG of the frame
//   quit                     deliver the quit request
// BUTTONS are names joined with '+': SELECT START UP DOWN LEFT RIGHT L R TRIANGLE CIRCLE CROSS
// SQUARE (any letter case). The end of the script delivers the quit request.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

enum class ScriptOp { press, hold, release, wait, waitText, screen, screenshot, quit };

struct ScriptCommand {
    ScriptOp op = ScriptOp::wait;
    uint32_t buttons = 0;   // press, hold, release (release: 0 = all)
    uint64_t frames = 0;    // press, wait, wait-text
    std::string text;       // wait-text: the text; screenshot: the file
    int line = 0;           // line number in the script, from 1
};

constexpr uint64_t defaultPressFrames = 2;
constexpr uint64_t defaultWaitTextFrames = 108000;

// Parses a whole script. On failure returns false with a message naming the line
// ("line 3: unknown command 'prss'").
bool parseScript(std::istream& input, std::vector<ScriptCommand>& commands, std::string& error);

// Parses button names joined with '+' into a button word.
bool parseButtons(const std::string& names, uint32_t& buttons, std::string& error);

// What a running script does to the world; the runner connects these to the host layer,
// the tests to recorders.
struct ScriptActions {
    std::function<void(uint32_t buttons)> setButtons;
    std::function<std::string()> screenText;
    std::function<void(const std::string& text)> printScreen;
    std::function<bool(const std::string& file, std::string& error)> screenshot;
    std::function<void()> requestQuit;
    // A command failed (wait-text not seen in time, screenshot not written); the runner
    // ends the program.
    std::function<void(const std::string& message)> fail;
};

// Executes a script one frame at a time. Thread-safe: frames come on the module's thread,
// the idle case on the runner's.
class ScriptRunner {
public:
    ScriptRunner(std::vector<ScriptCommand> commands, ScriptActions actions);

    // One frame has passed: finishes what waited for frames and runs commands up to the
    // next one that waits. The first call starts the script.
    void onFrame();

    // No frame will come any more (every module thread has ended or sleeps): runs the rest
    // of the script at once, frame waits taking no time and wait-text looking once.
    void runWithoutFrames();

    // True once the script has delivered the quit request or failed.
    bool finished();

private:
    enum class State { ready, pressing, waiting, waitingForText, finished };

    void runCommands();
    // Runs a command that takes no frames (hold, release, screen, screenshot, quit); false
    // when the script has ended with it.
    bool runInstant(const ScriptCommand& command);
    bool screenShows(const std::string& text);
    void failWaitText(const ScriptCommand& command);

    std::mutex mutex_;
    std::vector<ScriptCommand> commands_;
    ScriptActions actions_;
    size_t next_ = 0;
    State state_ = State::ready;
    uint64_t framesLeft_ = 0;
    uint32_t buttons_ = 0;
};
