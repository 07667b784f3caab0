// Fuzzes the runner's scripts (host/script.*, docs/runner.md): any text through parseScript,
// and every script that parses through a ScriptRunner for a number of frames and then
// without frames. The input is the script text followed by one byte, the frame from which
// the screen shows the result page instead of the menu page, so that wait-text can be seen
// at any frame or never.
//
// Checked:
// - a script that parses gives commands within their bounds (frame counts, known buttons,
//   texts trimmed and without '#'), on increasing lines of the text; written back out one
//   command a line, on its own line, it parses into the same commands;
// - a script that does not parse is refused on its first bad line: the error names a line
//   of the text, the lines before it parse, and those lines with it fail the same way;
// - a running script does exactly what a frame-by-frame model of the commands says, at
//   the frame the model says: every button word, screen print, screenshot, quit request and
//   failure, then nothing more.
#include <fuzzer/FuzzedDataProvider.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/script.h"
#include "platform/pspctrl.h"

namespace {

// Frames given to the running script before it goes on without frames.
const uint64_t framesBeforeIdle = 200;

const char* const menuPage = "Zelkor  v1.0 ( Press X for help )\nTest size: 32 MB\n";
const char* const resultPage = "Write average: 12.5 MB/s\nRead average: 20.1 MB/s\nTest done.\n";

struct ButtonName {
    const char* name;
    uint32_t bit;
};

const ButtonName buttonNames[] = {
    {"SELECT", PSP_CTRL_SELECT}, {"START", PSP_CTRL_START},       {"UP", PSP_CTRL_UP},
    {"DOWN", PSP_CTRL_DOWN},     {"LEFT", PSP_CTRL_LEFT},         {"RIGHT", PSP_CTRL_RIGHT},
    {"L", PSP_CTRL_LTRIGGER},    {"R", PSP_CTRL_RTRIGGER},        {"TRIANGLE", PSP_CTRL_TRIANGLE},
    {"CIRCLE", PSP_CTRL_CIRCLE}, {"CROSS", PSP_CTRL_CROSS},       {"SQUARE", PSP_CTRL_SQUARE},
};

uint32_t everyButton() {
    uint32_t all = 0;
    for (const ButtonName& button : buttonNames) {
        all |= button.bit;
    }
    return all;
}

std::string buttonText(uint32_t buttons) {
    std::string text;
    for (const ButtonName& button : buttonNames) {
        if (buttons & button.bit) {
            text += (text.empty() ? "" : "+") + std::string(button.name);
        }
    }
    return text;
}

bool parse(const std::string& text, std::vector<ScriptCommand>& commands, std::string& error) {
    std::istringstream stream(text);
    return parseScript(stream, commands, error);
}

bool trimmed(const std::string& text) {
    const std::string blanks = " \t\r";
    return !text.empty() && blanks.find(text.front()) == std::string::npos &&
           blanks.find(text.back()) == std::string::npos;
}

void checkCommand(const ScriptCommand& command) {
    const uint32_t all = everyButton();
    switch (command.op) {
    case ScriptOp::press:
        fuzzCheck(command.frames >= 1 && command.frames <= 0xFFFFFFFFull, "a press of no frames or too many");
        fuzzCheck(command.buttons != 0 && (command.buttons & ~all) == 0, "a press of no or unknown buttons");
        break;
    case ScriptOp::hold:
        fuzzCheck(command.buttons != 0 && (command.buttons & ~all) == 0, "a hold of no or unknown buttons");
        break;
    case ScriptOp::release:
        fuzzCheck((command.buttons & ~all) == 0, "a release of unknown buttons");
        break;
    case ScriptOp::wait:
        fuzzCheck(command.frames <= 0xFFFFFFFFull, "a wait of too many frames");
        break;
    case ScriptOp::waitText:
        fuzzCheck(command.frames <= 0xFFFFFFFFull, "a wait-text limit of too many frames");
        [[fallthrough]];
    case ScriptOp::screenshot:
        fuzzCheck(trimmed(command.text), "a text or file that is empty or not trimmed");
        fuzzCheck(command.text.find('#') == std::string::npos, "a comment inside a text or file");
        fuzzCheck(command.text.find('\n') == std::string::npos, "a text or file of two lines");
        break;
    case ScriptOp::screen:
    case ScriptOp::quit:
        break;
    }
}

// The command as a script line that means the same, with every field written out.
std::string commandLine(const ScriptCommand& command) {
    switch (command.op) {
    case ScriptOp::press:
        return "press " + buttonText(command.buttons) + " " + std::to_string(command.frames);
    case ScriptOp::hold:
        return "hold " + buttonText(command.buttons);
    case ScriptOp::release:
        return command.buttons == 0 ? "release" : "release " + buttonText(command.buttons);
    case ScriptOp::wait:
        return "wait " + std::to_string(command.frames);
    case ScriptOp::waitText:
        return "wait-text " + command.text + " " + std::to_string(command.frames);
    case ScriptOp::screen:
        return "screen";
    case ScriptOp::screenshot:
        return "screenshot " + command.text;
    case ScriptOp::quit:
        return "quit";
    }
    return "";
}

bool sameCommands(const std::vector<ScriptCommand>& a, const std::vector<ScriptCommand>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].op != b[i].op || a[i].buttons != b[i].buttons || a[i].frames != b[i].frames ||
            a[i].text != b[i].text || a[i].line != b[i].line) {
            return false;
        }
    }
    return true;
}

