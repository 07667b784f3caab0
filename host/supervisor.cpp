#include "host/supervisor.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "host/exit_status.h"
#include "host/printable_text.h"
#include "host/run_end.h"
#include "host/screenshot.h"
#include "host/terminal_relay.h"
#include "host/terminal_view.h"
#include "platform/host/host_control.h"

namespace {

// A child that has not ended this long after the --timeout deadline is killed: its own watchdog
// had the time to end the run (stopping the trace plug-in alone may take a second).
constexpr auto backstopGrace = std::chrono::seconds(3);
// How long the supervisor sleeps at most between two looks at the child, in case a SIGCHLD is lost.
constexpr auto longestWait = std::chrono::seconds(1);
// The dynamic loader's status when it gives up on an inconsistent file (after its own message).
constexpr int loaderGaveUpStatus = 127;

enum class Phase : int { settingUp, loading, running };

// How the child ended, for the terminal: through its own end, which restores the terminal and
// notes so, or cut short (a signal, or the dynamic loader giving up on a file).
enum class ChildEnd { ownEnd, cutShort };

constexpr int sharedObjectLimit = 64;
constexpr size_t sharedNameSize = 64;

// A loaded object of the child, as its crash report names it.
struct SharedObject {
    uintptr_t base = 0;  // load bias: an address less the bias is the offset within the file
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool module = false;
    char name[sharedNameSize] = {};
};

// What the child tells the supervisor. It lives in an anonymous shared mapping made before the
// fork: plain data and lock-free atomics only, written by the child, read by the supervisor once
// the child has ended.
struct SharedRecord {
    std::atomic<int> phase{static_cast<int>(Phase::settingUp)};
    std::atomic<int> loading{static_cast<int>(LoadedFile::module)};
    std::atomic<bool> terminalEntered{false};
    std::atomic<bool> terminalRestored{false};
    // The shown frame's settings, as the crash handler or the watchdog found them.
    std::atomic<bool> frameKnown{false};
    HostFrameBuffer frame;
    // Filled by the first crash handler to run.
    std::atomic<bool> crashed{false};
    int signalNumber = 0;
    uintptr_t faultAddress = 0;
    uintptr_t programCounter = 0;
    bool programCounterKnown = false;
    int objectCount = 0;
    SharedObject objects[sharedObjectLimit];
};

SharedRecord* shared = nullptr;
// The supervisor's side of the child's standard input, output and error; null with --no-sandbox.
std::unique_ptr<TerminalRelay> relay;
// The pipe that holds back the dynamic loader's messages while a file is loaded; -1 without one.
int loaderOutput[2] = {-1, -1};

const int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
// Sent to the supervisor, passed on to the child.
const int forwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A child that dies of one of these was ended from outside: the supervisor dies of it too.
const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

template <size_t count>
bool oneOf(int signalNumber, const int (&signals)[count]) {
    return std::find(signals, signals + count, signalNumber) != signals + count;
}

// ---- The child ----

bool programCounterOf(const void* context, uintptr_t& programCounter) {
    const auto* state = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    programCounter = static_cast<uintptr_t>(state->uc_mcontext.gregs[REG_RIP]);
    return true;
#elif defined(__aarch64__) || defined(__mips__)
    programCounter = static_cast<uintptr_t>(state->uc_mcontext.pc);
    return true;
#else
    (void)state;
    (void)programCounter;
    return false;
#endif
}

// Only async-signal-safe work: fill the record once, then die of the signal (SA_RESETHAND put
// the default action back; a fault comes again when the handler returns, a sent signal is raised).
void onCrash(int signalNumber, siginfo_t* info, void* context) {
    if (!shared->crashed.exchange(true)) {
        shared->signalNumber = signalNumber;
        shared->faultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
        shared->programCounterKnown = programCounterOf(context, shared->programCounter);
        shared->frame = hostFrameBufferWithoutLock();
        shared->frameKnown = true;
    }
    raise(signalNumber);
}

void installCrashHandlers() {
    struct sigaction crash {};
    crash.sa_sigaction = onCrash;
    crash.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&crash.sa_mask);
    for (int signalNumber : crashSignals) {
        sigaction(signalNumber, &crash, nullptr);
    }
}

