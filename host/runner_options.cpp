#include "host/runner_options.h"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/pspsysmem.h"

#ifndef PSPHOST_VERSION
#error "PSPHOST_VERSION must give the project's version"
#endif

namespace {

constexpr uint32_t maximumMemoryMiB = PSP_USER_MEMORY_MAX_SIZE / (1024u * 1024u);

// getopt_long's codes for the options that have no short form: above every character.
enum : int {
    vblankCode = 256,
    screenCode,
    screenshotCode,
    tracePluginCode,
    traceSummaryCode,
    traceTimelineCode,
    randomizeAddressesCode,
    noSandboxCode,
    versionCode,
};

// getopt_long's code for an operand (the module file) met among the options.
constexpr int operandCode = 1;

const option longOptions[] = {
    {"card", required_argument, nullptr, 'c'},
    {"memory", required_argument, nullptr, 'm'},
    {"vblank", required_argument, nullptr, vblankCode},
    {"script", required_argument, nullptr, 's'},
    {"screen", no_argument, nullptr, screenCode},
    {"screenshot", required_argument, nullptr, screenshotCode},
    {"timeout", required_argument, nullptr, 't'},
    {"trace", required_argument, nullptr, 'T'},
    {"trace-plugin", required_argument, nullptr, tracePluginCode},
    {"trace-summary", optional_argument, nullptr, traceSummaryCode},
    {"trace-timeline", required_argument, nullptr, traceTimelineCode},
    {"randomize-addresses", no_argument, nullptr, randomizeAddressesCode},
    {"no-sandbox", no_argument, nullptr, noSandboxCode},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, versionCode},
    {nullptr, 0, nullptr, 0},
};

// '-': operands come back in their place as operandCode, whatever POSIXLY_CORRECT says, so
// options may follow the module file. ':': a missing value gives ':' instead of '?'.
constexpr char shortOptions[] = "-:c:m:s:t:T:h";

const option* findOption(int code) {
    for (const option* entry = longOptions; entry->name != nullptr; ++entry) {
        if (entry->val == code) {
            return entry;
        }
    }
    return nullptr;
}

std::string longName(int code) {
    return std::string("--") + findOption(code)->name;
}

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

bool parseTimeout(const std::string& text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0 ||
        !std::isfinite(value) || value < 0 || value > longestTimeoutSeconds) {
        return false;
    }
    seconds = value;
    return true;
}

// A value that names a file or folder must not be empty.
bool takePath(const std::string& value, std::string& field, const std::string& message, std::string& error) {
    if (value.empty()) {
        error = message;
        return false;
    }
    field = value;
    return true;
}

bool applyOption(int code, const char* argument, RunnerOptions& options, std::string& error) {
    const std::string value = argument != nullptr ? argument : "";
    switch (code) {
        case 'c':
            return takePath(value, options.cardDirectory, "--card needs a directory", error);
        case 'm':
            if (!parseMemory(value, options.memoryMiB)) {
                error = "--memory takes a whole number of MiB from 1 to " + std::to_string(maximumMemoryMiB) +
                        ", not '" + value + "'";
                return false;
            }
            return true;
        case vblankCode:
            if (value == "real") {
                options.vblank = VblankChoice::real;
            } else if (value == "virtual") {
                options.vblank = VblankChoice::virtualFrames;
            } else {
                error = "--vblank takes 'real' or 'virtual', not '" + value + "'";
                return false;
            }
            return true;
        case 's':
            return takePath(value, options.scriptPath, "--script needs a file (or - for standard input)", error);
        case screenCode:
            options.printScreen = true;
            return true;
        case screenshotCode:
            return takePath(value, options.screenshotPath, "--screenshot needs a file", error);
        case 't':
            if (!parseTimeout(value, options.timeoutSeconds)) {
                error = "--timeout takes a number of seconds from 0 (no bound) to " +
                        std::to_string(static_cast<long long>(longestTimeoutSeconds)) + " (ten years), not '" +
                        value + "'";
                return false;
            }
            return true;
        case 'T':
            return takePath(value, options.traceConfig, "--trace needs a configuration file", error);
        case tracePluginCode:
            return takePath(value, options.tracePlugin, "--trace-plugin needs a module file", error);
        case traceSummaryCode:
            options.traceSummary = true;
            if (argument == nullptr) {
                options.traceSummaryPath.clear();
                return true;
            }
            return takePath(value, options.traceSummaryPath,
                            "--trace-summary=FILE needs a file (without '=': standard error)", error);
        case traceTimelineCode:
            return takePath(value, options.traceTimelinePath, "--trace-timeline needs a file", error);
        case randomizeAddressesCode:
            options.randomizeAddresses = true;
            return true;
        case noSandboxCode:
            options.sandbox = false;
            return true;
        case 'h':
            options.help = true;
            return true;
        case versionCode:
            options.version = true;
            return true;
        default:
            error = "internal error: option code " + std::to_string(code) + " has no handling";
            return false;
    }
}

