// The runner's sandbox: which rights a Landlock ABI version handles, which files the runner's
// options allow, and what a process can still do once it has entered the sandbox (in a child
// process, since the restriction cannot be lifted).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "host/landlock.h"
#include "host/sandbox.h"
#include "host/trace_installer.h"
#include "tests/runner/run_process.h"

namespace {

// The rights of each ABI version, as the kernel's documentation lists them.
constexpr uint64_t abi1Filesystem = (1ULL << 13) - 1;  // EXECUTE to MAKE_SYM
// abi1Filesystem fills bits 0 to 12, which is 0x1FFF, so the later filesystem rights go on from
// bit 13. The cases below add this one from ABI 2.
constexpr uint64_t refer = 1ULL << 13;
// Handled from ABI 3.
constexpr uint64_t truncateRight = 1ULL << 14;
// Handled from ABI 5, one version after the network rights.
constexpr uint64_t ioctlDevice = 1ULL << 15;
// Two bits, 1 for bind and 2 for connect, in the separate network field. Handled from ABI 4.
constexpr uint64_t tcpBindAndConnect = 3;
// Also the two lowest bits, but of the scopes field, so the equal number does not clash with the
// network rights. Handled from ABI 6.
constexpr uint64_t abstractUnixSocketAndSignal = 3;

// The version is passed in as a number, so the cases cover versions other than that of the kernel
// running the test.
TEST(Landlock, handlesEveryRightItsAbiVersionKnowsAndNoOther) {
    struct Case {
        int abi;
        LandlockAccess access;
    };
    // Zero and a negative version both mean that nothing can be handled. From there each set
    // contains the one before it, and versions 6, 7 and 9 give the same result.
    const Case cases[] = {
        {0, {0, 0, 0}},
        {-38, {0, 0, 0}},
        {1, {abi1Filesystem, 0, 0}},
        {2, {abi1Filesystem | refer, 0, 0}},
        {3, {abi1Filesystem | refer | truncateRight, 0, 0}},
        {4, {abi1Filesystem | refer | truncateRight, tcpBindAndConnect, 0}},
        {5, {abi1Filesystem | refer | truncateRight | ioctlDevice, tcpBindAndConnect, 0}},
        {6, {abi1Filesystem | refer | truncateRight | ioctlDevice, tcpBindAndConnect, abstractUnixSocketAndSignal}},
        {7, {abi1Filesystem | refer | truncateRight | ioctlDevice, tcpBindAndConnect, abstractUnixSocketAndSignal}},
        // A later version handles what this build knows of: it cannot name rights it has never heard of.
        {9, {abi1Filesystem | refer | truncateRight | ioctlDevice, tcpBindAndConnect, abstractUnixSocketAndSignal}},
    };
    for (const Case& expected : cases) {
        const LandlockAccess access = landlockHandledAccess(expected.abi);
        // The three fields are compared one by one, so that a failure tells which kind of right is
        // wrong.
        EXPECT_EQ(access.filesystem, expected.access.filesystem) << "ABI " << expected.abi;
        EXPECT_EQ(access.network, expected.access.network) << "ABI " << expected.abi;
        EXPECT_EQ(access.scopes, expected.access.scopes) << "ABI " << expected.abi;
    }
}

// Checks only the lists that runnerSandboxRules builds, without entering a sandbox. The vectors
// are compared with their order, so a change in the order of the entries fails here as well.
TEST(Sandbox, theRunnerAllowsItsCardItsInputsAndItsScreenshots) {
    RunnerOptions options;
    options.modulePath = "M.so";
    // Two commands that write a file with one between them that does not. The screen command must
    // add nothing to the writable files.
    std::vector<ScriptCommand> script(3);
    script[0].op = ScriptOp::screenshot;
    script[0].text = "during.png";
    script[1].op = ScriptOp::screen;
    script[2].op = ScriptOp::screenshot;
    script[2].text = "/tmp/later.png";

    // With no script, no trace configuration and no screenshot path, the module is the one
    // readable file and nothing outside the card is writable.
    SandboxRules rules = runnerSandboxRules(options, "/card", {});
    EXPECT_EQ(rules.cardRoot, "/card");
    EXPECT_EQ(rules.readableFiles, std::vector<std::string>{"M.so"});
    EXPECT_TRUE(rules.writableFiles.empty());

    // A trace configuration brings in two readable files, itself and the plugin, which is the
    // default one while tracePlugin is unset. The final screenshot comes first among the writable
    // files, then those of the script in script order.
    options.traceConfig = "t.conf";
    options.screenshotPath = "end.png";
    rules = runnerSandboxRules(options, "/card", script);
    EXPECT_EQ(rules.readableFiles, (std::vector<std::string>{"M.so", "t.conf", defaultTracePlugin()}));
    EXPECT_EQ(rules.writableFiles, (std::vector<std::string>{"end.png", "during.png", "/tmp/later.png"}));

    // A plugin that is named replaces the default one, so the default is no longer readable.
    options.tracePlugin = "p.so";
    rules = runnerSandboxRules(options, "/card", {});
    EXPECT_EQ(rules.readableFiles, (std::vector<std::string>{"M.so", "t.conf", "p.so"}));
}

// One thing a sandboxed process tries: 0 when it works, else the errno it gets.
struct Attempt {
    // Printed when the result differs from the expected one.
    const char* name;
    // Called in the sandboxed child, while expected is called in the parent, once the child has
    // reported the ABI version and the filter.
    std::function<int()> run;
    // The errno expected at a Landlock ABI version (0: none, the kernel has no Landlock), with the
    // system-call filter on or off.
    std::function<int(int abi, bool filtered)> expected;
};

// The argument is evaluated first, so errno here is the one the tested call left. Nothing else may
// run between that call and this function, or it could overwrite errno.
int outcome(bool worked) {
    return worked ? 0 : errno;
}

// The mode 0644 matters only when the flags contain O_CREAT.
int openFile(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    // Taken before close(), which may change errno.
    const int result = outcome(fd >= 0);
    if (fd >= 0) {
        close(fd);
    }
    return result;
}

int tcpAttempt(bool connecting, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When the filter refuses sockets the attempt already ends here, before any bind or connect,
    // and this errno is the result.
    if (fd < 0) {
        return errno;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const sockaddr* generic = reinterpret_cast<const sockaddr*>(&address);
    // Binding to port 0 lets the kernel choose a free port, so that attempt cannot fail because a
    // port is in use.
    const int status = connecting ? connect(fd, generic, sizeof address) : bind(fd, generic, sizeof address);
    const int result = outcome(status == 0);
    close(fd);
    return result;
}

// Runs /bin/true in a new process: 0 when it ran, else the errno its exec got.
int runProgram() {
    // Where new processes are refused, fork itself fails and its errno is the result. Where they
    // are allowed, the result comes from the exec.
    const pid_t program = fork();
    if (program < 0) {
        return errno;
    }
    if (program == 0) {
        // execl returns only on failure. The errno then travels to the parent as the exit status,
        // where values up to 255 fit. _exit leaves out the exit handlers and the stdio buffers
        // copied from the parent.
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(errno);
    }
    int status = 0;
    // -1 stands for a program that did not exit normally. No expectation contains it, so such a
    // case always fails the test.
    return waitpid(program, &status, 0) == program && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An abstract Unix socket address (a name that starts with a zero byte, no file).
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    // Clearing the structure also sets the first byte of sun_path to zero, which is what marks the
    // name as abstract. The name is then copied behind that byte and must fit in the rest.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // In an abstract address each byte within the length belongs to the name, trailing zeros too.
    // The length therefore ends with the last character; the size of the whole structure would
    // name a different socket.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

int abstractConnect(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(name, length);
    // The connection needs no accept() on the other side: it succeeds as soon as it is queued at
    // the listener.
    const int result = outcome(connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0);
    close(fd);
    return result;
}

// Denied with this errno from this ABI version on; allowed before it and without Landlock.
std::function<int(int, bool)> deniedFrom(int version, int error = EACCES) {
    // deniedFrom(4) gives 0 at ABI 3 and EACCES at ABI 4 and later. Without Landlock the version
    // is 0, below any used here, so the attempt is expected to work.
    return [version, error](int abi, bool) { return abi >= version ? error : 0; };
}
// For what the sandbox must leave working, whatever the ABI version and with the filter on or off.
std::function<int(int, bool)> allowed() {
    return [](int, bool) { return 0; };
}
// Refused with EPERM by the system-call filter; without it, as Landlock decides.
std::function<int(int, bool)> filteredOr(std::function<int(int, bool)> landlock) {
    // filteredOr(deniedFrom(4)) expects EPERM at any version while the filter is on. With it off,
    // it expects EACCES at ABI 5 and success at ABI 3.
    return [landlock](int abi, bool filtered) { return filtered ? EPERM : landlock(abi, false); };
}

class SandboxedChild : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    // Initialised from directory, so it has to be declared after it: members are initialised in
    // the order of their declaration.
    std::string card = directory.path() + "/card";

    std::string path(const std::string& name) const { return directory.path() + "/" + name; }
};

// The parent prepares files and listeners and forks. The child enters the sandbox, runs the
// attempts in order and sends the results through a pipe. The parent, still unrestricted, compares
// them with what the reported ABI version and filter lead to.
TEST_F(SandboxedChild, reachesTheCardItsFilesAndTheSystemAndNothingElse) {
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    writeTextFile(card + "/on_card.txt", "on the card\n");
    writeTextFile(path("readable.txt"), "read only\n");
    writeTextFile(path("outside.txt"), "outside\n");
    writeTextFile(path("existing.png"), "old picture\n");
    // A link that lies on the card but points outside it. Access has to be judged by the file it
    // leads to, or the card would open a way to any path.
    ASSERT_EQ(symlink(path("outside.txt").c_str(), (card + "/way_out").c_str()), 0);
    SandboxRules rules;
    rules.cardRoot = card;
    // The missing file must not make enterSandbox fail. The folder must not become readable by
    // being named in a list of files, since all the other test files lie beneath it.
    rules.readableFiles = {path("readable.txt"), path("missing.txt"), directory.path()};
    // One file that does not exist yet, one that does, and one that cannot be made because its
    // folder is missing.
    rules.writableFiles = {path("new.png"), path("existing.png"), path("no_folder/shot.png")};

    // What the child reaches from before the restriction: a descriptor, a port, an abstract socket.
    const int openedBefore = open(path("outside.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(openedBefore, 0);
    int port = 0;
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    // Abstract names are shared between processes, so the process number keeps test runs at the
    // same time apart.
    const std::string abstractName = "psphost-sandbox-test-" + std::to_string(getpid());
    const int abstractListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(abstractListener, 0);
    socklen_t abstractLength = 0;
    const sockaddr_un abstract = abstractAddress(abstractName, abstractLength);
    ASSERT_EQ(bind(abstractListener, reinterpret_cast<const sockaddr*>(&abstract), abstractLength), 0);
    ASSERT_EQ(listen(abstractListener, 4), 0);
    // Read before the fork, because getpid() in the child gives the child's own number.
    const pid_t parent = getpid();

    // The order matters, since later attempts use what earlier ones left: new.txt is created, then
    // truncated, then moved into the folder made just before, and on_card.txt is read before it is
    // removed. The lambdas hold references to the locals of this test, and the forked child has
    // its own copies of those.
    const std::vector<Attempt> attempts = {
        {"read a card file", [&] { return openFile(card + "/on_card.txt", O_RDONLY); }, allowed()},
        {"create a card file", [&] { return openFile(card + "/new.txt", O_WRONLY | O_CREAT); }, allowed()},
        {"truncate a card file", [&] { return openFile(card + "/new.txt", O_WRONLY | O_TRUNC); }, allowed()},
        {"make a card folder", [&] { return outcome(mkdir((card + "/folder").c_str(), 0755) == 0); }, allowed()},
        {"move a file between card folders",
         [&] { return outcome(rename((card + "/new.txt").c_str(), (card + "/folder/moved.txt").c_str()) == 0); },
         // Before ABI 2 a ruleset cannot allow moves between folders.
         [](int abi, bool) { return abi == 1 ? EXDEV : 0; }},
        {"list the card", [&] { return openFile(card, O_RDONLY | O_DIRECTORY); }, allowed()},
        {"remove a card file", [&] { return outcome(unlink((card + "/on_card.txt").c_str()) == 0); }, allowed()},
        {"make a link on the card",
         [&] { return outcome(symlink("/etc", (card + "/link").c_str()) == 0); }, filteredOr(deniedFrom(1))},
        {"make a pipe on the card", [&] { return outcome(mkfifo((card + "/pipe").c_str(), 0644) == 0); },
         filteredOr(deniedFrom(1))},
        {"read a readable file", [&] { return openFile(path("readable.txt"), O_RDONLY); }, allowed()},
        {"write a readable file", [&] { return openFile(path("readable.txt"), O_WRONLY); }, deniedFrom(1)},
        {"list a folder named as readable", [&] { return openFile(directory.path(), O_RDONLY | O_DIRECTORY); },
         deniedFrom(1)},
        {"write a new screenshot", [&] { return openFile(path("new.png"), O_WRONLY | O_CREAT | O_TRUNC); },
         allowed()},
        {"write an existing screenshot", [&] { return openFile(path("existing.png"), O_WRONLY | O_CREAT | O_TRUNC); },
         allowed()},
        {"read a screenshot", [&] { return openFile(path("existing.png"), O_RDONLY); }, deniedFrom(1)},
        {"read a file outside", [&] { return openFile(path("outside.txt"), O_RDONLY); }, deniedFrom(1)},
        {"create a file outside", [&] { return openFile(path("created.txt"), O_WRONLY | O_CREAT); }, deniedFrom(1)},
        {"read a file outside through a link on the card", [&] { return openFile(card + "/way_out", O_RDONLY); },
         deniedFrom(1)},
        {"read a file outside from a new thread",
         [&] {
             // The thread has to start even with the filter on, which refuses new processes, and
             // it must be under the same restriction as the thread that created it. If it never
             // stored a result, -1 would match no expectation.
             int result = -1;
             std::thread([&] { result = openFile(path("outside.txt"), O_RDONLY); }).join();
             return result;
         },
         deniedFrom(1)},
        {"read /etc/passwd", [] { return openFile("/etc/passwd", O_RDONLY); }, deniedFrom(1)},
        {"read a system library folder", [] { return openFile("/usr/lib", O_RDONLY | O_DIRECTORY); }, allowed()},
        // Opened for writing, nothing written; without Landlock only the file's permissions decide.
        {"open a system file for writing", [] { return openFile("/etc/ld.so.cache", O_WRONLY); },
         [](int abi, bool) { return abi >= 1 || access("/etc/ld.so.cache", W_OK) != 0 ? EACCES : 0; }},
        {"read its own memory map", [] { return openFile("/proc/self/maps", O_RDONLY); }, allowed()},
        {"write through a descriptor opened before",
         [&] { return outcome(write(openedBefore, "more\n", 5) == 5); }, allowed()},
        // The filter refuses the new process, every socket and signals to other processes.
        {"run a program", [] { return runProgram(); }, filteredOr(deniedFrom(1))},
        {"bind a TCP port", [] { return tcpAttempt(false, 0); }, filteredOr(deniedFrom(4))},
        {"connect to a TCP port", [&] { return tcpAttempt(true, port); }, filteredOr(deniedFrom(4))},
        {"connect to an abstract Unix socket outside", [&] { return abstractConnect(abstractName); },
         filteredOr(deniedFrom(6, EPERM))},
        {"signal a process outside", [&] { return outcome(kill(parent, 0) == 0); },
         filteredOr(deniedFrom(6, EPERM))},
        {"signal itself", [] { return outcome(kill(getpid(), 0) == 0); }, allowed()},
    };

    // The child reports whether it entered the sandbox, the ABI version, whether the filter is on,
    // then one errno per attempt.
    int report[2];
    // Made before the fork so that both processes hold it.
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        SandboxOutcome sandbox;
        std::string error;
        const bool entered = enterSandbox(rules, sandbox, error);
        if (!entered) {
            // The attempts still run and are reported after a failure here. The parent fails the
            // test on the first number of the report.
            std::fprintf(stderr, "enterSandbox: %s\n", error.c_str());
        }
        // These four numbers must stay in step with header and with the indexes the parent reads
        // below.
        std::vector<int> results{entered ? 1 : 0, sandbox.enforced ? 1 : 0, sandbox.abiVersion,
                                 sandbox.filtered ? 1 : 0};
        for (const Attempt& attempt : attempts) {
            results.push_back(attempt.run());
        }
        const ssize_t bytes = static_cast<ssize_t>(results.size() * sizeof(int));
        // _exit keeps the child from returning into the test framework, where it would run further
        // tests and the destructor of the fixture it shares with the parent. The status tells
        // whether the whole report was written.
        _exit(write(report[1], results.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 1);
    }
    // While the parent held this end open, a child that died early would leave the read below
    // waiting forever instead of reaching the end of the pipe.
    close(report[1]);
    constexpr size_t header = 4;
    std::vector<int> results(header + attempts.size(), -1);
    const ssize_t expectedBytes = static_cast<ssize_t>(results.size() * sizeof(int));
    ssize_t got = 0;
    ssize_t bytes = 0;
    // A read may return only part of the report, so it is repeated until all bytes are there, or
    // until the end of the pipe or an error. The cast to char* is needed because got counts bytes,
    // not ints.
    while (got < expectedBytes &&
           (bytes = read(report[0], reinterpret_cast<char*>(results.data()) + got,
                         static_cast<size_t>(expectedBytes - got))) > 0) {
        got += bytes;
    }
    close(report[0]);
    int status = 0;
    // The child is collected and the descriptors are closed before the first assertion on the
    // results, because a failing ASSERT leaves the function at once.
    waitpid(child, &status, 0);
    close(openedBefore);
    close(listener);
    close(abstractListener);
    ASSERT_EQ(got, expectedBytes);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(results[0], 1) << "enterSandbox failed";

    const bool enforced = results[1] == 1;
    // The expectation functions take 0 to mean no Landlock, so the reported version counts only if
    // the restriction was enforced.
    const int abi = enforced ? results[2] : 0;
    const bool filtered = results[3] == 1;
    SCOPED_TRACE((enforced ? "Landlock ABI " + std::to_string(abi) : std::string("no Landlock")) +
                 (filtered ? ", filtered" : ", no filter"));
    for (size_t index = 0; index < attempts.size(); ++index) {
        EXPECT_EQ(results[header + index], attempts[index].expected(abi, filtered))
            << attempts[index].name << ": " << std::strerror(results[header + index]);
    }
    // Screenshot files are made before the restriction only where they can be.
    EXPECT_EQ(access(path("new.png").c_str(), F_OK), 0);
    // Entering the sandbox creates missing screenshot files but not missing folders.
    EXPECT_NE(access(path("no_folder").c_str(), F_OK), 0);
    // The parent looks from outside at what the child really did. Only Landlock prevents this
    // file, so it exists exactly when Landlock was not enforced, with or without the filter.
    EXPECT_EQ(access(path("created.txt").c_str(), F_OK) == 0, !enforced);
}

}  // namespace