void becomeChild(const sigset_t& previousMask, pid_t supervisor, int signals) {
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    close(signals);
    if (relay != nullptr) {
        relay->becomeChildSide();
    }
    // A supervisor that is killed outright takes its child with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) {
        raise(SIGKILL);
    }
    installCrashHandlers();
}

// Writes all bytes to standard error, retrying short writes; gives up on an error.
void writeToStandardError(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(STDERR_FILENO, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Moves what the loader pipe holds to standard error.
void passOnLoaderOutput() {
    if (loaderOutput[0] < 0) {
        return;
    }
    // Whatever was written while a file was loaded, made safe for the terminal: the dynamic
    // loader's messages quote bytes of the file.
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(loaderOutput[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(count));
    }
    const std::string shown = printableText(output, Newlines::keep);
    writeToStandardError(shown.data(), shown.size());
}

struct ObjectSearch {
    const void* moduleAddress;
};

int collectObject(dl_phdr_info* info, size_t, void* data) {
    if (shared->objectCount >= sharedObjectLimit) {
        return 1;
    }
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const auto& header = info->dlpi_phdr[index];
        if (header.p_type == PT_LOAD) {
            start = std::min<uintptr_t>(start, info->dlpi_addr + header.p_vaddr);
            end = std::max<uintptr_t>(end, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
    }
    if (end <= start) {
        return 0;
    }
    SharedObject& object = shared->objects[shared->objectCount++];
    object.base = info->dlpi_addr;
    object.start = start;
    object.end = end;
    const auto moduleAddress = reinterpret_cast<uintptr_t>(static_cast<ObjectSearch*>(data)->moduleAddress);
    object.module = moduleAddress >= start && moduleAddress < end;
    // The program itself has no name in the list.
    const char* path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "psphost";
    const char* slash = std::strrchr(path, '/');
    std::snprintf(object.name, sizeof object.name, "%s", slash != nullptr ? slash + 1 : path);
    return 0;
}

// ---- The supervisor ----

std::string signalName(int signalNumber) {
    const char* abbreviation = sigabbrev_np(signalNumber);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signalNumber);
}

std::string hexAddress(uintptr_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Where the crash happened: " at MODULE+0xOFFSET", or the address and what holds it outside the
// module; for a bad memory access also the address reached. Empty when the handler did not run.
std::string crashSite(const SharedRecord& record) {
    if (!record.crashed || !record.programCounterKnown) {
        return "";
    }
    const uintptr_t pc = record.programCounter;
    std::string site = " at " + hexAddress(pc) + ", outside the module";
    for (int index = 0; index < std::min(record.objectCount, sharedObjectLimit); ++index) {
        const SharedObject& object = record.objects[index];
        if (pc < object.start || pc >= object.end) {
            continue;
        }
        const std::string place = std::string(object.name) + "+" + hexAddress(pc - object.base);
        site = object.module ? " at " + place : " at " + hexAddress(pc) + " in " + place + ", outside the module";
        break;
    }
    if (record.signalNumber == SIGSEGV || record.signalNumber == SIGBUS) {
        site += " (bad address " + hexAddress(record.faultAddress) + ")";
    }
    return site;
}

class Supervisor {
public:
    Supervisor(const SupervisorSettings& settings, pid_t child, int signals, bool terminalSaved)
        : settings_(settings), child_(child), signals_(signals), terminalSaved_(terminalSaved) {}

    [[noreturn]] void run() {
        const int status = waitForChild();
        if (relay != nullptr) {
            relay->finish();
        }
        const SharedRecord& record = *shared;
        const auto phase = static_cast<Phase>(record.phase.load());
        if (killedAtBackstop_) {
            restoreTerminal(ChildEnd::cutShort);
            char message[64];
            std::snprintf(message, sizeof message, "timed out after %g seconds; the screen:", settings_.timeoutSeconds);
            report(message, ExitStatus::timedOut);
        }
        if (WIFEXITED(status)) {
            const int code = WEXITSTATUS(status);
            if (phase == Phase::loading && code == loaderGaveUpStatus) {
                restoreTerminal(ChildEnd::cutShort);
                finish(exitCode(loadFailureStatus()), loadFailure("the dynamic loader refused it as inconsistent"));
            }
            if (phase == Phase::loading) {
                passOnLoaderOutput();
            }
            restoreTerminal(ChildEnd::ownEnd);
            finish(code, "");
        }
        const int signalNumber = WTERMSIG(status);
        restoreTerminal(ChildEnd::cutShort);
        if (signalNumber == forwarded_ || oneOf(signalNumber, endingSignals)) {
            dieOf(signalNumber);
        }
        const bool crash = oneOf(signalNumber, crashSignals);
        if (phase == Phase::loading && crash) {
            finish(exitCode(loadFailureStatus()),
                   loadFailure("the dynamic loader crashed on it (" + signalName(signalNumber) + ")"));
        }
        std::string message;
        if (phase != Phase::running) {
            message = "the module's process died before the module was loaded: " + signalName(signalNumber);
        } else if (crash) {
            message = "the module crashed: " + signalName(signalNumber) + crashSite(record);
        } else {
            message = "the module's process was killed by " + signalName(signalNumber);
        }
        report(message + "; the screen:", ExitStatus::moduleCrashed);
    }

private:
    // Waits for the child to end, relaying its input and output and passing the forwarded signals
    // on; at the backstop kills it.
    int waitForChild() {
        const auto backstop = settings_.deadline + backstopGrace;
        for (;;) {
            int status = 0;
            const pid_t ended = waitpid(child_, &status, WNOHANG);
            if (ended == child_) {
                return status;
            }
            auto wait = std::chrono::steady_clock::duration(longestWait);
            if (settings_.timeoutSeconds > 0) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= backstop) {
                    kill(child_, SIGKILL);
                    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
                    }
                    killedAtBackstop_ = true;
                    return status;
                }
                wait = std::min(wait, backstop - now);
            }
            const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            std::vector<pollfd> entries{{signals_, POLLIN, 0}};
            if (relay != nullptr) {
                relay->addPollEntries(entries);
            }
            if (poll(entries.data(), entries.size(), static_cast<int>(milliseconds)) <= 0) {
                continue;
            }
            if (entries[0].revents != 0) {
                takeSignals();
            }
            if (relay != nullptr) {
                relay->relay(entries.data() + 1);
            }
        }
    }

    void takeSignals() {
        signalfd_siginfo info;
        while (read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int received = static_cast<int>(info.ssi_signo);
            if (received == SIGCHLD) {
                continue;
            }
            if (received == SIGWINCH) {
                relay->windowChanged();
                continue;
            }
            forwarded_ = received;
            kill(child_, received);
        }
    }

    // The terminal as it was before the fork, when the child had changed it and not put it back
    // (with the relay, the child had a terminal of its own: the relay restores the user's).
    void restoreTerminal(ChildEnd end) {
        if (!terminalSaved_ || !shared->terminalEntered) {
            return;
        }
        if (end == ChildEnd::ownEnd && shared->terminalRestored) {
            return;
        }
        resetTerminal();
    }

    ExitStatus loadFailureStatus() const {
        return static_cast<LoadedFile>(shared->loading.load()) == LoadedFile::module ? ExitStatus::failed
                                                                                      : ExitStatus::setupError;
    }

    std::string loadFailure(const std::string& reason) const {
        if (static_cast<LoadedFile>(shared->loading.load()) == LoadedFile::module) {
            return "cannot load module file '" + settings_.modulePath + "': " + reason;
        }
        return "cannot load the trace plug-in '" + settings_.tracePluginPath + "': " + reason;
    }

    // The message, the screen the child showed (from the video memory both processes share) on
    // standard error, the --screenshot file; then ends with the status.
    [[noreturn]] void report(const std::string& message, ExitStatus status) {
        std::fprintf(stderr, "psphost: %s\n", message.c_str());
        if (shared->frameKnown) {
            hostSetFrameBuffer(shared->frame);
        }
        std::fputs(captureScreenText().c_str(), stderr);
        std::string error;
        if (!settings_.screenshotPath.empty() && !captureScreenshot(settings_.screenshotPath, error)) {
            std::fprintf(stderr, "psphost: %s\n", error.c_str());
        }
        finish(exitCode(status), "");
    }

    // Ends with code: the child's own status passed on, or the supervisor's verdict.
    [[noreturn]] static void finish(int status, const std::string& message) {
        if (!message.empty()) {
            std::fprintf(stderr, "psphost: %s\n", message.c_str());
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }

    [[noreturn]] static void dieOf(int signalNumber) {
        std::fflush(stdout);
        std::fflush(stderr);
        signal(signalNumber, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(signalNumber);
        _exit(128 + signalNumber);
    }

    const SupervisorSettings& settings_;
    const pid_t child_;
    const int signals_;
    const bool terminalSaved_;
    int forwarded_ = 0;
    bool killedAtBackstop_ = false;
};

}  // namespace

void superviseRun(const SupervisorSettings& settings) {
    void* memory = mmap(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "psphost: cannot make the record shared with the module's process: %s\n",
                     std::strerror(errno));
        _exit(exitCode(ExitStatus::failed));
    }
    shared = new (memory) SharedRecord();
    if (pipe2(loaderOutput, O_CLOEXEC | O_NONBLOCK) != 0) {
        loaderOutput[0] = loaderOutput[1] = -1;
    }
    if (settings.relayOutput) {
        relay = std::make_unique<TerminalRelay>();
        std::string error;
        if (!relay->prepare(settings.interactive, error)) {
            std::fprintf(stderr, "psphost: %s\n", error.c_str());
            _exit(exitCode(ExitStatus::failed));
        }
    }
    const bool terminalSaved = settings.interactive && relay == nullptr && rememberTerminalModes();

    // The supervisor takes the signals it waits for from a signalfd: blocked from before the
    // fork, so that none is lost in between; the child unblocks them at once. Signals the caller
    // had ignored stay ignored, and are not passed on.
    signal(SIGCHLD, SIG_DFL);
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    if (relay != nullptr && settings.interactive) {
        sigaddset(&waited, SIGWINCH);
    }
    for (int signalNumber : forwardedSignals) {
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            sigaddset(&waited, signalNumber);
        }
    }
    sigset_t previousMask;
    sigprocmask(SIG_BLOCK, &waited, &previousMask);
    const int signals = signalfd(-1, &waited, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        std::fprintf(stderr, "psphost: cannot wait for signals: %s\n", std::strerror(errno));
        _exit(exitCode(ExitStatus::failed));
    }

    std::fflush(nullptr);
    const pid_t supervisor = getpid();
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "psphost: cannot start the module's process: %s\n", std::strerror(errno));
        _exit(exitCode(ExitStatus::failed));
    }
    if (child == 0) {
        becomeChild(previousMask, supervisor, signals);
        return;
    }
    if (relay != nullptr) {
        relay->startRelaying(child);
        if (settings.timeoutSeconds > 0) {
            relay->giveUpWritingAt(settings.deadline + backstopGrace);
        }
    }
    Supervisor(settings, child, signals, terminalSaved).run();
}

