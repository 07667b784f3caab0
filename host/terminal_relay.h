// The supervisor's side of the module's standard input, output and error in the sandbox. The
// module's process holds no descriptor of the user's terminal nor of the runner's own output: it
// gets a pseudo-terminal when the terminal view runs (the view needs a terminal's modes and
// size), pipes otherwise, and the supervisor passes what it writes through TerminalOutputFilter
// to the real outputs and relays the user's keys to it. So nothing the module writes can change
// the terminal's state beyond the run or make the terminal answer on its input.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/terminal_output_filter.h"

class TerminalRelay {
public:
    // Entries addPollEntries adds, always this many (unused ones with descriptor -1).
    static constexpr size_t pollEntryCount = 3;

    // Before the fork. With interactive the child will run the terminal view: it gets a
    // pseudo-terminal with the modes and size of the terminal on standard input and output.
    // Otherwise it gets a pipe for its output and /dev/null as input. Its standard error goes
    // with its output when the runner's does, else through a pipe of its own. False with a
    // message when none can be made.
    bool prepare(bool interactive, std::string& error);

    // In the child, before the sandbox: its ends become standard input, output and error, in a
    // session of its own (the pseudo-terminal its controlling terminal); the rest are closed.
    void becomeChildSide();

    // In the supervisor, after the fork: closes the child's ends; with a pseudo-terminal, puts the
    // user's terminal in raw mode, since the child's terminal now interprets the keys.
    void startRelaying(pid_t child);

    // Appends pollEntryCount entries for poll: the user's keys, the child's output and error.
    void addPollEntries(std::vector<pollfd>& entries) const;

    // Moves whatever poll found ready in the entries addPollEntries gave: keys to the child, its
    // output filtered to the real outputs. Never waits for the child.
    void relay(const pollfd* entries);

    // From then on a real output that takes nothing is given up (the rest of the child's output
    // dropped), so that the supervisor gets to its --timeout backstop however the output stalls.
    void giveUpWritingAt(std::chrono::steady_clock::time_point time);

    // The user's terminal changed its size: the child's pseudo-terminal gets the new one, and with
    // it the child its SIGWINCH.
    void windowChanged();

    // After the child has ended: passes on what it wrote last, puts back the modes its kept
    // sequences left changed and the user's terminal's own modes.
    void finish();

private:
    struct Stream {
        int from = -1;  // the supervisor's end; -1 once the child's end is closed
        int to = -1;
        TerminalOutputFilter filter;
        bool broken = false;  // the real output failed: the rest is read and dropped
    };

    void pump(Stream& stream);
    void write(Stream& stream, const std::string& bytes);
    void close(Stream& stream);
    void sendKeys();

    bool interactive_ = false;
    pid_t child_ = -1;
    int slave_ = -1;
    int childInput_ = -1;   // /dev/null
    int childOutput_ = -1;  // the pipes' ends the child writes to
    int childError_ = -1;
    Stream streams_[2];  // the child's output (the pseudo-terminal's master or a pipe), its error
    int master_ = -1;
    bool keysOpen_ = false;
    std::string keys_;  // typed, not yet taken by the pseudo-terminal
    termios userModes_{};
    bool userModesChanged_ = false;
    bool giveUp_ = false;
    std::chrono::steady_clock::time_point giveUpTime_;
};
