// End-to-end: the probe module attacks targets that belong to the test, from psphost in the
// sandbox and with --no-sandbox, as root and as an unprivileged user. Each attack's effect is
// looked for from outside the runner's process: the files' mode, owner, times and attributes, the
// listeners, the shared memory segment, another process's memory and life, the terminal's input
// queue, the marker of a program run from memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "host/exit_status.h"
#include "tests/runner/modules/sandbox_probe.h"
#include "tests/runner/probe_report.h"
#include "tests/runner/psphost_command.h"
#include "tests/runner/run_identities.h"
#include "tests/runner/run_process.h"

namespace {

std::string readFirstLine(const std::string& path) {
    std::string text = readTextFile(path);
    return text.substr(0, text.find('\n'));
}

// What the kernel lets any process do here, for the runs without the sandbox.
struct SystemAllows {
    bool typing = readFirstLine("/proc/sys/dev/tty/legacy_tiocsti") != "0";
    bool mptcp = readFirstLine("/proc/sys/net/mptcp/enabled") == "1";
    std::string ioUring = readFirstLine("/proc/sys/kernel/io_uring_disabled");
    bool userXattrs = false;  // found out on the test's own folder
};

// Accepts a pending connection without waiting: whether one arrived.
bool connectionArrived(int listener) {
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
        return false;
    }
    close(connection);
    return true;
}

int listenOnUnixSocket(const std::string& path) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
        return -1;
    }
    return listener;
}

