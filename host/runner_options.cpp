/*
 * Turns the command line into a RunnerOptions record or one message for the user, and writes the
 * help and version texts. The table optionForms feeds getopt_long's long and short forms, the help
 * entries and the handlers, so these agree with each other. parseRunnerOptions resets the record,
 * finds the row for each code getopt_long returns and calls its apply function; the first error
 * ends the parse. takeOperands judges the module file and the combinations only after the last
 * word is read, so the order of the options does not matter there.
 */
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

// In whole MiB; both the check in parseMemory and the message in applyMemory use it, so they
// cannot drift apart.
constexpr uint32_t maximumMemoryMiB = PSP_USER_MEMORY_MAX_SIZE / (1024u * 1024u);

// Writes mebibytes only on success, so a refused value leaves the option as it was.
bool parseMemory(const std::string& text, uint32_t& mebibytes) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // strtoul stops at the first character that is no digit, so "24M" fails at its 'M'. A number
    // too large for unsigned long shows only in errno, which is why that is cleared first. The
    // test for 0 also covers text without digits.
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
    // strtod skips leading blanks and accepts "inf" and "nan", which are refused here. NaN needs
    // isfinite, because both range comparisons are false for it. Fractions such as "0.5" pass, and
    // so does 0, which means no bound.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *end != '\0' || errno != 0 ||
        !std::isfinite(value) || value < 0 || value > longestTimeoutSeconds) {
        return false;
    }
    seconds = value;
    return true;
}

// A value that names a file or folder must not be empty.
bool takePath(const char* value, std::string& field, const char* message, std::string& error) {
    // value must not be null. That holds for rows with a required value, since getopt_long reports
    // a missing one as ':' before apply is called; applyTraceSummary tests for null itself.
    if (value[0] == '\0') {
        error = message;
        return false;
    }
    field = value;
    return true;
}

bool applyMemory(const char* value, RunnerOptions& options, std::string& error) {
    if (!parseMemory(value, options.memoryMiB)) {
        error = "--memory takes a whole number of MiB from 1 to " + std::to_string(maximumMemoryMiB) + ", not '" +
                value + "'";
        return false;
    }
    return true;
}

bool applyVblank(const char* value, RunnerOptions& options, std::string& error) {
    // A string, so that == compares the characters and not the pointers.
    const std::string choice = value;
    if (choice == "real") {
        options.vblank = VblankChoice::real;
    } else if (choice == "virtual") {
        options.vblank = VblankChoice::virtualFrames;
    } else {
        error = "--vblank takes 'real' or 'virtual', not '" + choice + "'";
        return false;
    }
    return true;
}

bool applyTimeout(const char* value, RunnerOptions& options, std::string& error) {
    if (!parseTimeout(value, options.timeoutSeconds)) {
        // Cast to a whole number, because to_string on a double would add six decimals to the
        // limit.
        error = "--timeout takes a number of seconds from 0 (no bound) to " +
                std::to_string(static_cast<long long>(longestTimeoutSeconds)) + " (ten years), not '" + value + "'";
        return false;
    }
    return true;
}

// Without a value the summary goes to standard error.
bool applyTraceSummary(const char* value, RunnerOptions& options, std::string& error) {
    // The flag is kept apart from the path, because an empty path together with the flag stands
    // for standard error.
    options.traceSummary = true;
    if (value == nullptr) {
        // A later --trace-summary without a file undoes the file of an earlier one: the last use
        // counts.
        options.traceSummaryPath.clear();
        return true;
    }
    return takePath(value, options.traceSummaryPath, "--trace-summary=FILE needs a file (without '=': standard error)",
                    error);
}

// getopt_long takes an optional value only when it is joined with '='. In "--trace-summary
// out.txt" the second word is therefore an operand, that is, a module file.
enum class Value { none, required, optional };

// One option: its names, its value, its --help entry and what it does.
struct OptionForm {
    // Without the leading dashes. getopt_long's table keeps this pointer, so it must point to text
    // that lives as long as the program, as a literal does.
    const char* name;
    char shortName;         // 0: none
    Value value;
    const char* valueName;  // in the --help entry
    const char* help;       // its lines after the first are indented under the first
    // Returns false with error set to stop the parse. It is a plain function pointer, so a lambda
    // in the table must not capture anything.
    bool (*apply)(const char* value, RunnerOptions& options, std::string& error);  // value: null when none
};

