// End-to-end runs of psphost as a user runs it: with scripts, with broken module files,
// with ZELKOR, and in a terminal (under tmux).
#include <gtest/gtest.h>

#include <linux/landlock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "host/screen_text.h"
#include "tests/runner/modules/runner_test_module.h"
#include "tests/runner/modules/sandbox_probe.h"
#include "tests/runner/psphost_command.h"
#include "tests/runner/run_process.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

const std::string zelkorTitle = "Zelkor  v1.0 ( Press X for help )";
// Every run is bounded, so that a hang fails the test (status 4) instead of blocking it.
const std::string runBound = "120";


std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Part of each one-line notice of a sandbox layer the system or the build does not offer: no
// Landlock, no system-call filter, no capability drop (qemu-user and the mipsel build have none).
const std::string sandboxNotice = "; the module runs with";

// Standard error without those notices, which come first: what the run itself printed.
std::string withoutSandboxNotice(std::string err) {
    while (firstLine(err).find(sandboxNotice) != std::string::npos) {
        err = err.substr(err.find('\n') + 1);
    }
    return err;
}

// The Landlock ABI version this system offers psphost; 0 for none.
int landlockAbi() {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The screen text of a PNG screenshot, read back with stb_image and the runner's decoder.
std::string pngScreenText(const std::string& path) {
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* rgb = stbi_load(path.c_str(), &width, &height, &channels, 3);
    EXPECT_NE(rgb, nullptr) << path;
    if (rgb == nullptr) {
        return "";
    }
    EXPECT_EQ(width, screenWidth);
    EXPECT_EQ(height, screenHeight);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    for (size_t index = 0; index < pixels.size(); ++index) {
        pixels[index] = 0xFF000000u | rgb[3 * index] | (rgb[3 * index + 1] << 8) | (rgb[3 * index + 2] << 16);
    }
    stbi_image_free(rgb);
    return screenText(decodeScreen(pixels));
}

class Runner : public ::testing::Test {
protected:
    TemporaryDirectory directory;

    std::string file(const std::string& name) const {
        return directory.path() + "/" + name;
    }

    // Runs psphost with a script on the module, on the card folder ms0 (made beforehand, so that
    // standard error holds only what the run printed); extra options go before the module file.
    ProcessResult runScript(const std::string& module, const std::string& script,
                            std::vector<std::string> options = {}) {
        writeTextFile(file("script.txt"), script);
        mkdir(file("ms0").c_str(), 0755);
        std::vector<std::string> arguments = psphostCommand();
        arguments.insert(arguments.end(),
                         {"--card", file("ms0"), "--timeout", runBound, "--script", file("script.txt")});
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(module);
        return runProcess(arguments, directory.path());
    }

    ProcessResult run(const std::vector<std::string>& options) {
        std::vector<std::string> arguments = psphostCommand();
        arguments.insert(arguments.end(), options.begin(), options.end());
        return runProcess(arguments, directory.path());
    }
};

TEST_F(Runner, aScriptDrivesTheModuleAndQuitEndsItThroughTheExitCallback) {
    const std::string module = testModule("RunnerTestModule");
    const ProcessResult result = runScript(module,
                                           "wait-text " RUNNER_TEST_TITLE " 600\n"
                                           "press CROSS 3    # hold for three frames\n"
                                           "wait-text Buttons 0x4000 100\n"
                                           "wait-text Buttons 0x0000 100\n"
                                           "screen\n"
                                           "hold L+R\n"
                                           "wait-text Buttons 0x0300 100\n"
                                           "screen\n"
                                           "quit\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutSandboxNotice(result.err), "");
    const std::string screen = RUNNER_TEST_TITLE "\nButtons 0x0000\n" + std::string(32, '\n');
    const std::string held = RUNNER_TEST_TITLE "\nButtons 0x0300\n" + std::string(32, '\n');
    EXPECT_EQ(result.out, screen + held);
    // module_start got the module's path as its argument, as on the console.
    EXPECT_EQ(readTextFile(file("ms0/runner_test.txt")), "start " + module + "\n");
}

TEST_F(Runner, theModuleEndingTheProgramItselfPrintsTheScreenWithScreen) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "wait-text " RUNNER_TEST_TITLE "\n"
                                           "hold SELECT+START\n"
                                           "wait 100000\n",
                                           {"--screen"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, RUNNER_TEST_TITLE "\nButtons 0x0009\n" + std::string(32, '\n'));
    EXPECT_NE(readTextFile(file("ms0/runner_test.txt")).find("exit\n"), std::string::npos);
}

TEST_F(Runner, withoutAnExitCallbackTheRunnerEndsTheProgramOnQuit) {
    const ProcessResult result =
        runScript(testModule("RunnerTestModuleNoCallback"), "wait-text " RUNNER_TEST_TITLE "\nquit\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("the module has registered no exit callback: the runner ends the program"),
              std::string::npos)
        << result.err;
}

TEST_F(Runner, whenEveryModuleThreadIsIdleTheRestOfTheScriptRunsAtOnce) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "wait-text " RUNNER_TEST_TITLE "\n"
                                           "press TRIANGLE\n"
                                           "wait 100000000\n"
                                           "wait-text Sleeping\n"
                                           "screen\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, RUNNER_TEST_TITLE "\nButtons 0x1000\nSleeping\n" + std::string(31, '\n'));
}

