/*
 * Draws the module's frames as coloured text and turns typed bytes into held buttons. The view
 * loop polls standard input, passes the bytes through the key decoder to the held buttons, which
 * the host layer reads through a callback, then writes a new frame when the pixels or the window
 * changed. The terminal must be entered before the loop runs, since that saves the modes and sets
 * the active flag that permits drawing. A mutex keeps drawing and an orderly close apart; the
 * signal path restores without it, because a handler must not wait for a lock.
 */
#include "host/terminal_view.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/host_control.h"
#include "platform/pspctrl.h"

const char* const terminalStatusLine =
    "\u2190\u2191\u2193\u2192 D-pad  x\u2715 o\u25CB s\u25A1 t\u25B3  l L  r R  Enter START  Space SELECT  q quit";

namespace {

// Filled by rememberTerminalModes, which has to succeed before resetTerminal puts these modes
// back.
termios savedModes;
// True from the switch to raw mode until the first restore; frames are written only while it is
// set.
std::atomic<bool> terminalActive{false};
std::atomic<bool> windowResized{false};
std::mutex outputMutex;

const char enterSequence[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
const char leaveSequence[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// The signals that end the run from outside. A crash is the supervisor's to report: it restores
// the terminal after the process died (host/supervisor.h).
const int fatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Writes all bytes, retrying short writes; gives up on an error (the terminal is gone).
void writeAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Only async-signal-safe calls: restore, then die of the same signal (SA_RESETHAND put
// the default action back).
void onFatalSignal(int signalNumber) {
    restoreTerminal();
    raise(signalNumber);
}

// Only sets the flag, which is all a handler should do here; the view loop asks for the new size
// on its next pass.
void onWindowChange(int) {
    windowResized = true;
}

void windowSize(int& columns, int& rows) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
    } else {
        // The fallback also covers a terminal that answers with a size of 0.
        columns = 80;
        rows = 24;
    }
}

// Cuts UTF-8 text to at most columns characters (every character here takes one column).
std::string clipColumns(const std::string& text, int columns) {
    int count = 0;
    for (size_t index = 0; index < text.size(); ++index) {
        // Bytes of the form 10xxxxxx continue a character, so only lead bytes count. Two arrows of
        // three bytes each, cut to 1 column, return at index 3 with the first arrow whole.
        if ((static_cast<unsigned char>(text[index]) & 0xC0) != 0x80) {
            if (count == columns) {
                return text.substr(0, index);
            }
            ++count;
        }
    }
    return text;
}

// Red is in the lowest byte: 0x0000FF gives 255;0;0. The top byte is ignored.
void appendColor(std::string& out, uint32_t color) {
    out += "\x1b[38;2;" + std::to_string(color & 0xFF) + ";" + std::to_string((color >> 8) & 0xFF) + ";" +
           std::to_string((color >> 16) & 0xFF) + "m";
}

}  // namespace

// Stops at the start of an incomplete sequence and erases only what comes before it. From "x",
// ESC, "[" it reports Cross and keeps ESC "["; an "A" appended later completes the up arrow.
void decodeKeys(std::string& pending, std::vector<KeyAction>& actions) {
    size_t index = 0;
    while (index < pending.size()) {
        const char key = pending[index];
        if (key == '\x1b') {
            // Arrows come as ESC [ A..D, or ESC O A..D in application cursor mode.
            if (index + 1 >= pending.size()) {
                break;
            }
            const char second = pending[index + 1];
            if (second != '[' && second != 'O') {
                // Drops the ESC alone, so the byte after it is decoded as a key of its own.
                index += 1;
                continue;
            }
            if (index + 2 >= pending.size()) {
                break;
            }
            // Skip parameters (a modifier such as ESC [ 1 ; 2 A) up to the final byte.
            size_t end = index + 2;
            while (end < pending.size() &&
                   (std::isdigit(static_cast<unsigned char>(pending[end])) || pending[end] == ';')) {
                ++end;
            }
            if (end >= pending.size()) {
                break;
            }
            switch (pending[end]) {
            case 'A': actions.push_back({PSP_CTRL_UP, false}); break;
            case 'B': actions.push_back({PSP_CTRL_DOWN, false}); break;
            case 'C': actions.push_back({PSP_CTRL_RIGHT, false}); break;
            case 'D': actions.push_back({PSP_CTRL_LEFT, false}); break;
            // An unknown sequence is still consumed whole: ESC [ 3 ~ presses nothing, and its
            // bytes are not taken for keys.
            default: break;
            }
            index = end + 1;
            continue;
        }
        switch (key) {
        case 'x': case 'X': actions.push_back({PSP_CTRL_CROSS, false}); break;
        case 'o': case 'O': actions.push_back({PSP_CTRL_CIRCLE, false}); break;
        case 's': case 'S': actions.push_back({PSP_CTRL_SQUARE, false}); break;
        case 't': case 'T': actions.push_back({PSP_CTRL_TRIANGLE, false}); break;
        case 'l': case 'L': actions.push_back({PSP_CTRL_LTRIGGER, false}); break;
        case 'r': case 'R': actions.push_back({PSP_CTRL_RTRIGGER, false}); break;
        case '\r': case '\n': actions.push_back({PSP_CTRL_START, false}); break;
        case ' ': actions.push_back({PSP_CTRL_SELECT, false}); break;
        // Raw mode turns off the terminal's own handling of Ctrl-C, so it arrives as byte 3
        // instead of raising SIGINT.
        case 'q': case 'Q': case '\x03': actions.push_back({0, true}); break;
        default: break;
        }
        ++index;
    }
    pending.erase(0, index);
}

void HeldButtons::press(uint32_t buttons, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point until = now + std::chrono::milliseconds(keyHoldMilliseconds);
    // Renewing an existing entry keeps the list at one entry per distinct button value, however
    // long the run; expired entries stay and are reused.
    for (auto& held : until_) {
        if (held.first == buttons) {
            held.second = until;
            return;
        }
    }
    until_.emplace_back(buttons, until);
}

uint32_t HeldButtons::word(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t buttons = 0;
    for (const auto& held : until_) {
        // The end is exclusive: a press at 0 ms counts at 99 ms and no longer at 100 ms.
        if (now < held.second) {
            buttons |= held.first;
        }
    }
    return buttons;
}

std::string renderScreen(const ScreenGrid& grid, int windowColumns, int windowRows) {
    std::string out = "\x1b[0m\x1b[48;2;0;0;0m";
    // One row is kept back for the status line: a window of 10 rows shows at most 9 rows of the
    // grid.
    const int rows = std::min(screenRows, windowRows - 1);
    const int columns = std::min(screenColumns, windowColumns);
    for (int row = 0; row < rows; ++row) {
        out += "\x1b[" + std::to_string(row + 1) + ";1H";
        // Each row starts in white, and a colour sequence is added only where a visible cell
        // differs from the last one in its low 24 bits. Blank cells show no text colour, so they
        // never cause a change.
        uint32_t current = 0xFFFFFFFF;
        appendColor(out, current);
        for (int column = 0; column < columns; ++column) {
            const ScreenCell& cell = grid[row][column];
            if (!cell.blank && ((cell.color ^ current) & 0x00FFFFFF) != 0) {
                current = cell.color;
                appendColor(out, current);
            }
            out += cellText(cell);
        }
    }
    if (windowRows >= 1) {
        // With a window of one row, rows is 0 and the status line goes to row 1.
        out += "\x1b[0m\x1b[" + std::to_string(std::max(rows, 0) + 1) + ";1H\x1b[7m";
        out += clipColumns(terminalStatusLine, windowColumns);
        out += "\x1b[0m\x1b[K";
    }
    return out;
}

bool enterTerminal(std::string& error) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        error = "standard input and output must be a terminal";
        return false;
    }
    if (!rememberTerminalModes()) {
        error = std::string("cannot read the terminal modes: ") + std::strerror(errno);
        return false;
    }
    termios raw = savedModes;
    cfmakeraw(&raw);
    // cfmakeraw turns output processing off; with it back on, a plain newline still returns to the
    // first column.
    raw.c_oflag |= OPOST | ONLCR;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;

    struct sigaction fatal {};
    fatal.sa_handler = onFatalSignal;
    fatal.sa_flags = SA_RESETHAND;
    sigemptyset(&fatal.sa_mask);
    for (int signalNumber : fatalSignals) {
        sigaction(signalNumber, &fatal, nullptr);
    }
    struct sigaction resize {};
    resize.sa_handler = onWindowChange;
    sigemptyset(&resize.sa_mask);
    sigaction(SIGWINCH, &resize, nullptr);
    std::atexit(closeTerminal);

    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
        error = std::string("cannot set the terminal to raw mode: ") + std::strerror(errno);
        return false;
    }
    terminalActive = true;
    std::lock_guard<std::mutex> lock(outputMutex);
    // The size less 1 leaves out the string's terminating null.
    writeAll(enterSequence, sizeof enterSequence - 1);
    return true;
}