// The message for getopt_long's '?': an unknown short option, an unknown or ambiguous long
// one, or a value given to a long option that takes none. argument is the word it was in.
std::string badOptionMessage(int code, const std::string& argument) {
    if (code != 0 && findOption(code) != nullptr) {
        return "option '" + longName(code) + "' takes no value";
    }
    if (code != 0) {
        return "unknown option '-" + std::string(1, static_cast<char>(code)) + "'";
    }
    const std::string text = argument.substr(0, argument.find('='));
    const std::string name = text.substr(2);
    std::vector<std::string> candidates;
    for (const option* entry = longOptions; entry->name != nullptr && !name.empty(); ++entry) {
        if (std::string(entry->name).compare(0, name.size(), name) == 0) {
            candidates.push_back(std::string("--") + entry->name);
        }
    }
    if (candidates.size() < 2) {
        return "unknown option '" + text + "'";
    }
    std::string list;
    for (size_t index = 0; index < candidates.size(); ++index) {
        list += index == 0 ? "" : index + 1 == candidates.size() ? " or " : ", ";
        list += candidates[index];
    }
    return "option '" + text + "' is ambiguous: it could be " + list;
}

// The message for getopt_long's ':', in the form the user wrote the option.
std::string missingValueMessage(int code, const std::string& argument) {
    const bool writtenLong = argument.compare(0, 2, "--") == 0;
    const std::string name = writtenLong ? longName(code) : "-" + std::string(1, static_cast<char>(code));
    return "option '" + name + "' needs a value";
}

// What needs another option, once every option is known.
bool checkCombinations(const RunnerOptions& options, std::string& error) {
    if (options.traceConfig.empty()) {
        const char* needsTrace = !options.tracePlugin.empty()       ? "--trace-plugin"
                                 : options.traceSummary              ? "--trace-summary"
                                 : !options.traceTimelinePath.empty() ? "--trace-timeline"
                                                                      : nullptr;
        if (needsTrace != nullptr) {
            error = std::string(needsTrace) + " needs --trace CONFIG";
            return false;
        }
    }
    if (options.traceSummary && options.traceConfig.empty()) {
        error = "--trace-summary needs --trace CONFIG";
        return false;
    }
    if (!options.traceTimelinePath.empty() && options.traceConfig.empty()) {
        error = "--trace-timeline needs --trace CONFIG";
        return false;
    }
    return true;
}

}  // namespace