// The order of the rows is the order of the help entries and also gives the options without a
// short form their codes. Those codes are worked out from the position at run time, so rows may be
// moved or added freely. Short letters must differ, because findOption returns the first row that
// matches.
const OptionForm optionForms[] = {
    {"card", 'c', Value::required, "DIR",
     "folder that stands for the card ms0: (default ./ms0; a\n"
     "missing one is created if its parent folder exists)",
     [](const char* value, RunnerOptions& options, std::string& error) {
         return takePath(value, options.cardDirectory, "--card needs a directory", error);
     }},
    {"memory", 'm', Value::required, "MIB", "size of the user memory partition in MiB, 1 to 512 (default 24)",
     applyMemory},
    {"vblank", 0, Value::required, "real|virtual",
     "frame pacing: real 59.94 Hz (default with a terminal) or\n"
     "virtual frames that come at once (default with a script)",
     applyVblank},
    {"script", 's', Value::required, "FILE", "run without a terminal, driven by the script (- = standard input)",
     [](const char* value, RunnerOptions& options, std::string& error) {
         // "-" is not empty and is stored like a file name; telling it apart is left to the reader
         // of scriptPath.
         return takePath(value, options.scriptPath, "--script needs a file (or - for standard input)", error);
     }},
    {"screen", 0, Value::none, "", "print the screen text on standard output when the program ends",
     [](const char*, RunnerOptions& options, std::string&) {
         options.printScreen = true;
         return true;
     }},
    {"screenshot", 0, Value::required, "FILE", "write a PNG of the screen when the program ends",
     [](const char* value, RunnerOptions& options, std::string& error) {
         return takePath(value, options.screenshotPath, "--screenshot needs a file", error);
     }},
    {"timeout", 't', Value::required, "SECONDS",
     "end the run after this wall-clock time (exit status 4); 0: no\n"
     "bound (default); at most 315360000 (ten years)",
     applyTimeout},
    {"trace", 'T', Value::required, "CONFIG", "trace the module's platform calls with the trace plug-in",
     [](const char* value, RunnerOptions& options, std::string& error) {
         return takePath(value, options.traceConfig, "--trace needs a configuration file", error);
     }},
    {"trace-plugin", 0, Value::required, "FILE", "the trace plug-in's module file (default: the built one)",
     [](const char* value, RunnerOptions& options, std::string& error) {
         return takePath(value, options.tracePlugin, "--trace-plugin needs a module file", error);
     }},
    {"trace-summary", 0, Value::optional, "FILE",
     "write a summary of the traced calls at the end (default:\n"
     "standard error)", applyTraceSummary},
    {"trace-timeline", 0, Value::required, "FILE", "write a timeline of the traced calls",
     [](const char* value, RunnerOptions& options, std::string& error) {
         return takePath(value, options.traceTimelinePath, "--trace-timeline needs a file", error);
     }},
    {"randomize-addresses", 0, Value::none, "",
     "keep address randomisation on in a traced run (by default\n"
     "it is turned off so that two logs of one program compare)",
     [](const char*, RunnerOptions& options, std::string&) {
         options.randomizeAddresses = true;
         return true;
     }},
    {"no-sandbox", 0, Value::none, "", "let the module reach files outside the card and the network",
     [](const char*, RunnerOptions& options, std::string&) {
         options.sandbox = false;
         return true;
     }},
    {"help", 'h', Value::none, "", "show this text",
     [](const char*, RunnerOptions& options, std::string&) {
         options.help = true;
         return true;
     }},
    {"version", 0, Value::none, "", "show the runner's version",
     [](const char*, RunnerOptions& options, std::string&) {
         options.version = true;
         return true;
     }},
};

// getopt_long's code for an option: its short form, or for one without, a code above every
// character.
constexpr int firstLongOnlyCode = 256;

// form must be a reference to an element of optionForms, not to a copy, since its index comes from
// its address. --card gives 'c'; --vblank, the third row, gives 256 + 2 = 258.
int codeOf(const OptionForm& form) {
    return form.shortName != 0 ? form.shortName : firstLongOnlyCode + static_cast<int>(&form - optionForms);
}

// getopt_long's code for an operand (the module file) met among the options.
constexpr int operandCode = 1;

// getopt_long's table, made from optionForms.
const std::vector<option>& longOptions() {
    // Built at the first call and kept, so the pointer that getopt_long gets from it stays valid
    // throughout the parse.
    static const std::vector<option> table = [] {
        std::vector<option> entries;
        for (const OptionForm& form : optionForms) {
            const int argument = form.value == Value::required   ? required_argument
                                 : form.value == Value::optional ? optional_argument
                                                                 : no_argument;
            // The null flag makes getopt_long return the code instead of storing it in a variable.
            entries.push_back({form.name, argument, nullptr, codeOf(form)});
        }
        // getopt_long is given no count; it finds the end of the table by this entry of zeros.
        entries.push_back({nullptr, 0, nullptr, 0});
        return entries;
    }();
    return table;
}

