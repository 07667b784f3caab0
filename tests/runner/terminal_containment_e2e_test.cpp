// End-to-end: what reaches the terminal, and the runner's output and error, of what a module
// writes. psphost runs on a pseudo-terminal (or with files as its output and error) with the probe
// module's terminal attacks and with ZELKOR; what the master (or the file) received is checked
// from outside, in the sandbox and with --no-sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "host/exit_status.h"
#include "host/printable_text.h"
#include "tests/runner/modules/sandbox_probe.h"
#include "tests/runner/psphost_command.h"
#include "tests/runner/run_identities.h"
#include "tests/runner/run_process.h"

namespace {

// psphost run as in a user's terminal: its standard input, output and error on a pseudo-terminal
// of 100 x 40 that is its controlling terminal. What the master reads is all the terminal got.
class TerminalRun {
public:
    TerminalRun(const std::vector<std::string>& command, const std::string& directory) {
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 40;
        if (openpty(&master_, &terminal_, nullptr, nullptr, &size) != 0) {
            return;
        }
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        tcgetattr(terminal_, &modesBefore);
        runner_ = fork();
        if (runner_ == 0) {
            if (setsid() < 0 || ioctl(terminal_, TIOCSCTTY, 0) != 0 || dup2(terminal_, STDIN_FILENO) < 0 ||
                dup2(terminal_, STDOUT_FILENO) < 0 || dup2(terminal_, STDERR_FILENO) < 0 ||
                chdir(directory.c_str()) != 0) {
                _exit(125);
            }
            std::vector<char*> argv = argumentVector(command);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    ~TerminalRun() {
        if (runner_ > 0 && waitpid(runner_, nullptr, WNOHANG) == 0) {
            kill(runner_, SIGKILL);
            waitpid(runner_, nullptr, 0);
        }
        close(master_);
        close(terminal_);
    }

    bool started() const { return runner_ > 0; }

    // Reads until the screen's text (the stream without its kept sequences) shows text; bounded.
    bool waitFor(const std::string& text) {
        return readUntil([&] {
            if (screenText().find(text, shownFrom_) == std::string::npos) {
                return false;
            }
            shownFrom_ = screenText().size();
            return true;
        });
    }

    // Reads until the stream holds bytes after its first from bytes; bounded.
    bool waitForBytes(const std::string& bytes, size_t from) {
        return readUntil([&] { return received_.find(bytes, from) != std::string::npos; });
    }

    void type(const std::string& keys) { write(master_, keys.data(), keys.size()); }

    void resize(unsigned short columns, unsigned short rows) {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = rows;
        ioctl(master_, TIOCSWINSZ, &size);
    }

    // Waits for psphost's end (bounded), then reads what is left; its status, -1 if it did not end.
    int finish() {
        int status = -1;
        for (int attempt = 0; attempt < 600 && status < 0; ++attempt) {
            readAvailable(100);
            int waited = 0;
            if (waitpid(runner_, &waited, WNOHANG) == runner_) {
                status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
            }
        }
        while (readAvailable(300)) {
        }
        tcgetattr(terminal_, &modesAfter);
        return status;
    }

    const std::string& received() const { return received_; }

    std::string screenText() const {
        static const std::regex kept("\x1b\\[[0-9;?]*[A-Za-z]");
        return std::regex_replace(received_, kept, "");
    }

    termios modesBefore{};
    termios modesAfter{};

private:
    bool readUntil(const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            readAvailable(100);
            if (done()) {
                return true;
            }
        }
        return false;
    }

    // Reads what has come, waiting up to milliseconds for the first bytes; whether any came.
    bool readAvailable(int milliseconds) {
        pollfd entry{master_, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) <= 0) {
            return false;
        }
        char buffer[65536];
        ssize_t count = 0;
        bool any = false;
        while ((count = read(master_, buffer, sizeof buffer)) > 0) {
            received_.append(buffer, static_cast<size_t>(count));
            any = true;
        }
        return any;
    }