bool rememberTerminalModes() {
    return tcgetattr(STDIN_FILENO, &savedModes) == 0;
}

void resetTerminal() {
    writeAll(leaveSequence, sizeof leaveSequence - 1);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedModes);
}

void restoreTerminal() {
    // The exchange lets only the first caller reset the terminal, so the exit handler does nothing
    // after an earlier restore.
    if (terminalActive.exchange(false)) {
        resetTerminal();
    }
}

void closeTerminal() {
    std::lock_guard<std::mutex> lock(outputMutex);
    restoreTerminal();
}

void runTerminalView(const std::function<void()>& requestQuit) {
    HeldButtons held;
    // The callback refers to a local object, which stays valid because this function never
    // returns.
    hostSetButtonSource([&held] { return held.word(HeldButtons::Clock::now()); });
    std::vector<uint32_t> shown;
    std::vector<uint32_t> pixels;
    bool drawn = false;
    std::string pending;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 1000 / 60) > 0) {
            char bytes[64];
            const ssize_t count = read(STDIN_FILENO, bytes, sizeof bytes);
            if (count > 0) {
                pending.append(bytes, static_cast<size_t>(count));
                std::vector<KeyAction> actions;
                decodeKeys(pending, actions);
                for (const KeyAction& action : actions) {
                    if (action.quit) {
                        // The loop goes on after a quit request, so requestQuit can be called more
                        // than once and must allow for that.
                        requestQuit();
                    } else {
                        held.press(action.buttons, HeldButtons::Clock::now());
                    }
                }
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The terminal went away: as if the user had asked to quit.
                requestQuit();
            }
        }
        if (!hostCopyFrame(pixels)) {
            pixels.assign(static_cast<size_t>(screenWidth) * screenHeight, 0);
        }
        // Cleared before the size is read, so a change that comes later triggers another redraw.
        const bool resized = windowResized.exchange(false);
        if (drawn && pixels == shown && !resized) {
            continue;
        }
        // The old buffer becomes the next copy's destination.
        shown.swap(pixels);
        drawn = true;
        int columns = 0;
        int rows = 0;
        windowSize(columns, rows);
        // After a resize the whole screen is cleared first, since renderScreen overwrites only the
        // grid and the status line.
        const std::string frame = (resized ? "\x1b[0m\x1b[2J" : "") + renderScreen(decodeScreen(shown), columns, rows);
        std::lock_guard<std::mutex> lock(outputMutex);
        // Checked under the lock, so no frame follows once closeTerminal has left the alternate
        // screen.
        if (terminalActive) {
            writeAll(frame.data(), frame.size());
        }
    }
}