// getopt_long's short forms, made from optionForms. '-': operands come back in their place as
// operandCode, whatever POSIXLY_CORRECT says, so options may follow the module file. ':': a
// missing value gives ':' instead of '?'.
const std::string& shortOptions() {
    // With the present rows this gives "-:c:m:s:t:T:h": a colon after a letter means a required
    // value, two an optional one.
    static const std::string forms = [] {
        std::string text = "-:";
        for (const OptionForm& form : optionForms) {
            if (form.shortName != 0) {
                text += form.shortName;
                text += form.value == Value::required ? ":" : form.value == Value::optional ? "::" : "";
            }
        }
        return text;
    }();
    return forms;
}

// Null when no row has the code; badOptionMessage uses that to tell a known option from an unknown
// letter.
const OptionForm* findOption(int code) {
    for (const OptionForm& form : optionForms) {
        if (codeOf(form) == code) {
            return &form;
        }
    }
    return nullptr;
}

// code must belong to a row, because the result of findOption is used without a test.
std::string longName(int code) {
    return std::string("--") + findOption(code)->name;
}

// Where the --help entries' texts start, and the blanks between a longer entry's names and its text.
constexpr size_t helpColumn = 26;
constexpr const char* helpGap = "  ";

// One --help entry: the names at the left, the text from helpColumn on, each of its lines there.
std::string helpEntry(const std::string& names, const std::string& text) {
    // "  -h, --help" has 12 characters and gets 14 blanks to reach column 26. "
    // --trace-summary[=FILE]" has 28, so only the gap of two follows and its first line of text
    // starts further right than the next.
    std::string entry = names + (names.size() < helpColumn ? std::string(helpColumn - names.size(), ' ') : helpGap);
    for (const char character : text) {
        entry += character;
        if (character == '\n') {
            // Indents the line that follows, so a help text must not end in a newline: the entry
            // would gain a line of blanks.
            entry += std::string(helpColumn, ' ');
        }
    }
    return entry + "\n";
}

std::string helpNames(const OptionForm& form) {
    // The six blanks are as wide as "  -c, ", so the long names line up whether or not there is a
    // short one.
    std::string names = form.shortName != 0 ? std::string("  -") + form.shortName + ", " : "      ";
    names += std::string("--") + form.name;
    if (form.value == Value::required) {
        names += std::string(" ") + form.valueName;
    } else if (form.value == Value::optional) {
        names += std::string("[=") + form.valueName + "]";
    }
    return names;
}

// The message for getopt_long's '?': an unknown short option, an unknown or ambiguous long
// one, or a value given to a long option that takes none. argument is the word it was in.
std::string badOptionMessage(int code, const std::string& argument) {
    // getopt_long leaves the option's own code in optopt when a value was not wanted: --screen=x
    // arrives here with the code of --screen. A letter without a row goes on to the next test.
    if (code != 0 && findOption(code) != nullptr) {
        return "option '" + longName(code) + "' takes no value";
    }
    if (code != 0) {
        return "unknown option '-" + std::string(1, static_cast<char>(code)) + "'";
    }
    // A code of 0 means a long word that getopt_long could not settle. It starts with "--", so
    // cutting off two characters is within its length; "--scr=x" gives the text "--scr" and the
    // name "scr".
    const std::string text = argument.substr(0, argument.find('='));
    const std::string name = text.substr(2);
    std::vector<std::string> candidates;
    for (const OptionForm& form : optionForms) {
        // Gathers the names that begin with what was typed. An empty name, from a word such as
        // "--=x", would match each row and is left out, so it is reported as unknown.
        if (!name.empty() && std::string(form.name).compare(0, name.size(), name) == 0) {
            candidates.push_back(std::string("--") + form.name);
        }
    }
    // A single match would have been accepted by getopt_long as a shortened name, so an ambiguity
    // has at least two.
    if (candidates.size() < 2) {
        return "unknown option '" + text + "'";
    }
    std::string list;
    for (size_t index = 0; index < candidates.size(); ++index) {
        // For "--scr" the list becomes "--script, --screen or --screenshot": nothing before the
        // first, "or" before the last, commas between.
        list += index == 0 ? "" : index + 1 == candidates.size() ? " or " : ", ";
        list += candidates[index];
    }
    return "option '" + text + "' is ambiguous: it could be " + list;
}