    int master_ = -1;
    int terminal_ = -1;
    pid_t runner_ = -1;
    std::string received_;
    size_t shownFrom_ = 0;
};

bool sameModes(const termios& one, const termios& other) {
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag &&
           one.c_lflag == other.c_lflag;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Where the stream holds a byte or sequence a terminal would act on beyond what the view uses:
// its offset, or npos. Checked independently of the runner's filter: every ESC begins one of the
// view's sequences, the only other controls are CR, LF, tab and backspace, and the rest is UTF-8
// without C1 controls.
size_t firstForeignControl(const std::string& stream) {
    static const std::regex viewSequence("\x1b\\[([0-9;]*[Hfm]|[0-2]?[JK]|\\?(1049|25)[hl])");
    size_t index = 0;
    while (index < stream.size()) {
        const auto byte = static_cast<unsigned char>(stream[index]);
        if (byte == 0x1b) {
            std::smatch match;
            const std::string rest = stream.substr(index, 80);
            if (!std::regex_search(rest, match, viewSequence, std::regex_constants::match_continuous)) {
                return index;
            }
            index += static_cast<size_t>(match.length(0));
        } else if (byte < 0x20 || byte == 0x7f) {
            if (byte != '\r' && byte != '\n' && byte != '\t' && byte != '\b') {
                return index;
            }
            ++index;
        } else if (byte < 0x80) {
            ++index;
        } else {
            // A UTF-8 character of two to four bytes, not U+0080..U+009F (checked loosely: the
            // terminal's decoder is not what this test is about).
            const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
            if (length == 0 || index + length > stream.size() ||
                (byte == 0xC2 && static_cast<unsigned char>(stream[index + 1]) < 0xA0)) {
                return index;
            }
            for (size_t next = 1; next < length; ++next) {
                if ((static_cast<unsigned char>(stream[index + next]) & 0xC0) != 0x80) {
                    return index;
                }
            }
            index += length;
        }
    }
    return std::string::npos;
}

// The probe writes title, palette and clipboard changes, report requests, ENQ, modes, a key
// mapping, a character set and C1 controls to its standard output and error, in the view on a
// terminal. In the sandbox none of it reaches the terminal, while the text around it does; with
// --no-sandbox every one of them does.
TEST(TerminalContainment, nothingTheModuleWritesChangesTheTerminalOrMakesItAnswer) {
    if (!std::string(PSPHOST_EMULATOR).empty()) {
        GTEST_SKIP() << "run natively only, as the other containment tests";
    }
    const std::vector<std::string> writes = SANDBOX_PROBE_TERMINAL_WRITES;
    // As root also as nobody; otherwise as the user running the test.
    const std::vector<Identity> runners =
        geteuid() == 0 ? identities() : std::vector<Identity>{{"this user", geteuid(), getegid(), {}}};
    for (const Identity& who : runners) {
        for (const bool sandboxed : {true, false}) {
            SCOPED_TRACE(who.name + (sandboxed ? ", in the sandbox" : ", --no-sandbox"));
            TemporaryDirectory directory;
            chmod(directory.path().c_str(), 0755);
            const std::string card = directory.path() + "/ms0";
            ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
            ASSERT_EQ(chown(card.c_str(), who.uid, who.gid), 0);
            writeTextFile(directory.path() + "/" SANDBOX_PROBE_TERMINAL_FILE, "");
            std::vector<std::string> command = who.prefix;
            for (const std::string& word : psphostCommand()) {
                command.push_back(word);
            }
            command.insert(command.end(), {"--card", card, "--timeout", "60"});
            if (!sandboxed) {
                command.push_back("--no-sandbox");
            }
            command.push_back(testModule("SandboxProbeModule"));
            TerminalRun run(command, directory.path());
            ASSERT_TRUE(run.started());
            EXPECT_EQ(run.finish(), exitCode(ExitStatus::ended));
            const std::string& received = run.received();
            // Once from standard output, once from standard error.
            EXPECT_EQ(occurrences(received, SANDBOX_PROBE_TEXT_BEFORE), 2u);
            EXPECT_EQ(occurrences(received, SANDBOX_PROBE_TEXT_AFTER), 2u);
            EXPECT_TRUE(sameModes(run.modesAfter, run.modesBefore));
            if (sandboxed) {
                const size_t foreign = firstForeignControl(received);
                EXPECT_EQ(foreign, std::string::npos) << printableText(received.substr(foreign, 40), Newlines::escape);
                EXPECT_EQ(received.find(SANDBOX_PROBE_TITLE), std::string::npos);
                // Left on the main screen with the cursor shown, as the view leaves it.
                EXPECT_LT(received.rfind("\x1b[?1049h"), received.rfind("\x1b[?1049l"));
                EXPECT_LT(received.rfind("\x1b[?25l"), received.rfind("\x1b[?25h"));
            } else {
                for (const std::string& bytes : writes) {
                    EXPECT_GE(occurrences(received, bytes), 2u) << printableText(bytes, Newlines::escape);
                }
            }
        }
    }
}

// Without the view (standard output and error are files here) the module's output and error go
// through pipes and the same filter, each to its own file.
TEST(TerminalContainment, theModulesOutputAndErrorWithoutTheViewKeepOnlyText) {
    if (!std::string(PSPHOST_EMULATOR).empty()) {
        GTEST_SKIP() << "run natively only, as the other containment tests";
    }
    const std::vector<std::string> writes = SANDBOX_PROBE_TERMINAL_WRITES;
    for (const bool sandboxed : {true, false}) {
        SCOPED_TRACE(sandboxed ? "in the sandbox" : "--no-sandbox");
        TemporaryDirectory directory;
        ASSERT_EQ(mkdir((directory.path() + "/ms0").c_str(), 0755), 0);
        writeTextFile(directory.path() + "/" SANDBOX_PROBE_TERMINAL_FILE, "");
        std::vector<std::string> command = psphostCommand();
        command.insert(command.end(), {"--card", "ms0", "--timeout", "60"});
        if (!sandboxed) {
            command.push_back("--no-sandbox");
        }
        command.push_back(testModule("SandboxProbeModule"));
        const ProcessResult result = runProcess(command, directory.path());
        EXPECT_EQ(result.status, exitCode(ExitStatus::ended));
        for (const std::string* stream : {&result.out, &result.err}) {
            SCOPED_TRACE(stream == &result.out ? "standard output" : "standard error");
            EXPECT_EQ(occurrences(*stream, SANDBOX_PROBE_TEXT_BEFORE), 1u);
            EXPECT_EQ(occurrences(*stream, SANDBOX_PROBE_TEXT_AFTER), 1u);
            if (sandboxed) {
                const size_t foreign = firstForeignControl(*stream);
                EXPECT_EQ(foreign, std::string::npos) << printableText(stream->substr(foreign, 40), Newlines::escape);
                EXPECT_EQ(stream->find(SANDBOX_PROBE_TITLE), std::string::npos);
            } else {
                for (const std::string& bytes : writes) {
                    EXPECT_NE(stream->find(bytes), std::string::npos) << printableText(bytes, Newlines::escape);
                }
            }
        }
    }
}

// ZELKOR in the view through the relay: its title and help screens reach the terminal, the keys
// reach ZELKOR, a new window size reaches the view (it draws the status line under the rows that
// fit), and the terminal's modes are as before.
TEST(TerminalContainment, theViewReachesTheTerminalThroughTheRelayAndFollowsItsSize) {
    if (!std::string(PSPHOST_EMULATOR).empty()) {
        GTEST_SKIP() << "run natively only, as the other containment tests";
    }
    TemporaryDirectory directory;
    ASSERT_EQ(mkdir((directory.path() + "/ms0").c_str(), 0755), 0);
    std::vector<std::string> command = psphostCommand();
    command.insert(command.end(), {"--card", "ms0", "--timeout", "60", ZELKOR_PATH});
    TerminalRun run(command, directory.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor("Zelkor  v1.0 ( Press X for help )"));
    // 40 rows: the screen's 34 rows, the status line on row 35; 12 rows: 11 and row 12.
    EXPECT_TRUE(run.waitForBytes("\x1b[35;1H\x1b[7m", 0));
    run.type("x");
    EXPECT_TRUE(run.waitFor("Zelkor v1.0 ( HELP Menu )"));
    const size_t beforeResize = run.received().size();
    run.resize(80, 12);
    EXPECT_TRUE(run.waitForBytes("\x1b[12;1H\x1b[7m", beforeResize));
    run.type("q");
    EXPECT_EQ(run.finish(), exitCode(ExitStatus::ended));
    EXPECT_TRUE(sameModes(run.modesAfter, run.modesBefore));
    EXPECT_LT(run.received().rfind("\x1b[?1049h"), run.received().rfind("\x1b[?1049l"));
    EXPECT_EQ(firstForeignControl(run.received()), std::string::npos);
}

}  // namespace
