// Runs a program for the end-to-end tests and collects what it printed and its status.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs arguments[0] (searched for in PATH when it has no slash) with the arguments in directory, standard input read from input, and
// waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& arguments, const std::string& directory,
                         const std::string& input = "");

// The argument array exec takes: pointers to the strings of arguments, closed by a null pointer.
std::vector<char*> argumentVector(const std::vector<std::string>& arguments);

std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& text);

// A TCP socket listening on a free port of the loopback address: its descriptor (the caller
// closes it) and its port, or -1 when the host refused one.
int listenOnLoopback(int& port);

// A fresh directory under /tmp, removed by the destructor.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