void checkParsedScript(const std::string& text, const std::vector<ScriptCommand>& commands) {
    const int lines = lineCount(text);
    int previousLine = 0;
    std::string rewritten;
    int rewrittenLines = 0;
    for (const ScriptCommand& command : commands) {
        fuzzCheck(command.line > previousLine && command.line <= lines, "a command on no line of the text");
        previousLine = command.line;
        checkCommand(command);
        for (; rewrittenLines < command.line - 1; ++rewrittenLines) {
            rewritten += "\n";
        }
        rewritten += commandLine(command) + "\n";
        ++rewrittenLines;
    }
    std::vector<ScriptCommand> again;
    std::string error;
    fuzzCheck(parse(rewritten, again, error), "a script written back out does not parse");
    fuzzCheck(sameCommands(commands, again), "a script written back out parses into other commands");
}

void checkRefusedScript(const std::string& text, const std::string& error) {
    const int lines = lineCount(text);
    int line = 0;
    fuzzCheck(std::sscanf(error.c_str(), "line %d", &line) == 1 && error.rfind("line " + std::to_string(line) + ": ", 0) == 0,
              "an error that names no line");
    fuzzCheck(line >= 1 && line <= lines, "an error on no line of the text");
    std::vector<ScriptCommand> commands;
    std::string before;
    fuzzCheck(parse(firstLines(text, line - 1), commands, before), "a line before the bad one is refused");
    std::string same;
    fuzzCheck(!parse(firstLines(text, line), commands, same) && same == error,
              "the lines up to the bad one are not refused the same way");
}

// What the running script did, with the frame it did it in (framesBeforeIdle: after the
// frames, when it runs without them).
struct Event {
    uint64_t frame;
    std::string what;
    bool operator==(const Event& other) const { return frame == other.frame && what == other.what; }
};

struct Screens {
    uint64_t resultFrom;
    const char* at(uint64_t frame) const { return frame < resultFrom ? menuPage : resultPage; }
    bool shows(uint64_t frame, const std::string& text) const {
        return std::string(at(frame)).find(text) != std::string::npos;
    }
};

// A screenshot file can be written when its name has an even length.
bool screenshotWorks(const std::string& file) {
    return file.size() % 2 == 0;
}

