/*
 * Runs a child program with its standard streams tied to files in its working directory, and
 * supplies the file, socket and temporary-directory helpers around that. Output goes to files, not
 * pipes, so a child that prints a lot cannot block while the parent only waits. Runs that share a
 * directory reuse the same three files and must not overlap.
 */
#include "tests/runner/run_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

std::string readTextFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The pointers borrow from arguments, which must outlive the result unchanged.
std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

int listenOnLoopback(int& port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    // The zeroed port asks the kernel for a free one, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener, 4) != 0) {
        close(listener);
        return -1;
    }
    port = ntohs(address.sin_port);
    return listener;
}

TemporaryDirectory::TemporaryDirectory() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/psphost_test_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::system(("rm -rf '" + path_ + "'").c_str());
}

ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& directory,
                         const std::string& input) {
    const std::string inPath = directory + "/.stdin";
    const std::string outPath = directory + "/.stdout";
    const std::string errPath = directory + "/.stderr";
    writeTextFile(inPath, input);
    // Built before the fork, so the child need not allocate memory before exec.
    std::vector<char*> argv = argumentVector(arguments);
    ProcessResult result;
    const pid_t child = fork();
    if (child < 0) {
        return result;
    }
    if (child == 0) {
        // Opened before chdir, since a relative directory would no longer resolve afterwards.
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(directory.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers copied from the parent.
            _exit(127);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // Waits again when a signal interrupts the call.
    while (waitpid(child, &status, 0) < 0) {
    }
    // An exit with 4 gives 4; death by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readTextFile(outPath);
    result.err = readTextFile(errPath);
    return result;
}
