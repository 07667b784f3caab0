// What every fuzz target shares: a card root of its own, the host layer reset between
// inputs, and the checks on the log text the trace plug-in leaves.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"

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
// /dev/shm), so that the log writes of millions of inputs cost no disk. libFuzzer ends the
// process without running exit handlers: scripts/fuzz.sh removes $PSP_FUZZ_TMP afterwards.
inline const std::string& fuzzCardRoot() {
    static const std::string root = [] {
        const char* base = std::getenv("PSP_FUZZ_TMP");
        std::string pattern = std::string(base != nullptr ? base : "/dev/shm") + "/psp-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            pattern = "/tmp/psp-fuzz-XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) {
                fuzzFailure("no temporary card root");
            }
        }
        return pattern;
    }();
    return root;
}

// The host layer as at start, with the fuzz card root (made again if something cleaned the
// temporary space during a long run).
inline void resetHostForInput() {
    hostReset();
    if (!hostSetCardRoot(fuzzCardRoot())) {
        std::error_code ignored;
        std::filesystem::create_directories(fuzzCardRoot(), ignored);
        fuzzCheck(hostSetCardRoot(fuzzCardRoot()), "card root");
    }
}

// The whole content of a file under the card root ("" when there is none).
inline std::string readCardFile(const char* name) {
    std::string path = fuzzCardRoot() + "/" + name;
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t count;
        while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            text.append(chunk, count);
        }
        std::fclose(file);
    }
    return text;
}

inline void removeCardFile(const char* name) {
    std::remove((fuzzCardRoot() + "/" + name).c_str());
}

// The log holds only whole lines of text: every text the plug-in writes ends with a
// newline (a cut line keeps its newline, a full buffer ends with "...\n"), and no line
// carries the zero that ends a string while it is built.
inline void checkLogText(const std::string& log) {
    fuzzCheck(log.find('\0') == std::string::npos, "a zero byte reached the log");
    fuzzCheck(log.empty() || log.back() == '\n', "the log ends inside a line");
}