// The events the commands cause: at frame 0 the script starts; a press holds its buttons
// for its frames, a wait lets its frames pass, a wait-text looks now and after each frame up
// to its limit. When a frame count runs past the frames the script gets, the press ends,
// the wait ends or the wait-text looks once more when the frames stop, and the rest runs at
// once: a press sets and clears its buttons, a wait takes nothing, a wait-text looks once.
std::vector<Event> modelEvents(const std::vector<ScriptCommand>& commands, const Screens& screens) {
    std::vector<Event> events;
    uint64_t now = 0;
    uint32_t buttons = 0;
    size_t next = 0;
    auto emit = [&](const std::string& what) { events.push_back(Event{now, what}); };
    auto setButtons = [&](uint32_t word) { emit("buttons " + std::to_string(word)); };
    auto fail = [&](const ScriptCommand& command) { emit("fail " + std::to_string(command.line)); };
    // Commands that take no frames; false when the script ends with the command.
    auto runInstant = [&](const ScriptCommand& command) {
        switch (command.op) {
        case ScriptOp::hold:
            buttons |= command.buttons;
            setButtons(buttons);
            return true;
        case ScriptOp::release:
            buttons &= command.buttons == 0 ? 0 : ~command.buttons;
            setButtons(buttons);
            return true;
        case ScriptOp::screen:
            emit(std::string("print ") + screens.at(now));
            return true;
        case ScriptOp::screenshot:
            emit("screenshot " + command.text);
            if (!screenshotWorks(command.text)) {
                fail(command);
                return false;
            }
            return true;
        case ScriptOp::quit:
            emit("quit");
            return false;
        default:
            return true;
        }
    };

    bool framesStopped = false;
    for (; next < commands.size() && !framesStopped; ++next) {
        const ScriptCommand& command = commands[next];
        if (command.op == ScriptOp::press) {
            buttons |= command.buttons;
            setButtons(buttons);
            framesStopped = now + command.frames >= framesBeforeIdle;
            now = framesStopped ? framesBeforeIdle : now + command.frames;
            buttons &= ~command.buttons;
            setButtons(buttons);
        } else if (command.op == ScriptOp::wait) {
            framesStopped = now + command.frames >= framesBeforeIdle;
            now = framesStopped ? framesBeforeIdle : now + command.frames;
        } else if (command.op == ScriptOp::waitText) {
            if (screens.shows(now, command.text)) {
                continue;
            }
            if (command.frames == 0) {
                fail(command);
                return events;
            }
            uint64_t passed = 1;
            while (passed <= command.frames && now + passed < framesBeforeIdle && !screens.shows(now + passed, command.text)) {
                ++passed;
            }
            if (passed > command.frames) {
                now += command.frames;
                fail(command);
                return events;
            }
            if (now + passed >= framesBeforeIdle) {
                // The frames stop first: the wait-text looks once more, as the rest does.
                now = framesBeforeIdle;
                framesStopped = true;
                --next;
                continue;
            }
            now += passed;
        } else if (!runInstant(command)) {
            return events;
        }
    }
    for (; next < commands.size(); ++next) {
        const ScriptCommand& command = commands[next];
        if (command.op == ScriptOp::press) {
            setButtons(buttons | command.buttons);
            setButtons(buttons);
        } else if (command.op == ScriptOp::waitText) {
            if (!screens.shows(now, command.text)) {
                fail(command);
                return events;
            }
        } else if (command.op != ScriptOp::wait && !runInstant(command)) {
            return events;
        }
    }
    emit("quit");
    return events;
}

std::string eventList(const std::vector<Event>& events) {
    std::string text;
    for (const Event& event : events) {
        text += "  frame " + std::to_string(event.frame) + ": " + event.what + "\n";
    }
    return text;
}

void checkRun(const std::vector<ScriptCommand>& commands, const Screens& screens) {
    std::vector<Event> events;
    uint64_t now = 0;
    bool quitOrFailed = false;
    ScriptActions actions;
    auto record = [&](const std::string& what) {
        fuzzCheck(!quitOrFailed, "the script acted after its quit request or failure");
        events.push_back(Event{now, what});
    };
    actions.setButtons = [&](uint32_t buttons) { record("buttons " + std::to_string(buttons)); };
    actions.screenText = [&] { return std::string(screens.at(now)); };
    actions.printScreen = [&](const std::string& text) { record("print " + text); };
    actions.screenshot = [&](const std::string& file, std::string& error) {
        record("screenshot " + file);
        error = "cannot write '" + file + "'";
        return screenshotWorks(file);
    };
    actions.requestQuit = [&] {
        record("quit");
        quitOrFailed = true;
    };
    actions.fail = [&](const std::string& message) {
        int line = 0;
        fuzzCheck(std::sscanf(message.c_str(), "script line %d: ", &line) == 1, "a failure that names no line");
        record("fail " + std::to_string(line));
        quitOrFailed = true;
    };

    ScriptRunner runner(commands, actions);
    for (; now < framesBeforeIdle; ++now) {
        runner.onFrame();
    }
    runner.runWithoutFrames();
    fuzzCheck(runner.finished(), "a script that ran without frames is not finished");
    runner.onFrame();
    runner.runWithoutFrames();

    std::vector<Event> expected = modelEvents(commands, screens);
    if (!(events == expected)) {
        std::fprintf(stderr, "the script did:\n%sthe model says:\n%s", eventList(events).c_str(),
                     eventList(expected).c_str());
        fuzzFailure("the running script did something else than its commands say");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Screens screens{input.ConsumeIntegral<uint8_t>()};
    std::string text = input.ConsumeRemainingBytesAsString();

    std::vector<ScriptCommand> commands;
    std::string error;
    if (!parse(text, commands, error)) {
        checkRefusedScript(text, error);
        return 0;
    }
    checkParsedScript(text, commands);
    checkRun(commands, screens);
    return 0;
}
