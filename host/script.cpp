/*
 * Parses a text script of button presses, waits, screen checks and captures, then plays it frame
 * by frame. parseScript cuts comments and passes each line to parseLine, which finds the command
 * in commandForms, checks its argument count and lets the form's parser fill a ScriptCommand.
 * ScriptRunner walks that list: onFrame counts down the command in progress, and runCommands then
 * goes on until a command needs frames again. Where no frames come, runWithoutFrames plays the
 * rest at once. All effects go out through the ScriptActions callbacks.
 */
#include "host/script.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/pspctrl.h"

namespace {

// The keys are upper case because parseButtons raises each name before it looks it up.
const std::map<std::string, uint32_t>& buttonNames() {
    static const std::map<std::string, uint32_t> names = {
        {"SELECT", PSP_CTRL_SELECT}, {"START", PSP_CTRL_START},       {"UP", PSP_CTRL_UP},
        {"DOWN", PSP_CTRL_DOWN},     {"LEFT", PSP_CTRL_LEFT},         {"RIGHT", PSP_CTRL_RIGHT},
        {"L", PSP_CTRL_LTRIGGER},    {"R", PSP_CTRL_RTRIGGER},        {"TRIANGLE", PSP_CTRL_TRIANGLE},
        {"CIRCLE", PSP_CTRL_CIRCLE}, {"CROSS", PSP_CTRL_CROSS},       {"SQUARE", PSP_CTRL_SQUARE},
    };
    return names;
}

// The carriage return counts as a blank, so lines ending in CRLF parse like those ending in LF;
// getline takes off only the LF.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    std::string word;
    while (stream >> word) {
        result.push_back(word);
    }
    return result;
}

bool allDigits(const std::string& word) {
    if (word.empty()) {
        return false;
    }
    for (char character : word) {
        // isdigit is undefined for negative values, which a plain char above 0x7F can have, hence
        // the cast.
        if (!std::isdigit(static_cast<unsigned char>(character))) {
            return false;
        }
    }
    return true;
}

// Frame counts are whole numbers up to 2^32 - 1.
bool parseFrames(const std::string& word, uint64_t& frames, std::string& error) {
    // The order matters: with digits only and at most ten of them, stoull cannot throw. The
    // comparison then settles the ten-digit values: 4294967295 passes, 4294967296 does not.
    // Leading zeros count towards the ten.
    if (!allDigits(word) || word.size() > 10 || std::stoull(word) > 0xFFFFFFFFull) {
        error = "'" + word + "' is not a frame count (a whole number up to 4294967295)";
        return false;
    }
    frames = std::stoull(word);
    return true;
}

// The words after a command's name, and the rest of its line as written.
struct Arguments {
    std::vector<std::string> words;
    std::string rest;
};

// Fills what the command's arguments give; false with a message. Their count is checked before.
using ArgumentParser = bool (*)(const Arguments& arguments, ScriptCommand& command, std::string& error);

bool parsePress(const Arguments& arguments, ScriptCommand& command, std::string& error) {
    command.frames = defaultPressFrames;
    if (!parseButtons(arguments.words[0], command.buttons, error)) {
        return false;
    }
    if (arguments.words.size() == 2 && !parseFrames(arguments.words[1], command.frames, error)) {
        return false;
    }
    // parseFrames accepts 0, but onFrame decrements the count before testing it, so a press has to
    // start from at least 1.
    if (command.frames == 0) {
        error = "'press' holds the buttons for at least 1 frame";
        return false;
    }
    return true;
}

bool parseHold(const Arguments& arguments, ScriptCommand& command, std::string& error) {
    return parseButtons(arguments.words[0], command.buttons, error);
}

bool parseRelease(const Arguments& arguments, ScriptCommand& command, std::string& error) {
    // With no word the command's buttons are not touched; runInstant takes a mask of 0 as a
    // release of everything held.
    return arguments.words.empty() || parseButtons(arguments.words[0], command.buttons, error);
}