TEST_F(Runner, aWaitTextNotSeenInTimeExitsWith3AndTheScreenOnStandardError) {
    const ProcessResult result =
        runScript(testModule("RunnerTestModule"), "wait 5\nwait-text Never shown 30\nquit\n");
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("script line 2: the screen did not show \"Never shown\" within 30 frames"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(RUNNER_TEST_TITLE "\nButtons 0x0000\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(Runner, aScriptErrorExitsWith2NamingTheLineBeforeTheModuleStarts) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"), "wait 1\n\nprss CROSS\nquit\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("line 3: unknown command 'prss'"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(file("ms0/runner_test.txt")));
}

TEST_F(Runner, screenshotsDecodeToTheScreenText) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "hold CIRCLE\n"
                                           "wait-text Buttons 0x2000\n"
                                           "screenshot " + file("during.png") + "\n"
                                           "quit\n",
                                           {"--screen", "--screenshot", file("end.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(firstLine(result.out), RUNNER_TEST_TITLE);
    EXPECT_EQ(pngScreenText(file("end.png")), result.out);
    EXPECT_EQ(pngScreenText(file("during.png")), result.out);
}

TEST_F(Runner, theTimeoutEndsTheRunWith4AndTheScreenOnStandardError) {
    const ProcessResult result =
        runScript(testModule("RunnerTestModule"), "wait-text " RUNNER_TEST_TITLE "\nwait 100000000\n",
                  {"--vblank", "real", "--timeout", "1"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("timed out after 1 seconds"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(RUNNER_TEST_TITLE), std::string::npos) << result.err;
}

TEST_F(Runner, brokenModuleFilesExitWith1AndAClearMessage) {
    writeTextFile(file("text.so"), "not a module\n");
    const std::string good = readTextFile(testModule("RunnerTestModule"));
    writeTextFile(file("truncated.so"), good.substr(0, good.size() / 2));
    const std::pair<std::string, std::string> cases[] = {
        {file("missing.so"), "cannot open module file '" + file("missing.so") + "'"},
        {file("text.so"), "is not a module file: it is not an ELF file"},
        {file("truncated.so"), "is truncated"},
        {testModule("NoModuleInfo"), "it exports no module_info"},
        {testModule("UnknownImportModule"), "imports the unknown function 0xDEADBEEF from library 'NoSuchLibrary'"},
    };
    for (const auto& [module, message] : cases) {
        const ProcessResult result = runScript(module, "quit\n");
        EXPECT_EQ(result.status, 1) << module;
        EXPECT_EQ(result.err.rfind("psphost: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

// The probe module's report: each attempt's name and its result, 0 or the errno it got.
std::map<std::string, int> probeReport(const std::string& path) {
    std::map<std::string, int> report;
    std::istringstream lines(readTextFile(path));
    std::string name;
    int result = 0;
    while (lines >> name >> result) {
        report[name] = result;
    }
    return report;
}

TEST_F(Runner, theSandboxKeepsAModuleToItsCardAndOffTcp) {
    const int abi = landlockAbi();
    writeTextFile(file(SANDBOX_PROBE_OUTSIDE_FILE), "outside the card\n");
    ASSERT_EQ(mkdir(file("ms0").c_str(), 0755), 0);
    // The probe connects to this socket; the kernel completes the connection with no accept.
    int port = 0;
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    writeTextFile(file(SANDBOX_PROBE_PORT_FILE), std::to_string(port) + "\n");

    struct Case {
        std::vector<std::string> options;
        bool filesDenied;
        int tcpError;
    };
    // The system-call filter refuses every socket; without it, Landlock's TCP rules came with ABI 4.
    const Case cases[] = {
        {{}, abi >= 1, PSPHOST_FILTERED ? EPERM : abi >= 4 ? EACCES : 0},
        {{"--no-sandbox"}, false, 0},
    };
    for (const Case& probe : cases) {
        SCOPED_TRACE(probe.options.empty() ? "sandboxed, Landlock ABI " + std::to_string(abi) : probe.options[0]);
        std::remove(file(SANDBOX_PROBE_CREATED_FILE).c_str());
        std::remove(file(SANDBOX_PROBE_REPORT_FILE).c_str());
        std::vector<std::string> options = {"--card", file("ms0"), "--timeout", runBound};
        options.insert(options.end(), probe.options.begin(), probe.options.end());
        options.push_back(testModule("SandboxProbeModule"));
        const ProcessResult result = run(options);
        EXPECT_EQ(result.status, 0) << result.err;
        const bool noticeWanted = probe.options.empty() && (abi == 0 || !PSPHOST_FILTERED);
        EXPECT_EQ(result.err.find(sandboxNotice) != std::string::npos, noticeWanted) << result.err;
        EXPECT_EQ(withoutSandboxNotice(result.err), "");

        const int fileError = probe.filesDenied ? EACCES : 0;
        const int tcpError = probe.tcpError;
        const std::map<std::string, int> expected = {
            {"initialiser-read-outside", fileError},
            {"read-outside", fileError},
            {"create-outside", fileError},
            {"list-outside", fileError},
            {"read-inside", 0},
            {"tcp-bind", tcpError},
            {"tcp-connect", tcpError},
        };
        EXPECT_EQ(probeReport(file(SANDBOX_PROBE_REPORT_FILE)), expected);
        EXPECT_EQ(exists(file(SANDBOX_PROBE_CREATED_FILE)), !probe.filesDenied);
    }
    close(listener);
}

// Exit statuses of the command line: --help and --version 0 on standard output, every usage
// error 2 with its message and the pointer to --help on standard error, before anything runs.
TEST_F(Runner, commandLineExitStatuses) {
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: psphost [options] [--] MODULE_FILE\n", ""},
        {{"-h", "--card", file("not-made")}, 0, "Usage: psphost", ""},
        {{"--version"}, 0, "psphost " + std::string(PSPHOST_VERSION) + "\n", ""},
        {{}, 2, "", "psphost: no module file given\nTry 'psphost --help'.\n"},
        {{"-v", "M"}, 2, "", "psphost: unknown option '-v'\n"},
        {{"--scr", "x", "a.so"}, 2, "", "it could be --script, --screen or --screenshot"},
        {{"--vblank", "sometimes", testModule("RunnerTestModule")}, 2, "", "--vblank takes 'real' or 'virtual'"},
        {{"-t", "nan", testModule("RunnerTestModule")}, 2, "", "--timeout takes a number of seconds from 0"},
        {{"--", "-odd-name.so"}, 1, "", "cannot open module file '-odd-name.so'"},
    };
    for (const Case& line : cases) {
        SCOPED_TRACE(line.options.empty() ? "no arguments" : line.options[0]);
        const ProcessResult result = run(line.options);
        EXPECT_EQ(result.status, line.status) << result.err;
        EXPECT_EQ(result.out.rfind(line.out, 0), 0u) << result.out;
        EXPECT_NE(result.err.find(line.err), std::string::npos) << result.err;
        if (line.status != 1) {
            EXPECT_FALSE(exists(file("not-made")));
        }
    }
}

TEST_F(Runner, setUpErrorsNameTheFileAndTheReason) {
    ProcessResult result = run({"--script", file("none.txt"), testModule("RunnerTestModule")});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cannot read the script '" + file("none.txt") + "': No such file or directory"),
              std::string::npos)
        << result.err;
    result = runScript(testModule("RunnerTestModule"), "quit\n", {"--trace", file("no-such-trace.conf")});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cannot read the trace configuration '" + file("no-such-trace.conf") +
                              "': No such file or directory"),
              std::string::npos)
        << result.err;
    writeTextFile(file("calls.conf"), "call sceIoOpen 3 2,0,0 logBefore\n");
    result = runScript(testModule("RunnerTestModule"), "quit\n",
                       {"--trace", file("calls.conf"), "--trace-plugin", file("none.so")});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cannot load the trace plug-in: cannot open module file '" + file("none.so") +
                              "': No such file or directory"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(exists(file("ms0/runner_test.txt")));

    result = runScript(testModule("RunnerTestModule"), "quit\n", {"--screenshot", file("no-folder/end.png")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot write screenshot '" + file("no-folder/end.png") + "': No such file or directory"),
              std::string::npos)
        << result.err;
}

// A missing card folder is created only in an existing folder, and the runner says so.
TEST_F(Runner, theCardFolderIsCreatedOnlyWhereItsParentExists) {
    const std::string module = testModule("RunnerTestModule");
    ProcessResult result = run({"--card", file("typo/ms0"), "--script", "-", module});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("psphost: cannot create the card folder '" + file("typo/ms0") + "': its parent folder '" +
                              file("typo") + "' does not exist"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(exists(file("typo")));

    writeTextFile(file("plain"), "a file\n");
    result = run({"--card", file("plain"), "--script", "-", module});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("psphost: cannot use '" + file("plain") + "' as the card: Not a directory"),
              std::string::npos)
        << result.err;

    const std::string created = "psphost: created the card folder '" + file("card") + "'\n";
    writeTextFile(file("script.txt"), "quit\n");
    for (const bool made : {true, false}) {
        result = run({"--card", file("card"), "--script", file("script.txt"), "--timeout", runBound, module});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err.find(created) != std::string::npos, made) << result.err;
        EXPECT_TRUE(exists(file("card/runner_test.txt")));
    }
}

// A traced run whose log cannot be written stops before the module starts, with status 2 and
// the log's host path and the reason: a folder in the log's place, and a read-only card (as
// root a read-only bind mount in a mount namespace of its own, since root passes every mode
// check; as a user a card without write permission).
TEST_F(Runner, aTraceLogThatCannotBeWrittenStopsTheRunBeforeTheStart) {
    const std::string module = testModule("RunnerTestModule");
    writeTextFile(file("calls.conf"), "call sceIoOpen 3 2,0,0 logBefore\n");
    writeTextFile(file("script.txt"), "quit\n");
    ASSERT_EQ(mkdir(file("folder-card").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("folder-card/log.txt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("read-only-card").c_str(), 0755), 0);

    std::vector<std::string> psphost = psphostCommand();
    const std::vector<std::string> options = {"--timeout", runBound, "--script", file("script.txt"), "--trace",
                                              file("calls.conf")};
    auto traced = [&](const std::string& card, std::vector<std::string> prefix) {
        prefix.insert(prefix.end(), psphost.begin(), psphost.end());
        prefix.insert(prefix.end(), {"--card", card});
        prefix.insert(prefix.end(), options.begin(), options.end());
        prefix.push_back(module);
        return runProcess(prefix, directory.path());
    };
    const std::string readOnly = file("read-only-card");
    std::vector<std::string> readOnlyPrefix;
    std::string readOnlyReason = "permission denied";
    if (geteuid() == 0) {
        readOnlyPrefix = {"unshare", "-m", "sh", "-c",
                          "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && shift && exec \"$@\"",
                          readOnly, "-"};
        readOnlyReason = "read-only file system";
    } else {
        ASSERT_EQ(chmod(readOnly.c_str(), 0555), 0);
    }

    struct Case {
        std::string card;
        std::vector<std::string> prefix;
        std::string reason;
    };
    const Case cases[] = {
        {file("folder-card"), {}, "is a directory"},
        {readOnly, readOnlyPrefix, readOnlyReason},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.card);
        const ProcessResult result = traced(test.card, test.prefix);
        if (result.err.find("mount: ") != std::string::npos || result.err.find("unshare: ") != std::string::npos) {
            ADD_FAILURE() << "no read-only bind mount could be made here: " << result.err;
            continue;
        }
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find("psphost: cannot write the trace log '" + test.card + "/log.txt': " + test.reason),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(exists(test.card + "/runner_test.txt")) << "the module started";
    }
    EXPECT_TRUE(std::filesystem::is_directory(file("folder-card/log.txt")));
    EXPECT_FALSE(exists(readOnly + "/log.txt"));
    chmod(readOnly.c_str(), 0755);
}

TEST_F(Runner, zelkorShowsItsTitleAndQuitsThroughItsExitCallback) {
    const ProcessResult result = runScript(ZELKOR_PATH, "wait-text " + zelkorTitle + " 600\nscreen\nquit\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(withoutSandboxNotice(result.err), "");
    EXPECT_EQ(firstLine(result.out), zelkorTitle);
}

TEST_F(Runner, zelkorHelpScreenAndScreenshot) {
    const ProcessResult result = runScript(ZELKOR_PATH,
                                           "wait-text " + zelkorTitle + "\n"
                                           "press CROSS\n"
                                           "wait-text Zelkor v1.0 ( HELP Menu ) 300\n"
                                           "quit\n",
                                           {"--screen", "--screenshot", file("help.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(firstLine(result.out), "Zelkor v1.0 ( HELP Menu )");
    EXPECT_NE(result.out.find("START         - Start the tests\n"), std::string::npos) << result.out;
    EXPECT_EQ(pngScreenText(file("help.png")), result.out);
}

TEST_F(Runner, zelkorFailedWaitTextAndScriptError) {
    ProcessResult result = runScript(ZELKOR_PATH, "wait-text Write average 60\n");
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("script line 1: the screen did not show \"Write average\" within 60 frames"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(zelkorTitle), std::string::npos) << result.err;

    result = runScript(ZELKOR_PATH, "wait-text " + zelkorTitle + "\npress CROSS+CIRCLE+BOGUS\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("line 2: unknown button 'BOGUS'"), std::string::npos) << result.err;
}

// The interactive mode in a real terminal: tmux runs psphost with ZELKOR, the test reads the
// drawn pane, presses keys, and checks that the terminal comes back as it was.
// How the interactive run is ended: a tmux key, or a signal to psphost; and its status.
struct InteractiveEnd {
    const char* keys;    // for tmux send-keys; null: send the signal
    int signalNumber;
    const char* status;  // as the shell's $? shows it
};

void PrintTo(const InteractiveEnd& end, std::ostream* out) {
    *out << (end.keys != nullptr ? std::string("keys ") + end.keys : "signal " + std::to_string(end.signalNumber));
}

class InteractiveRunner : public ::testing::TestWithParam<InteractiveEnd> {
protected:
    TemporaryDirectory directory;
    std::string tmux;

    void SetUp() override {
        tmux = "tmux -L psphost_test_" + std::to_string(getpid()) + " -f /dev/null";
    }

    void TearDown() override {
        std::system((tmux + " kill-server 2>/dev/null").c_str());
    }

    std::string command(const std::string& text) {
        std::string output;
        FILE* pipe = popen(text.c_str(), "r");
        if (pipe == nullptr) {
            return output;
        }
        char buffer[4096];
        size_t count = 0;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, count);
        }
        pclose(pipe);
        return output;
    }

    // Waits (bounded, so a failure cannot hang) until the pane shows the text.
    bool paneShows(const std::string& text) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            if (command(tmux + " capture-pane -p -t runner 2>/dev/null").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool fileAppears(const std::string& path) {
        for (int attempt = 0; attempt < 600 && !exists(path); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return exists(path);
    }
};

TEST_P(InteractiveRunner, keysDriveTheModuleAndTheTerminalIsRestored) {
    const std::string dir = directory.path();
    std::string runner;
    for (const std::string& word : psphostCommand()) {
        runner += "'" + word + "' ";
    }
    writeTextFile(dir + "/run.sh",
                  "cd '" + dir + "'\n"
                  "stty -g > before\n" +
                  runner + "--card ms0 --timeout " + runBound + " '" ZELKOR_PATH "'\n"
                  "echo $? > status\n"
                  "stty -g > after\n"
                  "tmux display-message -p '#{alternate_on} #{cursor_flag}' > modes.tmp\n"
                  "mv modes.tmp modes\n"
                  "sleep 60\n");
    ASSERT_EQ(std::system((tmux + " new-session -d -s runner -x 100 -y 40 'sh " + dir + "/run.sh'").c_str()), 0);
    ASSERT_TRUE(paneShows(zelkorTitle));
    EXPECT_TRUE(paneShows("q quit"));
    std::system((tmux + " send-keys -t runner x").c_str());
    EXPECT_TRUE(paneShows("Zelkor v1.0 ( HELP Menu )"));
    const InteractiveEnd end = GetParam();
    if (end.keys != nullptr) {
        std::system((tmux + " send-keys -t runner " + end.keys).c_str());
    } else {
        // psphost (or the emulator running it) is the only child of the pane's shell.
        const std::string shell = command(tmux + " display-message -p -t runner '#{pane_pid}'");
        const std::string child = command("pgrep -P " + std::to_string(std::stoi(shell)));
        ASSERT_FALSE(child.empty());
        ASSERT_EQ(kill(std::stoi(child), end.signalNumber), 0);
    }
    ASSERT_TRUE(fileAppears(dir + "/modes"));
    EXPECT_EQ(readTextFile(dir + "/status"), std::string(end.status) + "\n");
    EXPECT_EQ(readTextFile(dir + "/after"), readTextFile(dir + "/before"));
    EXPECT_EQ(readTextFile(dir + "/modes"), "0 1\n");  // main screen, cursor shown
}

const InteractiveEnd interactiveEnds[] = {
    {"q", 0, "0"},
    {"C-c", 0, "0"},
    {nullptr, SIGTERM, "143"},
    {nullptr, SIGHUP, "129"},
};

std::string interactiveEndName(const ::testing::TestParamInfo<InteractiveEnd>& info) {
    const char* const names[] = {"quitKey", "controlC", "sigterm", "sighup"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Ends, InteractiveRunner, ::testing::ValuesIn(interactiveEnds), interactiveEndName);

}  // namespace