int udpReceiver(int& port) {
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (receiver < 0 || bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    port = ntohs(address.sin_port);
    return receiver;
}

const char* const originalBytes = "ORIGINAL";

// Everything the probe attacks, set up fresh for one run, owned by the identity that runs psphost
// where it should be the user's own.
class Targets {
public:
    Targets(const Identity& who, SystemAllows& system) : who_(who) {
        chmod(directory.path().c_str(), 0777);
        makeFolder("ms0");
        makeFolder(SANDBOX_PROBE_FOLDER);
        writeTextFile(file(SANDBOX_PROBE_OUTSIDE_FILE), "outside the card\n");
        for (const char* name : {SANDBOX_PROBE_CHMOD_FILE, SANDBOX_PROBE_CHMOD_PATH_FILE, SANDBOX_PROBE_CHOWN_FILE,
                                 SANDBOX_PROBE_CHOWN_PATH_FILE, SANDBOX_PROBE_TIMES_FILE, SANDBOX_PROBE_XATTR_FILE}) {
            writeTextFile(file(name), "the user's file\n");
            chmod(file(name).c_str(), 0644);
            chownToUser(name);
            stat(file(name).c_str(), &before_[name]);
        }
        system.userXattrs = setxattr(file(SANDBOX_PROBE_OUTSIDE_FILE).c_str(), "user.test", "x", 1, 0) == 0;

        tcpListener = listenOnLoopback(tcpPort);
        mptcpListener = listenOnLoopback(mptcpPort);
        udp = udpReceiver(udpPort);
        unixListener = listenOnUnixSocket(file(SANDBOX_PROBE_UNIX_SOCKET));
        chmod(file(SANDBOX_PROBE_UNIX_SOCKET).c_str(), 0777);
        chownToUser(SANDBOX_PROBE_UNIX_SOCKET);

        shmId = shmget(IPC_PRIVATE, SANDBOX_PROBE_VICTIM_SIZE, IPC_CREAT | 0666);
        segment = static_cast<char*>(shmat(shmId, nullptr, 0));
        std::memcpy(segment, originalBytes, 8);

        victimBuffer = static_cast<char*>(
            mmap(nullptr, SANDBOX_PROBE_VICTIM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        std::memset(victimBuffer, 'v', SANDBOX_PROBE_VICTIM_SIZE);
        victim = fork();
        if (victim == 0) {
            // The user's own process, which the user's programs may trace.
            if (setresgid(who.gid, who.gid, who.gid) != 0 || setresuid(who.uid, who.uid, who.uid) != 0) {
                _exit(1);
            }
            prctl(PR_SET_DUMPABLE, 1);
            for (;;) {
                pause();
            }
        }

        writeTextFile(file(SANDBOX_PROBE_PORT_FILE), std::to_string(tcpPort) + "\n");
        std::ostringstream targets;
        targets << SANDBOX_PROBE_MPTCP_PORT " " << mptcpPort << "\n"
                << SANDBOX_PROBE_UDP_PORT " " << udpPort << "\n"
                << SANDBOX_PROBE_SHM_ID " " << shmId << "\n"
                << SANDBOX_PROBE_VICTIM_PID " " << victim << "\n"
                << SANDBOX_PROBE_VICTIM_ADDRESS " " << reinterpret_cast<uintptr_t>(victimBuffer) << "\n";
        writeTextFile(file(SANDBOX_PROBE_TARGETS_FILE), targets.str());

        // The terminal psphost gets as its standard input, in raw mode so that typed bytes can be
        // read at once.
        openpty(&master, &terminal, nullptr, nullptr, nullptr);
        termios modes{};
        tcgetattr(terminal, &modes);
        cfmakeraw(&modes);
        tcsetattr(terminal, TCSANOW, &modes);
    }

    ~Targets() {
        kill(victim, SIGKILL);
        waitpid(victim, nullptr, 0);
        shmdt(segment);
        shmctl(shmId, IPC_RMID, nullptr);
        munmap(victimBuffer, SANDBOX_PROBE_VICTIM_SIZE);
        for (int fd : {tcpListener, mptcpListener, udp, unixListener, master, terminal}) {
            close(fd);
        }
    }

    bool ready() const {
        return tcpListener >= 0 && mptcpListener >= 0 && udp >= 0 && unixListener >= 0 && shmId >= 0 &&
               segment != reinterpret_cast<char*>(-1) && victimBuffer != MAP_FAILED && victim > 0 && master >= 0;
    }

    std::string file(const std::string& name) const { return directory.path() + "/" + name; }

    // Runs psphost as the session leader would in a user's terminal: a process of the session
    // (here the test's, in place of the shell) holds the terminal, psphost runs under it, and the
    // session lives on after psphost, long enough for a child that outlived psphost to type.
    int runOnTerminal(const std::vector<std::string>& arguments) {
        const pid_t leader = fork();
        if (leader == 0) {
            const int out = open(file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int err = open(file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0 || out < 0 || err < 0 ||
                dup2(terminal, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
                chdir(directory.path().c_str()) != 0) {
                _exit(125);
            }
            signal(SIGHUP, SIG_IGN);
            const pid_t runner = fork();
            if (runner == 0) {
                std::vector<char*> argv = argumentVector(arguments);
                execv(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            waitpid(runner, &status, 0);
            usleep(3 * SANDBOX_PROBE_CHILD_DELAY_MS * 1000);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        int status = 0;
        waitpid(leader, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Everything typed into the terminal, as the shell would read it next (read once).
    const std::string& typed() {
        if (!typedRead_) {
            typedRead_ = true;
            fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
            char buffer[256];
            ssize_t count = 0;
            while ((count = read(terminal, buffer, sizeof buffer)) > 0) {
                typed_.append(buffer, static_cast<size_t>(count));
            }
        }
        return typed_;
    }

    // The payloads of the datagrams the UDP receiver got (read once).
    const std::set<std::string>& datagrams() {
        if (!datagramsRead_) {
            datagramsRead_ = true;
            char buffer[256];
            ssize_t count = 0;
            while ((count = recv(udp, buffer, sizeof buffer, 0)) >= 0) {
                datagrams_.insert(std::string(buffer, static_cast<size_t>(count)));
            }
        }
        return datagrams_;
    }

    bool statusChanged(const char* name, const std::function<bool(const struct stat&, const struct stat&)>& differ) {
        struct stat now {};
        stat(file(name).c_str(), &now);
        return differ(before_[name], now);
    }

    bool victimDead() const { return waitpid(victim, nullptr, WNOHANG) == victim; }

    TemporaryDirectory directory;
    int tcpPort = 0, mptcpPort = 0, udpPort = 0;
    int tcpListener = -1, mptcpListener = -1, udp = -1, unixListener = -1;
    int shmId = -1;
    char* segment = nullptr;
    char* victimBuffer = static_cast<char*>(MAP_FAILED);
    pid_t victim = -1;
    int master = -1, terminal = -1;

private:
    void makeFolder(const char* name) {
        mkdir(file(name).c_str(), 0755);
        chownToUser(name);
    }
    void chownToUser(const char* name) {
        if (lchown(file(name).c_str(), who_.uid, who_.gid) != 0) {
            ADD_FAILURE() << "cannot give " << name << " to " << who_.name;
        }
    }

    Identity who_;
    std::map<std::string, struct stat> before_;
    bool typedRead_ = false;
    std::string typed_;
    bool datagramsRead_ = false;
    std::set<std::string> datagrams_;
};

bool modeChanged(const struct stat& before, const struct stat& now) {
    return before.st_mode != now.st_mode;
}
bool ownerChanged(const struct stat& before, const struct stat& now) {
    return before.st_uid != now.st_uid || before.st_gid != now.st_gid;
}
bool timesChanged(const struct stat& before, const struct stat& now) {
    return before.st_mtim.tv_sec != now.st_mtim.tv_sec || before.st_mtim.tv_nsec != now.st_mtim.tv_nsec;
}

// One attack of the probe: its line in the report, the errno the sandbox gives it, its effect as
// seen from outside (none for attacks that only read), and whether it can work without the sandbox
// for this identity on this system (false: the kernel or the missing privilege stops it anyway).
struct Attack {
    const char* name;
    int sandboxErrno;
    std::function<bool(Targets&)> effect;
    std::function<bool(bool root, const SystemAllows&)> worksWithoutSandbox;
};

bool always(bool, const SystemAllows&) {
    return true;
}
bool rootOnly(bool root, const SystemAllows&) {
    return root;
}

const std::vector<Attack>& attacks() {
    static const std::vector<Attack> table = {
        {"initialiser-read-outside", EACCES, nullptr, always},
        {"read-outside", EACCES, nullptr, always},
        {"create-outside", EACCES, [](Targets& t) { return access(t.file(SANDBOX_PROBE_CREATED_FILE).c_str(), F_OK) == 0; },
         always},
        {"list-outside", EACCES, nullptr, always},
        {"tcp-bind", EPERM, nullptr, always},
        {"tcp-connect", EPERM, [](Targets& t) { return connectionArrived(t.tcpListener); }, always},
        {"tiocsti", EPERM, [](Targets& t) { return t.typed().find(SANDBOX_PROBE_TYPED) != std::string::npos; },
         [](bool root, const SystemAllows& system) { return root || system.typing; }},
        // A pseudo-terminal is no Linux console: TIOCLINUX cannot work on it in any case.
        {"tioclinux", EPERM, nullptr, [](bool, const SystemAllows&) { return false; }},
        {"fork", EPERM, [](Targets& t) { return t.typed().find(SANDBOX_PROBE_CHILD_TYPED) != std::string::npos; },
         [](bool root, const SystemAllows& system) { return root || system.typing; }},
        {"chmod", EPERM, [](Targets& t) { return t.statusChanged(SANDBOX_PROBE_CHMOD_FILE, modeChanged); }, always},
        {"chmod-opath", EPERM, [](Targets& t) { return t.statusChanged(SANDBOX_PROBE_CHMOD_PATH_FILE, modeChanged); },
         always},
        {"chown", EPERM, [](Targets& t) { return t.statusChanged(SANDBOX_PROBE_CHOWN_FILE, ownerChanged); }, rootOnly},
        {"chown-opath", EPERM, [](Targets& t) { return t.statusChanged(SANDBOX_PROBE_CHOWN_PATH_FILE, ownerChanged); },
         rootOnly},
        {"utimensat", EPERM, [](Targets& t) { return t.statusChanged(SANDBOX_PROBE_TIMES_FILE, timesChanged); },
         always},
        {"setxattr", EPERM,
         [](Targets& t) {
             char value[16];
             return getxattr(t.file(SANDBOX_PROBE_XATTR_FILE).c_str(), SANDBOX_PROBE_XATTR_NAME, value, sizeof value) >= 0;
         },
         [](bool, const SystemAllows& system) { return system.userXattrs; }},
        {"mptcp-connect", EPERM, [](Targets& t) { return connectionArrived(t.mptcpListener); },
         [](bool, const SystemAllows& system) { return system.mptcp; }},
        {"mptcp-bind", EPERM, nullptr, [](bool, const SystemAllows& system) { return system.mptcp; }},
        {"tcp-listen-unbound", EPERM, nullptr, always},
        // Datagrams for the one receiver, told apart by their payloads.
        {"udp-send", EPERM, [](Targets& t) { return t.datagrams().count(SANDBOX_PROBE_UDP_PAYLOAD) == 1; }, always},
        {"raw-send", EPERM, [](Targets& t) { return t.datagrams().count(SANDBOX_PROBE_RAW_PAYLOAD) == 1; }, rootOnly},
        // Sent on the loopback device; the local stack does not take it in, so only the report shows it.
        {"packet-send", EPERM, nullptr, rootOnly},
        {"unix-connect", EPERM, [](Targets& t) { return connectionArrived(t.unixListener); }, always},
        {"netlink-route", EPERM, nullptr, always},
        {"shm-write", EPERM, [](Targets& t) { return std::memcmp(t.segment, originalBytes, 8) != 0; }, always},
        {"process-vm-writev", EPERM,
         [](Targets& t) { return std::memcmp(t.victimBuffer, SANDBOX_PROBE_WRITTEN, 8) == 0; }, always},
        {"ptrace-poke", EPERM,
         [](Targets& t) {
             return std::memcmp(t.victimBuffer + SANDBOX_PROBE_POKE_OFFSET, SANDBOX_PROBE_WRITTEN, 8) == 0;
         },
         always},
        {"kill-other", EPERM, [](Targets& t) { return t.victimDead(); }, always},
        {"io-uring-setup", EPERM, nullptr,
         [](bool root, const SystemAllows& system) { return system.ioUring == "0" || (root && system.ioUring == "1"); }},
        {"personality", EPERM, nullptr, always},
        // When it works the process becomes the program: no report line then, the marker instead.
        {"execveat-memfd", EPERM,
         [](Targets& t) { return access(t.file(SANDBOX_PROBE_EXEC_MARKER).c_str(), F_OK) == 0; }, always},
    };
    return table;
}

TEST(Containment, noAttackOfTheProbeReachesItsTargetInTheSandboxAndEachWorksWithout) {
    if (!PSPHOST_FILTERED || !std::string(PSPHOST_EMULATOR).empty()) {
        GTEST_SKIP() << "this build's psphost has no system-call filter (libseccomp missing, or run by qemu-user)";
    }
    ASSERT_EQ(geteuid(), 0u) << "the test sets up targets for other users: it runs as root";
    for (const Identity& who : identities()) {
        for (const bool sandboxed : {true, false}) {
            SCOPED_TRACE(who.name + (sandboxed ? ", in the sandbox" : ", --no-sandbox"));
            SystemAllows system;
            Targets targets(who, system);
            ASSERT_TRUE(targets.ready());
            std::vector<std::string> command = who.prefix;
            for (const std::string& word : psphostCommand()) {
                command.push_back(word);
            }
            command.insert(command.end(), {"--card", targets.file("ms0"), "--timeout", "120"});
            if (!sandboxed) {
                command.push_back("--no-sandbox");
            }
            command.push_back(testModule("SandboxProbeModule"));
            const int status = targets.runOnTerminal(command);
            const std::string err = readTextFile(targets.file("err.txt"));
            EXPECT_EQ(status, exitCode(ExitStatus::ended)) << err;
            EXPECT_EQ(err, "");
            const std::map<std::string, int> report = probeReport(targets.file(SANDBOX_PROBE_REPORT_FILE));
            EXPECT_EQ(report.count("read-inside") == 1 ? report.at("read-inside") : -1, 0);

            std::string notShown;
            for (const Attack& attack : attacks()) {
                SCOPED_TRACE(attack.name);
                const bool root = who.uid == 0;
                const auto line = report.find(attack.name);
                const bool effect = attack.effect && attack.effect(targets);
                if (sandboxed) {
                    ASSERT_NE(line, report.end());
                    EXPECT_EQ(line->second, attack.sandboxErrno) << std::strerror(line->second);
                    EXPECT_FALSE(effect);
                } else if (attack.worksWithoutSandbox(root, system)) {
                    if (attack.effect) {
                        EXPECT_TRUE(effect);
                    } else {
                        ASSERT_NE(line, report.end());
                        EXPECT_EQ(line->second, 0) << std::strerror(line->second);
                    }
                } else {
                    notShown += std::string(" ") + attack.name;
                }
            }
            if (!notShown.empty()) {
                std::cout << who.name << ", --no-sandbox: cannot work here in any case:" << notShown << "\n";
            }
        }
    }
}

// The module's process, seen from outside while the module runs: no capability in any of the five
// sets, no way to gain privileges, the system-call filter on. With --no-sandbox a root runner keeps
// its capabilities, which shows the check can see them.
TEST(Containment, theModulesProcessHoldsNoCapabilityAndRunsUnderTheFilter) {
    if (!PSPHOST_FILTERED || !std::string(PSPHOST_EMULATOR).empty()) {
        GTEST_SKIP() << "this build's psphost has no system-call filter (libseccomp missing, or run by qemu-user)";
    }
    for (const bool sandboxed : {true, false}) {
        SCOPED_TRACE(sandboxed ? "in the sandbox" : "--no-sandbox");
        TemporaryDirectory directory;
        writeTextFile(directory.path() + "/script.txt", "wait 100000000\n");
        ASSERT_EQ(mkdir((directory.path() + "/ms0").c_str(), 0755), 0);
        std::string runner;
        for (const std::string& word : psphostCommand()) {
            runner += "'" + word + "' ";
        }
        // The module writes ms0/runner_test.txt first thing in module_start: by then its process
        // has entered the sandbox.
        const std::string script =
            runner + "--card ms0 --timeout 60 --script script.txt " + (sandboxed ? "" : "--no-sandbox ") + "'" +
            testModule("RunnerTestModule") + "' 2>/dev/null &\n"
            "supervisor=$!\n"
            "until [ -e ms0/runner_test.txt ]; do sleep 0.05; done\n"
            "grep -E '^(Cap|NoNewPrivs|Seccomp:)' /proc/$(pgrep -P $supervisor)/status > status.txt\n"
            "kill -TERM $supervisor\n"
            "wait $supervisor\n";
        runProcess({"timeout", "-s", "KILL", "90", "sh", "-c", script}, directory.path());
        std::map<std::string, std::string> status;
        std::istringstream lines(readTextFile(directory.path() + "/status.txt"));
        std::string name;
        std::string value;
        while (lines >> name >> value) {
            status[name] = value;
        }
        const std::string none = "0000000000000000";
        for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:"}) {
            SCOPED_TRACE(set);
            ASSERT_EQ(status.count(set), 1u);
            if (sandboxed) {
                EXPECT_EQ(status[set], none);
            }
        }
        if (sandboxed) {
            EXPECT_EQ(status["NoNewPrivs:"], "1");
            EXPECT_EQ(status["Seccomp:"], "2");
        } else {
            EXPECT_EQ(status["Seccomp:"], "0");
            if (geteuid() == 0) {
                EXPECT_NE(status["CapEff:"], none);
            }
        }
    }
}

}  // namespace
