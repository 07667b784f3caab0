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
    bool traceSummary = false;      // --trace-summary[=FILE]: the summary of the hooked calls' time
    std::string traceSummaryPath;   // empty: standard error
    std::string traceTimelinePath;  // --trace-timeline FILE: the run as a trace-event JSON file
    bool sandbox = true;  // --no-sandbox: the module runs unrestricted
    bool help = false;
};

// Parses the arguments after the program name ("--name VALUE" or "--name=VALUE", then the
// module file; an optional value only as "--name=VALUE"). False with a message on a usage error.
bool parseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options, std::string& error);

// The --help text.
std::string runnerUsage();
