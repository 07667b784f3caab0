// What every fuzz target shares: a card root of its own, the host layer reset between
// inputs, the log text the trace plug-in leaves with its checks, and the line counts the
// parser targets check their errors by.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"
#include "tests/support/temporary_card.h"

// Stops the run with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void fuzzFailure(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void fuzzCheck(bool condition, const char* what) {
    if (!condition) {
        fuzzFailure(what);
    }
}

// A card root made once per process in memory-backed temporary space ($PSP_FUZZ_TMP, else
// /dev/shm; the system's temporary folder when neither serves), so that the log writes of
// millions of inputs cost no disk. libFuzzer may end the process without running exit
// handlers: scripts/fuzz.sh removes $PSP_FUZZ_TMP afterwards.
inline const std::string& fuzzCardRoot() {
    static TemporaryCard card;
    if (card.root().empty()) {
        const char* base = std::getenv("PSP_FUZZ_TMP");
        if (!card.make("psp-fuzz", "", base != nullptr ? base : "/dev/shm") && !card.make("psp-fuzz")) {
            fuzzFailure("no temporary card root");
        }
    }
    return card.root();
}

// The host layer as at start, with the fuzz card root (made again if something cleaned the
// temporary space during a long run). Each target calls it once before its first input.
inline void setUpHostWithCard() {
    hostReset();
    if (!hostSetCardRoot(fuzzCardRoot())) {
        std::error_code ignored;
        std::filesystem::create_directories(fuzzCardRoot(), ignored);
        fuzzCheck(hostSetCardRoot(fuzzCardRoot()), "card root");
    }
}

// The host layer as at start but for the card root, which stays set: called after every
// input, so that what an input allocates in the host layer is given back within that input.
// libFuzzer then sees as many frees as allocations, and its leak check stays on for the
// whole run instead of running again every input that only left the host layer's state.
inline void resetHostForInput() {
    hostResetKeepingCardRoot();
}

// The content of the log file the plug-in writes (ms0:/log.txt, "" when empty), after which
// the file is emptied. One descriptor is kept for the whole run: the plug-in's opens append
// to the same file, so no input pays for creating, reopening and removing it. When the file
// was removed behind the process's back (a cleaned temporary space), the card root is made
// again and the file opened anew.
inline const std::string& takeCardLog() {
    static int fd = -1;
    static std::string text = [] {
        std::string buffer;
        buffer.reserve(1 << 20);
        return buffer;
    }();
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || status.st_nlink == 0) {
        if (fd >= 0) {
            close(fd);
            setUpHostWithCard();
        }
        fd = open((fuzzCardRoot() + "/log.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        fuzzCheck(fd >= 0 && fstat(fd, &status) == 0, "opening the log");
    }
    text.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = pread(fd, &text[done], text.size() - done, static_cast<off_t>(done));
        fuzzCheck(count > 0, "reading the log");
        done += static_cast<size_t>(count);
    }
    fuzzCheck(ftruncate(fd, 0) == 0, "emptying the log");
    return text;
}

// The log holds only whole lines of text: every text the plug-in writes ends with a
// newline (a cut line keeps its newline, a full buffer ends with "...\n"), and no line
// carries the zero that ends a string while it is built.
inline void checkLogText(const std::string& log) {
    fuzzCheck(log.find('\0') == std::string::npos, "a zero byte reached the log");
    fuzzCheck(log.empty() || log.back() == '\n', "the log ends inside a line");
}

// The number of lines getline reads from the text.
inline int lineCount(const std::string& text) {
    int count = 0;
    for (char character : text) {
        count += character == '\n';
    }
    return count + (!text.empty() && text.back() != '\n');
}

// The text's first lines, each with its newline.
inline std::string firstLines(const std::string& text, int lines) {
    size_t end = 0;
    for (int line = 0; line < lines; ++line) {
        size_t newline = text.find('\n', end);
        end = newline == std::string::npos ? text.size() : newline + 1;
    }
    return text.substr(0, end);
}
