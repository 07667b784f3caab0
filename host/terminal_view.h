// The interactive terminal: the module's screen drawn with its text colours, keys mapped to
// buttons, and the quit key.
//
// Keys: arrows = D-pad, x = Cross, o = Circle, s = Square, t = Triangle, l = L, r = R,
// Enter = START, Space = SELECT (letters in either case); q and Ctrl-C deliver the quit
// request. A terminal reports presses only, so a key press holds its button for
// keyHoldMilliseconds; the terminal's auto-repeat renews the hold while the key stays down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/screen_text.h"

// About six frames at 59.94 Hz: long enough for a module polling once per frame to see the
// press, and longer than the gap between auto-repeated key presses.
constexpr int keyHoldMilliseconds = 100;

// The status line under the screen.
extern const char* const terminalStatusLine;

// What a key press means.
struct KeyAction {
    uint32_t buttons = 0;  // the button it presses; 0 for the quit key
    bool quit = false;
};

// Turns terminal input into key actions. Bytes of an escape sequence cut between two reads
// stay in pending until the rest comes. Unknown keys are ignored.
void decodeKeys(std::string& pending, std::vector<KeyAction>& actions);

// Buttons held by key presses, each until keyHoldMilliseconds after its latest press.
class HeldButtons {
public:
    using Clock = std::chrono::steady_clock;
    void press(uint32_t buttons, Clock::time_point now);
    uint32_t word(Clock::time_point now);

private:
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, Clock::time_point>> until_;
};

// The escape sequences that draw the grid (black background, 24-bit text colours) and the
// status line into a window of the given size, clipped to it.
std::string renderScreen(const ScreenGrid& grid, int windowColumns, int windowRows);

// Puts the terminal into raw mode on the alternate screen with the cursor hidden, and
// makes sure it is restored at exit and on SIGINT, SIGTERM, SIGHUP and SIGQUIT. False with a
// message when standard input or output is not a terminal.
bool enterTerminal(std::string& error);

// Remembers the modes of the terminal on standard input, as enterTerminal does before it
// changes them. False when standard input is no terminal.
bool rememberTerminalModes();

// Puts the remembered modes back and leaves the alternate screen with the cursor shown,
// whether or not this process changed them: the supervisor does it for a child that died
// with the terminal in raw mode. Async-signal-safe.
void resetTerminal();

// Restores the terminal's modes, the main screen and the cursor. Safe to call more than
// once, and from a signal handler.
void restoreTerminal();

// The same, after any drawing under way has been written out in full.
void closeTerminal();

// Feeds the host layer's buttons from the keys and redraws the screen whenever the frame
// changes, until the process ends. The quit key and Ctrl-C call requestQuit.
[[noreturn]] void runTerminalView(const std::function<void()>& requestQuit);