// The message for getopt_long's ':', in the form the user wrote the option.
std::string missingValueMessage(int code, const std::string& argument) {
    // The code alone cannot tell the two spellings apart, as "-m" and "--memory" both give 'm', so
    // the word itself decides. Codes from 256 up come only from long words and never reach the
    // cast to char.
    const bool writtenLong = argument.compare(0, 2, "--") == 0;
    const std::string name = writtenLong ? longName(code) : "-" + std::string(1, static_cast<char>(code));
    return "option '" + name + "' needs a value";
}

// What needs another option, once every option is known.
bool checkCombinations(const RunnerOptions& options, std::string& error) {
    if (options.traceConfig.empty()) {
        // Names one option only, the first found in this order, even if several lack --trace.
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

// Once every argument is read: the one operand is the module file, then what needs another
// option is checked; --help and --version need neither.
bool takeOperands(const std::vector<std::string>& operands, RunnerOptions& options, std::string& error) {
    // Done before the return for --help and --version, so a single module file is recorded for
    // them too.
    if (operands.size() == 1) {
        options.modulePath = operands[0];
    }
    // Comes before the operand checks, so that "psphost --help" succeeds without a module file. A
    // bad option elsewhere on the line has already failed the parse by then.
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

}  // namespace

bool parseRunnerOptions(int argc, const char* const* argv, RunnerOptions& options, std::string& error) {
    // Nothing from an earlier parse survives. After a failure the record holds the options read up
    // to the error, so it is meaningful only when the result is true.
    options = RunnerOptions{};
    // getopt_long wants writable strings: it gets copies.
    std::vector<std::string> words(argv, argv + (argc > 0 ? argc : 0));
    // getopt_long starts reading at index 1 and takes index 0 for the program's name, so that word
    // has to exist.
    if (words.empty()) {
        words.push_back("psphost");
    }
    // These point into the strings in words, which must not be added to or changed in size from
    // here on, or the pointers would dangle.
    std::vector<char*> arguments;
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    // Ends the array as argv[argc] does; count leaves it out.
    arguments.push_back(nullptr);
    const int count = static_cast<int>(words.size());

    // getopt_long keeps its place in global variables, so two threads must not parse at the same
    // time.
    optind = 0;  // glibc: start afresh, forgetting the state of an earlier parse
    opterr = 0;  // every message is the runner's own
    std::vector<std::string> operands;
    const char* const shortForms = shortOptions().c_str();
    int code = 0;
    while ((code = getopt_long(count, arguments.data(), shortForms, longOptions().data(), nullptr)) != -1) {
        // optind is the index of the next word, so the one before it is the word at fault for a
        // long option or a missing value. Within a group of short letters it has not moved on yet,
        // but badOptionMessage then needs only the letter.
        const std::string current = optind > 0 && optind <= count ? words[optind - 1] : "";
        if (code == '?') {
            error = badOptionMessage(optopt, current);
            return false;
        }
        if (code == ':') {
            error = missingValueMessage(optopt, current);
            return false;
        }
        // Has to come before the lookup below, as no row has this code and findOption would return
        // null.
        if (code == operandCode) {
            operands.push_back(optarg);
            continue;
        }
        // Every other code is one of optionForms': getopt_long has no others.
        if (!findOption(code)->apply(optarg, options, error)) {
            // The handler has already filled error.
            return false;
        }
    }
    // getopt_long stops after "--" and leaves the rest unread, so in "psphost -- -x.so" the word
    // "-x.so" becomes the module file and not a group of options.
    for (int index = optind; index < count; ++index) {
        operands.push_back(words[index]);
    }
    return takeOperands(operands, options, error);
}

std::string runnerUsage() {
    std::string usage = "Usage: psphost [options] [--] MODULE_FILE\n"
                        "Runs a module file (such as ZELKOR.so) on the desktop stand-in for the console.\n"
                        "\n"
                        "Options (a long name may be shortened while it stays unambiguous; a value follows\n"
                        "the option as the next argument or after '='):\n";
    for (const OptionForm& form : optionForms) {
        usage += helpEntry(helpNames(form), form.help);
    }
    // Written by hand, since getopt_long handles "--" itself and optionForms has no row for it.
    usage += helpEntry("  --", "end of the options: the next argument is the module file");
    return usage + "\n"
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
