// The runner's command line.
#pragma once

#include <cstdint>
#include <string>

enum class VblankChoice { byMode, real, virtualFrames };

struct RunnerOptions {
    std::string modulePath;
    std::string cardDirectory = "ms0";
    uint32_t memoryMiB = 24;
    VblankChoice vblank = VblankChoice::byMode;  // byMode: real with a terminal, virtual with a script
    std::string scriptPath;                      // empty: none; "-": standard input
    bool printScreen = false;
    std::string screenshotPath;
    double timeoutSeconds = 0;  // 0: no bound
    std::string traceConfig;
    std::string tracePlugin;
    bool traceSummary = false;
    std::string traceSummaryPath;  // empty with traceSummary: standard error
    std::string traceTimelinePath;
    bool randomizeAddresses = false;  // a traced run otherwise turns address randomisation off
    bool sandbox = true;              // --no-sandbox: the module runs unrestricted
    bool help = false;
    bool version = false;
};

// The longest --timeout, so that now + timeout stays far inside the steady clock's range.
constexpr double longestTimeoutSeconds = 10 * 365 * 24 * 60 * 60.0;

// Parses the arguments after the program name with GNU conventions (getopt_long): short
// forms, "--name VALUE" or "--name=VALUE", unambiguous abbreviations, "--" ending the options.
// False with a message on a usage error; prints nothing and never exits. May be called again.
bool parseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options, std::string& error);

// The --help text.
std::string runnerUsage();

// The --version text: "psphost VERSION".
std::string runnerVersion();