bool loadSupervised(LoadedFile file, const std::function<bool()>& load) {
    shared->loading = static_cast<int>(file);
    shared->phase = static_cast<int>(Phase::loading);
    const int savedError = loaderOutput[1] < 0 ? -1 : fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedError >= 0) {
        dup2(loaderOutput[1], STDERR_FILENO);
    }
    const bool loaded = load();
    if (savedError >= 0) {
        std::fflush(stderr);
        dup2(savedError, STDERR_FILENO);
        close(savedError);
        passOnLoaderOutput();
    }
    shared->phase = static_cast<int>(Phase::settingUp);
    return loaded;
}

void supervisedRunStarts(const LoadedModule& module) {
    shared->objectCount = 0;
    ObjectSearch search{module.info};
    dl_iterate_phdr(collectObject, &search);
    // The child has no more use for the loader pipe.
    for (int& end : loaderOutput) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
    shared->phase = static_cast<int>(Phase::running);
}

bool enterSupervisedTerminal(std::string& error) {
    // Noted first: a child killed while it changes the modes still gets its terminal restored.
    shared->terminalEntered = true;
    if (!enterTerminal(error)) {
        return false;
    }
    setRunEndTerminalRestore([] {
        closeTerminal();
        shared->terminalRestored = true;
    });
    return true;
}

void shareShownFrame() {
    shared->frame = hostFrameBufferWithoutLock();
    shared->frameKnown = true;
}
