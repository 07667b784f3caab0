// psphost: runs a module file on the desktop stand-in for the console, as the console's
// loader and shell do. It loads the module, binds its imports, starts it, and keeps
// running until the module ends the program; meanwhile it shows the screen in the
// terminal and feeds it keys, or follows a script frame by frame. The module runs in a child
// process that this one supervises (host/supervisor.h).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "host/address_layout.h"
#include "host/error_names.h"
#include "host/input_file.h"
#include "host/module_loader.h"
#include "host/run_end.h"
#include "host/runner_options.h"
#include "host/sandbox.h"
#include "host/screenshot.h"
#include "host/script.h"
#include "host/supervisor.h"
#include "host/terminal_view.h"
#include "host/trace_installer.h"
#include "host/trace_log.h"
#include "host/trace_reports.h"
#include "platform/host/host_control.h"

namespace {

// How long a quit request waits for the module to register an exit callback (it may be
// starting up) before the runner ends the program itself, as the system would.
constexpr auto exitCallbackGrace = std::chrono::seconds(1);

std::atomic<bool> quitDelivered{false};

// Delivers the system's quit request once. Without an exit callback the runner ends the
// program itself, as a normal end.
void deliverQuit() {
    if (quitDelivered.exchange(true)) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + exitCallbackGrace;
    while (!hostRequestQuit()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            endRun(ExitStatus::ended, "the module has registered no exit callback: the runner ends the program");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool readScript(const std::string& path, std::vector<ScriptCommand>& commands, std::string& error) {
    std::istringstream text;
    std::istream* input = &std::cin;
    if (path != "-") {
        std::vector<char> bytes;
        if (!readUserFile(path, scriptRole, bytes, error)) {
            return false;
        }
        text.str(std::string(bytes.begin(), bytes.end()));
        input = &text;
    }
    if (!parseScript(*input, commands, error)) {
        error = "script '" + path + "', " + error;
        return false;
    }
    return true;
}

// Ends the run as timed out at the deadline of --timeout, from a thread of its own.
void startWatchdog(std::chrono::steady_clock::time_point deadline, double seconds) {
    std::thread([deadline, seconds] {
        std::this_thread::sleep_until(deadline);
        shareShownFrame();
        char message[64];
        std::snprintf(message, sizeof message, "timed out after %g seconds; the screen:", seconds);
        endRun(ExitStatus::timedOut, message, ScreenTo::standardError);
    }).detach();
}

// Script mode: the script steps at every frame on the module's thread; the runner's main
// thread delivers the quit request and runs the rest of the script at once if the module's
// threads all fall idle (no frame would ever come then).
class ScriptSession {
public:
    explicit ScriptSession(std::vector<ScriptCommand> commands) : script_(std::move(commands), actions()) {
        hostSetFrameHook([this](uint64_t) { script_.onFrame(); });
    }

    [[noreturn]] void run() {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return quitWanted_; });
            if (quitWanted_) {
                lock.unlock();
                deliverQuit();
                for (;;) {
                    pause();
                }
            }
            lock.unlock();
            if (!script_.finished() && hostWaitThreadsIdle(0)) {
                script_.runWithoutFrames();
            }
        }
    }

private:
    ScriptActions actions() {
        ScriptActions actions;
        actions.setButtons = [](uint32_t buttons) { hostSetButtons(buttons); };
        actions.screenText = [] { return captureScreenText(); };
        actions.printScreen = [](const std::string& text) {
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        };
        actions.screenshot = [](const std::string& file, std::string& error) {
            return captureScreenshot(file, error);
        };
        actions.requestQuit = [this] {
            // Delivered at once, at the frame where the script ends, so that the module's
            // other threads stop at their next platform call whatever the main thread's
            // timing; the main thread waits only for an exit callback not registered yet.
            if (hostRequestQuit()) {
                quitDelivered = true;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            quitWanted_ = true;
            changed_.notify_one();
        };
        actions.fail = [](const std::string& message) {
            endRun(ExitStatus::scriptFailed, message + "; the screen:", ScreenTo::standardError);
        };
        return actions;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool quitWanted_ = false;
    ScriptRunner script_;
};

}  // namespace

int main(int argc, char** argv) {
    RunnerOptions options;
    std::string error;
    if (!parseRunnerOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "psphost: %s\nTry 'psphost --help'.\n", error.c_str());
        return exitCode(ExitStatus::setupError);
    }
    if (options.help || options.version) {
        std::fputs((options.help ? runnerUsage() : runnerVersion()).c_str(), stdout);
        return exitCode(ExitStatus::ended);
    }
    if (!options.traceConfig.empty() && !options.randomizeAddresses) {
        runWithoutAddressRandomisation(argv);
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options.timeoutSeconds));

    const bool scripted = !options.scriptPath.empty();
    std::vector<ScriptCommand> commands;
    if (scripted && !readScript(options.scriptPath, commands, error)) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::setupError);
    }
    // Every file the user named, before anything waits on one and before the sandbox, which
    // would leave a folder out and so make it EACCES: a regular file, or for the screenshot
    // nothing yet; the module file 1, the trace's files 2, the screenshot 1 as at the end.
    if (!checkUserFileToRead(options.modulePath, moduleFileRole, error)) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::failed);
    }
    if (!options.traceConfig.empty() &&
        (!checkUserFileToRead(options.traceConfig, traceConfigRole, error) ||
         !checkUserFileToRead(options.tracePlugin.empty() ? defaultTracePlugin() : options.tracePlugin,
                              tracePluginRole, error))) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::setupError);
    }
    if (!options.screenshotPath.empty() && !checkUserFileToWrite(options.screenshotPath, screenshotRole, error)) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::failed);
    }
    const bool interactive = !scripted && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);

    HostCardRootSetup card;
    if (!hostSetCardRoot(options.cardDirectory, &card)) {
        std::fprintf(stderr, "psphost: %s\n", card.error.c_str());
        return exitCode(ExitStatus::setupError);
    }
    if (card.created) {
        std::fprintf(stderr, "psphost: created the card folder '%s'\n", options.cardDirectory.c_str());
    }
    hostSetUserMemorySize(options.memoryMiB * 1024u * 1024u);
    const bool realVblank =
        options.vblank == VblankChoice::real || (options.vblank == VblankChoice::byMode && !scripted);
    hostSetVblankMode(realVblank ? HostVblankMode::real : HostVblankMode::virtualFrames);
    setRunEndOutputs(options.printScreen, options.screenshotPath);
    hostSetExitHandler([] { endRun(ExitStatus::ended); });

    // The report files are opened now: once the sandbox is on, the process opens no file outside the card.
    if (!openTraceReports(options, error)) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::setupError);
    }
    // The module runs in a child process; this one stays its supervisor and returns only there.
    SupervisorSettings supervision;
    supervision.modulePath = options.modulePath;
    if (!options.traceConfig.empty()) {
        supervision.tracePluginPath = options.tracePlugin.empty() ? defaultTracePlugin() : options.tracePlugin;
    }
    supervision.interactive = interactive;
    supervision.timeoutSeconds = options.timeoutSeconds;
    supervision.deadline = deadline;
    supervision.screenshotPath = options.screenshotPath;
    supervision.relayOutput = options.sandbox;
    hostVideoMemory();  // mapped before the fork, so that the supervisor can show the screen
    superviseRun(supervision);

    // Before the module file is loaded (its initialisers are module code too) and while this is
    // the only thread, so that every later thread inherits the restriction.
    if (options.sandbox) {
        SandboxOutcome sandbox;
        if (!enterSandbox(runnerSandboxRules(options, hostCardRoot(), commands), sandbox, error)) {
            std::fprintf(stderr, "psphost: %s (--no-sandbox runs without it)\n", error.c_str());
            return exitCode(ExitStatus::failed);
        }
        for (const std::string& notice : sandbox.notices) {
            std::fprintf(stderr, "psphost: %s\n", notice.c_str());
        }
    }
    if (options.timeoutSeconds > 0) {
        startWatchdog(deadline, options.timeoutSeconds);
    }

    LoadedModule module;
    if (!loadSupervised(LoadedFile::module, [&] { return loadModule(options.modulePath, module, error); })) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::failed);
    }
    if (!options.traceConfig.empty() && (!loadSupervised(LoadedFile::tracePlugin, [&] {
                                             return installTrace(options.traceConfig, options.tracePlugin, module, error);
                                         }) ||
                                         !startTraceLog(options.modulePath, options.traceConfig, error))) {
        std::fprintf(stderr, "psphost: %s\n", error.c_str());
        return exitCode(ExitStatus::setupError);
    }
    supervisedRunStarts(module);

    if (interactive) {
        if (!enterSupervisedTerminal(error)) {
            std::fprintf(stderr, "psphost: %s\n", error.c_str());
            return exitCode(ExitStatus::failed);
        }
    }
    std::unique_ptr<ScriptSession> session;
    if (scripted) {
        // The frame hook must be in place before the module's first frame.
        session = std::make_unique<ScriptSession>(std::move(commands));
    }

    // As the console's loader does, module_start gets the module's path as its argument.
    std::vector<char> argument(options.modulePath.begin(), options.modulePath.end());
    argument.push_back('\0');
    const int started = startModule(module, static_cast<SceSize>(argument.size()), argument.data());
    if (started < 0) {
        endRun(ExitStatus::failed, "module_start failed with " + describeResultWord(static_cast<uint32_t>(started)));
    }

    if (interactive) {
        runTerminalView(deliverQuit);
    }
    if (session) {
        session->run();
    }
    for (;;) {
        pause();
    }
}