bool parseWait(const Arguments& arguments, ScriptCommand& command, std::string& error) {
    return parseFrames(arguments.words[0], command.frames, error);
}

// The text is the rest of the line; a last word that is a number is the frame limit.
bool parseWaitText(const Arguments& arguments, ScriptCommand& command, std::string& error) {
    command.frames = defaultWaitTextFrames;
    command.text = arguments.rest;
    // "wait-text Done 300" looks for "Done" for up to 300 frames. "wait-text 300" has no blank in
    // its argument, so 300 is the text and the default limit holds. A text that itself ends in a
    // number needs an explicit limit after it: "Round 2 60" looks for "Round 2", while "Round 2"
    // alone looks for "Round" for 2 frames.
    const size_t lastBlank = arguments.rest.find_last_of(" \t");
    if (lastBlank != std::string::npos && allDigits(arguments.rest.substr(lastBlank + 1))) {
        if (!parseFrames(arguments.rest.substr(lastBlank + 1), command.frames, error)) {
            return false;
        }
        // Trimmed again because several blanks may stand between the text and the number.
        command.text = trim(arguments.rest.substr(0, lastBlank));
    }
    return true;
}

bool parseNothing(const Arguments&, ScriptCommand&, std::string&) {
    return true;
}

// The file is the rest of the line, blanks inside kept.
bool parseFile(const Arguments& arguments, ScriptCommand& command, std::string&) {
    command.text = arguments.rest;
    return true;
}

// How a command's arguments are counted: as blank-separated words, or as one argument that is
// the rest of the line, there when it is not empty.
enum class Shape { words, restOfLine };

struct CommandForm {
    const char* name;
    ScriptOp op;
    const char* takes;  // the arguments as the message for a wrong count names them
    Shape shape;
    // Both bounds are inclusive. The parsers rely on the lower one: parsePress, parseHold and
    // parseWait read words[0] without looking, so a form using them must ask for at least 1.
    size_t fewest;
    size_t most;
    ArgumentParser parse;
};

// Names are compared whole and in lower case as written here, so "wait" and "wait-text" cannot be
// confused and the order of the entries does not matter. A new command needs an entry here and a
// case in runInstant, or its own handling in both runCommands and runWithoutFrames.
const CommandForm commandForms[] = {
    {"press", ScriptOp::press, "BUTTONS [FRAMES]", Shape::words, 1, 2, parsePress},
    {"hold", ScriptOp::hold, "BUTTONS", Shape::words, 1, 1, parseHold},
    {"release", ScriptOp::release, "[BUTTONS]", Shape::words, 0, 1, parseRelease},
    {"wait", ScriptOp::wait, "FRAMES", Shape::words, 1, 1, parseWait},
    {"wait-text", ScriptOp::waitText, "TEXT [FRAMES]", Shape::restOfLine, 1, 1, parseWaitText},
    {"screen", ScriptOp::screen, "nothing", Shape::words, 0, 0, parseNothing},
    {"screenshot", ScriptOp::screenshot, "FILE", Shape::restOfLine, 1, 1, parseFile},
    {"quit", ScriptOp::quit, "nothing", Shape::words, 0, 0, parseNothing},
};

// Parses one line without its comment; a line with no command gives false with no error.
bool parseLine(const std::string& line, ScriptCommand& command, std::string& error) {
    const std::string text = trim(line);
    if (text.empty()) {
        return false;
    }
    const size_t nameEnd = text.find_first_of(" \t");
    const std::string name = text.substr(0, nameEnd);
    Arguments arguments;
    // substr throws for a position past the end, so a bare command name with nothing after it is
    // handled apart.
    arguments.rest = nameEnd == std::string::npos ? "" : trim(text.substr(nameEnd));
    arguments.words = words(arguments.rest);
    for (const CommandForm& form : commandForms) {
        if (name != form.name) {
            continue;
        }
        command.op = form.op;
        // "screenshot my file.png" counts as one argument although it holds two words.
        const size_t count =
            form.shape == Shape::words ? arguments.words.size() : arguments.rest.empty() ? 0 : 1;
        if (count < form.fewest || count > form.most) {
            error = "'" + name + "' takes " + form.takes;
            return false;
        }
        return form.parse(arguments, command, error);
    }
    error = "unknown command '" + name + "'";
    return false;
}

}  // namespace