bool parseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options, std::string& error) {
    options = RunnerOptions{};
    // getopt_long wants writable strings: it gets copies.
    std::vector<std::string> words(argv, argv + (argc > 0 ? argc : 0));
    if (words.empty()) {
        words.push_back("psphost");
    }
    std::vector<char*> arguments;
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);
    const int count = static_cast<int>(words.size());

    optind = 0;  // glibc: start afresh, forgetting the state of an earlier parse
    opterr = 0;  // every message is the runner's own
    std::vector<std::string> operands;
    int code = 0;
    while ((code = getopt_long(count, arguments.data(), shortOptions, longOptions, nullptr)) != -1) {
        const std::string current = optind > 0 && optind <= count ? words[optind - 1] : "";
        if (code == '?') {
            error = badOptionMessage(optopt, current);
            return false;
        }
        if (code == ':') {
            error = missingValueMessage(optopt, current);
            return false;
        }
        if (code == operandCode) {
            operands.push_back(optarg);
        } else if (!applyOption(code, optarg, options, error)) {
            return false;
        }
    }
    for (int index = optind; index < count; ++index) {
        operands.push_back(words[index]);
    }
    if (operands.size() == 1) {
        options.modulePath = operands[0];
    }
    if (options.help || options.version) {
        return true;
    }
    if (operands.empty()) {
        error = "no module file given";
        return false;
    }
    if (operands.size() > 1) {
        error = "more than one module file: '" + operands[0] + "' and '" + operands[1] + "'";
        return false;
    }
    return checkCombinations(options, error);
}

std::string runnerUsage() {
    return "Usage: psphost [options] [--] MODULE_FILE\n"
           "Runs a module file (such as ZELKOR.so) on the desktop stand-in for the console.\n"
           "\n"
           "Options (a long name may be shortened while it stays unambiguous; a value follows\n"
           "the option as the next argument or after '='):\n"
           "  -c, --card DIR          folder that stands for the card ms0: (default ./ms0; a\n"
           "                          missing one is created if its parent folder exists)\n"
           "  -m, --memory MIB        size of the user memory partition in MiB, 1 to 512 (default 24)\n"
           "      --vblank real|virtual  frame pacing: real 59.94 Hz (default with a terminal) or\n"
           "                          virtual frames that come at once (default with a script)\n"
           "  -s, --script FILE       run without a terminal, driven by the script (- = standard input)\n"
           "      --screen            print the screen text on standard output when the program ends\n"
           "      --screenshot FILE   write a PNG of the screen when the program ends\n"
           "  -t, --timeout SECONDS   end the run after this wall-clock time (exit status 4); 0: no\n"
           "                          bound (default); at most 315360000 (ten years)\n"
           "  -T, --trace CONFIG      trace the module's platform calls with the trace plug-in\n"
           "      --trace-plugin FILE the trace plug-in's module file (default: the built one)\n"
           "      --trace-summary[=FILE]  write a summary of the traced calls at the end (default:\n"
           "                          standard error)\n"
           "      --trace-timeline FILE  write a timeline of the traced calls\n"
           "      --randomize-addresses  keep address randomisation on in a traced run (by default\n"
           "                          it is turned off so that two logs of one program compare)\n"
           "      --no-sandbox        let the module reach files outside the card and the network\n"
           "  -h, --help              show this text\n"
           "      --version           show the runner's version\n"
           "  --                      end of the options: the next argument is the module file\n"
           "\n"
           "--trace-plugin, --trace-summary and --trace-timeline need --trace.\n"
           "\n"
           "Keys in the terminal: arrows = D-pad, x = Cross, o = Circle, s = Square, t = Triangle,\n"
           "l = L, r = R, Enter = START, Space = SELECT, q or Ctrl-C = quit request.\n"
           "\n"
           "Exit status: 0 the module ended the program; 1 the module file is missing or malformed,\n"
           "the module or the runner failed, or the trace log could not be written; 2 a usage,\n"
           "script, card or trace set-up error (the trace log cannot be opened before the start);\n"
           "3 a script command failed (wait-text not seen in time, screenshot not written);\n"
           "4 timed out.\n";
}

std::string runnerVersion() {
    return std::string("psphost ") + PSPHOST_VERSION + "\n";
}
