#include "host/runner_options.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t maximumMemoryMiB = 512;

bool parseMemory(const std::string& text, uint32_t& mebibytes) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' || value == 0 || value > maximumMemoryMiB) {
        return false;
    }
    mebibytes = static_cast<uint32_t>(value);
    return true;
}

// The largest --timeout: half the range of the steady clock, so that the deadline, now plus the
// timeout, always fits it (the clock counts from the boot, far below the other half).
constexpr double maximumTimeoutSeconds =
    static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
                            .count() /
                        2);

// A --timeout value: a finite number of seconds from 0 (no bound) to maximumTimeoutSeconds.
bool parseTimeout(const std::string& text, double& seconds, std::string& error) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 ||
        value > maximumTimeoutSeconds) {
        char largest[32];
        std::snprintf(largest, sizeof largest, "%.0f", maximumTimeoutSeconds);
        error = "--timeout takes a number of seconds from 0 (no bound) to " + std::string(largest) + ", not '" +
                text + "'";
        return false;
    }
    seconds = value;
    return true;
}

}  // namespace

bool parseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options, std::string& error) {
    options = RunnerOptions{};
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument.size() < 2 || argument.compare(0, 2, "--") != 0) {
            if (!options.modulePath.empty()) {
                error = "more than one module file: '" + options.modulePath + "' and '" + argument + "'";
                return false;
            }
            options.modulePath = argument;
            continue;
        }
        std::string value;
        bool hasValue = false;
        const size_t equals = argument.find('=');
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            hasValue = true;
        }
        auto takeValue = [&]() {
            if (!hasValue) {
                if (index + 1 >= argc) {
                    error = "option " + argument + " needs a value";
                    return false;
                }
                value = argv[++index];
            }
            return true;
        };
        if (argument == "--help") {
            options.help = true;
        } else if (argument == "--screen") {
            options.printScreen = true;
        } else if (argument == "--no-sandbox") {
            options.sandbox = false;
        } else if (argument == "--card") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "--card needs a directory";
                return false;
            }
            options.cardDirectory = value;
        } else if (argument == "--memory") {
            if (!takeValue()) {
                return false;
            }
            if (!parseMemory(value, options.memoryMiB)) {
                error = "--memory takes a whole number of MiB from 1 to " + std::to_string(maximumMemoryMiB) +
                        ", not '" + value + "'";
                return false;
            }
        } else if (argument == "--vblank") {
            if (!takeValue()) {
                return false;
            }
            if (value == "real") {
                options.vblank = VblankChoice::real;
            } else if (value == "virtual") {
                options.vblank = VblankChoice::virtualFrames;
            } else {
                error = "--vblank takes 'real' or 'virtual', not '" + value + "'";
                return false;
            }
        } else if (argument == "--script") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "--script needs a file (or - for standard input)";
                return false;
            }
            options.scriptPath = value;
        } else if (argument == "--screenshot") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "--screenshot needs a file";
                return false;
            }
            options.screenshotPath = value;
        } else if (argument == "--timeout") {
            if (!takeValue()) {
                return false;
            }
            if (!parseTimeout(value, options.timeoutSeconds, error)) {
                return false;
            }
        } else if (argument == "--trace") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "--trace needs a configuration file";
                return false;
            }
            options.traceConfig = value;
        } else if (argument == "--trace-plugin") {
            if (!takeValue()) {
                return false;
            }
            if (value.empty()) {
                error = "--trace-plugin needs a module file";
                return false;
            }
            options.tracePlugin = value;
        } else {
            error = "unknown option " + argument;
            return false;
        }
        if (hasValue && (argument == "--help" || argument == "--screen" || argument == "--no-sandbox")) {
            error = "option " + argument + " takes no value";
            return false;
        }
    }
    if (options.help) {
        return true;
    }
    if (options.modulePath.empty()) {
        error = "no module file given";
        return false;
    }
    if (!options.tracePlugin.empty() && options.traceConfig.empty()) {
        error = "--trace-plugin needs --trace CONFIG";
        return false;
    }
    return true;
}

std::string runnerUsage() {
    return "Usage: psphost [options] MODULE_FILE\n"
           "Runs a module file (such as ZELKOR.so) on the desktop stand-in for the console.\n"
           "\n"
           "Options:\n"
           "  --card DIR            directory that stands for the card ms0: (default ./ms0, created)\n"
           "  --memory MIB          size of the user memory partition in MiB (default 24)\n"
           "  --vblank real|virtual frame pacing: real 59.94 Hz (default with a terminal) or\n"
           "                        virtual frames that come at once (default with a script)\n"
           "  --script FILE         run without a terminal, driven by the script (- = standard input)\n"
           "  --screen              print the screen text on standard output when the program ends\n"
           "  --screenshot FILE     write a PNG of the screen when the program ends\n"
           "  --timeout SECONDS     end the run after this wall-clock time (exit status 4; 0: no bound)\n"
           "  --trace CONFIG        trace the module's platform calls with the trace plug-in\n"
           "  --trace-plugin FILE   the trace plug-in's module file (default: the built one)\n"
           "  --no-sandbox          let the module reach files outside the card and the network\n"
           "  --help                show this text\n"
           "\n"
           "Keys in the terminal: arrows = D-pad, x = Cross, o = Circle, s = Square, t = Triangle,\n"
           "l = L, r = R, Enter = START, Space = SELECT, q or Ctrl-C = quit request.\n"
           "\n"
           "Exit status: 0 the module ended the program; 1 the module file is missing or malformed,\n"
           "or the module or the runner failed; 2 a usage, script or trace set-up error; 3 a script\n"
           "command failed (wait-text not seen in time, screenshot not written); 4 timed out.\n";
}