// Splits at each '+' and ors the masks together, so "up+Cross" sets two buttons and a repeated
// name changes nothing. An empty part, as in "UP+" or "UP++L", is looked up as an empty name and
// refused. On failure the mask keeps what was gathered before the unknown name.
bool parseButtons(const std::string& names, uint32_t& buttons, std::string& error) {
    buttons = 0;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type plus = names.find('+', start);
        std::string name = names.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        for (char& character : name) {
            character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
        }
        const auto found = buttonNames().find(name);
        if (found == buttonNames().end()) {
            // When no '+' follows, plus - start is still at least the length left, and substr
            // stops at the end of the string. The name is quoted as it was written, not in upper
            // case.
            error = "unknown button '" + names.substr(start, plus - start) +
                    "' (buttons: SELECT START UP DOWN LEFT RIGHT L R TRIANGLE CIRCLE CROSS SQUARE, joined with '+')";
            return false;
        }
        buttons |= found->second;
        if (plus == std::string::npos) {
            return true;
        }
        start = plus + 1;
    }
}

// Stops at the first bad line, with its number in the message; the commands parsed before it stay
// in the vector, so a caller should use the list only on success. An empty script is valid.
bool parseScript(std::istream& input, std::vector<ScriptCommand>& commands, std::string& error) {
    commands.clear();
    std::string line;
    int number = 0;
    while (std::getline(input, line)) {
        ++number;
        // The cut comes before any other parsing, so a '#' also ends a wait-text text or a file
        // name.
        const size_t comment = line.find('#');
        if (comment != std::string::npos) {
            line.resize(comment);
        }
        ScriptCommand command;
        command.line = number;
        std::string lineError;
        // False has two meanings here: a blank line leaves lineError empty and is skipped, while a
        // real error fills it.
        if (parseLine(line, command, lineError)) {
            commands.push_back(command);
        } else if (!lineError.empty()) {
            error = "line " + std::to_string(number) + ": " + lineError;
            return false;
        }
    }
    // getline ends its loop in the same way at the end of the input and on a read failure; only
    // the bad bit tells them apart.
    if (input.bad()) {
        error = std::string("read error: ") + std::strerror(errno);
        return false;
    }
    return true;
}

ScriptRunner::ScriptRunner(std::vector<ScriptCommand> commands, ScriptActions actions)
    : commands_(std::move(commands)), actions_(std::move(actions)) {}

bool ScriptRunner::finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::finished;
}

// The match is case-sensitive and may start anywhere in the screen's text.
bool ScriptRunner::screenShows(const std::string& text) {
    return actions_.screenText().find(text) != std::string::npos;
}

// The state is set before the callback, so later frames find the script finished and the failure
// is reported once. Expects the mutex to be held.
void ScriptRunner::failWaitText(const ScriptCommand& command) {
    state_ = State::finished;
    actions_.fail("script line " + std::to_string(command.line) + ": the screen did not show \"" + command.text +
                  "\" within " + std::to_string(command.frames) + " frames");
}

void ScriptRunner::onFrame() {
    // Held through the callbacks as well, and std::mutex is not recursive: an action must not call
    // finished(), onFrame() or runWithoutFrames() on this runner.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (state_) {
    case State::finished:
        return;
    case State::ready:
        break;
    case State::pressing:
    case State::waiting:
        // While a command is in progress next_ still points at it, and moves on only when the
        // count reaches 0. After "press UP 2", the first call leaves 1 and returns; the second
        // leaves 0, lets go of the button and runs the following command in the same call.
        if (--framesLeft_ > 0) {
            return;
        }
        if (state_ == State::pressing) {
            buttons_ &= ~commands_[next_].buttons;
            actions_.setButtons(buttons_);
        }
        ++next_;
        break;
    case State::waitingForText:
        // The screen is checked before the count goes down, so text that appears on the last
        // permitted frame still passes.
        if (screenShows(commands_[next_].text)) {
            ++next_;
            break;
        }
        if (--framesLeft_ == 0) {
            failWaitText(commands_[next_]);
        }
        return;
    }
    state_ = State::ready;
    runCommands();
}

// Ends the script without waiting: a press or wait in progress is cut short, later waits are
// skipped, and each wait-text gets a single look at the screen. A wait-text in progress is not
// stepped over, so the loop below checks it once more.
void ScriptRunner::runWithoutFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::finished) {
        return;
    }
    if (state_ == State::pressing) {
        buttons_ &= ~commands_[next_].buttons;
        actions_.setButtons(buttons_);
        ++next_;
    } else if (state_ == State::waiting) {
        ++next_;
    }
    state_ = State::ready;
    for (; next_ < commands_.size(); ++next_) {
        const ScriptCommand& command = commands_[next_];
        if (command.op == ScriptOp::press) {
            // The press goes out and is taken back at once, leaving buttons_ and so the held
            // buttons unchanged.
            actions_.setButtons(buttons_ | command.buttons);
            actions_.setButtons(buttons_);
        } else if (command.op == ScriptOp::waitText) {
            if (!screenShows(command.text)) {
                failWaitText(command);
                return;
            }
        } else if (command.op != ScriptOp::wait && !runInstant(command)) {
            return;
        }
    }
    state_ = State::finished;
    actions_.requestQuit();
}

// Runs a command that takes no frames. False means the script is over, with state_ already set to
// finished, so the callers must return without advancing or asking to quit again.
bool ScriptRunner::runInstant(const ScriptCommand& command) {
    switch (command.op) {
    case ScriptOp::hold:
        buttons_ |= command.buttons;
        actions_.setButtons(buttons_);
        return true;
    case ScriptOp::release:
        buttons_ &= command.buttons == 0 ? 0 : ~command.buttons;
        actions_.setButtons(buttons_);
        return true;
    case ScriptOp::screen:
        actions_.printScreen(actions_.screenText());
        return true;
    case ScriptOp::screenshot: {
        std::string error;
        if (actions_.screenshot(command.text, error)) {
            return true;
        }
        state_ = State::finished;
        actions_.fail("script line " + std::to_string(command.line) + ": " + error);
        return false;
    }
    case ScriptOp::quit:
        state_ = State::finished;
        actions_.requestQuit();
        return false;
    // Both callers deal with these three themselves before they get here.
    case ScriptOp::press:
    case ScriptOp::wait:
    case ScriptOp::waitText:
        break;
    }
    return true;
}

// Runs commands from next_ until one waits for frames, the script ends or quits.
// Called with the mutex held and state_ ready.
void ScriptRunner::runCommands() {
    for (; next_ < commands_.size(); ++next_) {
        const ScriptCommand& command = commands_[next_];
        switch (command.op) {
        case ScriptOp::press:
            buttons_ |= command.buttons;
            actions_.setButtons(buttons_);
            framesLeft_ = command.frames;
            state_ = State::pressing;
            return;
        case ScriptOp::wait:
            // "wait 0" falls through to the next command in the same call, which also keeps a zero
            // count away from the decrement in onFrame.
            if (command.frames > 0) {
                framesLeft_ = command.frames;
                state_ = State::waiting;
                return;
            }
            break;
        case ScriptOp::waitText:
            if (screenShows(command.text)) {
                break;
            }
            // A limit of 0 means the text must be on the screen already.
            if (command.frames == 0) {
                failWaitText(command);
                return;
            }
            framesLeft_ = command.frames;
            state_ = State::waitingForText;
            return;
        default:
            if (!runInstant(command)) {
                return;
            }
            break;
        }
    }
    // Running off the end of the list acts like an explicit quit.
    state_ = State::finished;
    actions_.requestQuit();
}
