// The runner's command line.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <chrono>

#include "host/runner_options.h"

namespace {

// The list is taken by value, so putting the program name in front leaves the caller's row as it
// was and the row can be parsed again. The name fills the first slot, where a command line carries
// it, so the words under test start at index 1. The result is the parser's own verdict, and error
// is meant for a refusal.
bool parse(std::vector<const char*> arguments, RunnerOptions& options, std::string& error) {
    arguments.insert(arguments.begin(), "psphost");
    return parseRunnerOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

// Every field, so that a row compares the whole result.
std::string describe(const RunnerOptions& options) {
    // A field added to RunnerOptions has to be printed here too, or the table below passes without
    // noticing a wrong value in it. Strings stand in quotes so that an empty one, or one with
    // spaces, shows in a failure.
    std::ostringstream text;
    // The enumerator is cast so that it prints as its number. Flags print as 0 or 1.
    text << "module '" << options.modulePath << "' card '" << options.cardDirectory << "' memory "
         << options.memoryMiB << " vblank " << static_cast<int>(options.vblank) << " script '" << options.scriptPath
         << "' screen " << options.printScreen << " screenshot '" << options.screenshotPath << "' timeout "
         << options.timeoutSeconds << " trace '" << options.traceConfig << "' plugin '" << options.tracePlugin
         << "' summary " << options.traceSummary << " '" << options.traceSummaryPath << "' timeline '"
         << options.traceTimelinePath << "' randomize " << options.randomizeAddresses << " sandbox "
         << options.sandbox << " help " << options.help << " version " << options.version;
    return text.str();
}

// A row is either an acceptance, with expected set and error null, or a refusal, with error set.
// The test looks only at error to choose, so an accepted row without a function would throw when
// the empty std::function is called.
struct CommandLine {
    // The words after the program name, which parse() adds.
    std::vector<const char*> arguments;
    // What the options must be: the defaults with these changes. Unused for a refusal.
    std::function<void(RunnerOptions&)> expected;
    // For a refusal this is the start of the message and not always all of it: some --timeout rows
    // stop before "(ten years)" and the quoted value.
    const char* error;  // nullptr: accepted
};

// For rows in which nothing but the module path differs from the defaults. "--timeout 0" uses it
// as well, since 0 is the default timeout.
const auto module = [](RunnerOptions& options) { options.modulePath = "a.so"; };

// Rows are independent of each other, so their order is free. Some show how far parsing goes:
// "--he" is accepted as --help but does not end the parse, so the unknown word after it still
// refuses the line. In "-hv" the letter h is accepted and the message names only "-v". After "--"
// each word is a module file, even "--help", and a lone "-" is a module file too.
const CommandLine commandLines[] = {
    {{"-h"}, [](RunnerOptions& o) { o.help = true; }, nullptr},
    {{"--help"}, [](RunnerOptions& o) { o.help = true; }, nullptr},
    {{"--he", "--frobnicate-later-is-not-reached"}, nullptr, "unknown option '--frobnicate-later-is-not-reached'"},
    {{"--version"}, [](RunnerOptions& o) { o.version = true; }, nullptr},
    {{"--vers"}, [](RunnerOptions& o) { o.version = true; }, nullptr},
    {{"a.so", "-h"}, [](RunnerOptions& o) { o.modulePath = "a.so"; o.help = true; }, nullptr},
    {{"-v", "M"}, nullptr, "unknown option '-v'"},
    {{"-hv", "a.so"}, nullptr, "unknown option '-v'"},
    {{"a.so"}, module, nullptr},
    {{"--", "-odd-name.so"}, [](RunnerOptions& o) { o.modulePath = "-odd-name.so"; }, nullptr},
    {{"--card", "c", "--", "--help"}, [](RunnerOptions& o) { o.cardDirectory = "c"; o.modulePath = "--help"; },
     nullptr},
    {{"--", "a.so", "b.so"}, nullptr, "more than one module file: 'a.so' and 'b.so'"},
    {{"a.so", "--screen"}, [](RunnerOptions& o) { o.modulePath = "a.so"; o.printScreen = true; }, nullptr},
    {{"-"}, [](RunnerOptions& o) { o.modulePath = "-"; }, nullptr},
    // Unique abbreviations, with the value after '=' or as the next word.
    {{"--scripT=s"}, nullptr, "unknown option '--scripT'"},
    {{"--scri", "s", "--screens=p.png", "--no", "--ca=c", "a.so"},
     [](RunnerOptions& o) {
         // "--scri" fits only --script, because --screen and --screenshot differ from it at the
         // fifth letter after the dashes being compared, "e" against "i" in fourth place.
         // "--screens" is already too long for --screen, which leaves --screenshot. "--no" and
         // "--ca" have one candidate each.
         o.scriptPath = "s"; o.screenshotPath = "p.png"; o.sandbox = false; o.cardDirectory = "c";
         o.modulePath = "a.so";
     },
     nullptr},
    {{"--trace", "t.conf", "--trace-p", "p.so", "--trace-s", "--trace-ti=l.txt", "--rand", "a.so"},
     [](RunnerOptions& o) {
         // "--trace" is also the beginning of three longer names, but an exact name wins over
         // abbreviations. "--trace-s" does not take the next word as its value, so
         // "--trace-ti=l.txt" after it is still read as an option.
         o.traceConfig = "t.conf"; o.tracePlugin = "p.so"; o.traceSummary = true; o.traceTimelinePath = "l.txt";
         o.randomizeAddresses = true; o.modulePath = "a.so";
     },
     nullptr},
    // Ambiguous abbreviations name their candidates.
    {{"--scr", "x", "a.so"}, nullptr, "option '--scr' is ambiguous: it could be --script, --screen or --screenshot"},
    {{"--trace-=x", "a.so"},
     nullptr,
     "option '--trace-' is ambiguous: it could be --trace-plugin, --trace-summary or --trace-timeline"},
    {{"--v", "a.so"}, nullptr, "option '--v' is ambiguous: it could be --vblank or --version"},
    // Short forms, alone, joined to their value and clustered.
    {{"-c", "card", "-m32", "-s-", "-t", "2.5", "-Tt.conf", "a.so"},
     [](RunnerOptions& o) {
         // Once a letter takes a value, the rest of its word is that value: "-Tt.conf" is T with
         // "t.conf" and not T followed by the option t, and "-s-" gives the script path "-".
         o.cardDirectory = "card"; o.memoryMiB = 32; o.scriptPath = "-"; o.timeoutSeconds = 2.5;
         o.traceConfig = "t.conf"; o.modulePath = "a.so";
     },
     nullptr},
    {{"-hc", "card"}, [](RunnerOptions& o) { o.help = true; o.cardDirectory = "card"; }, nullptr},
    // Unknown options.
    {{"--frobnicate", "a.so"}, nullptr, "unknown option '--frobnicate'"},
    {{"--frobnicate=3", "a.so"}, nullptr, "unknown option '--frobnicate'"},
    {{"-x", "a.so"}, nullptr, "unknown option '-x'"},
    // Missing values, in the form the option was written.
    {{"a.so", "--card"}, nullptr, "option '--card' needs a value"},
    {{"a.so", "--ca"}, nullptr, "option '--card' needs a value"},
    {{"a.so", "-c"}, nullptr, "option '-c' needs a value"},
    {{"a.so", "-ht"}, nullptr, "option '-t' needs a value"},
    {{"a.so", "--trace-timeline"}, nullptr, "option '--trace-timeline' needs a value"},
    {{"--card=", "a.so"}, nullptr, "--card needs a directory"},
    {{"--screenshot", "", "a.so"}, nullptr, "--screenshot needs a file"},
    // Values given to options that take none.
    {{"--screen=yes", "a.so"}, nullptr, "option '--screen' takes no value"},
    {{"--no-sandbox=yes", "a.so"}, nullptr, "option '--no-sandbox' takes no value"},
    {{"--help=me"}, nullptr, "option '--help' takes no value"},
    // The module file: none, or more than one.
    {{}, nullptr, "no module file given"},
    {{"--screen"}, nullptr, "no module file given"},
    {{"a.so", "b.so"}, nullptr, "more than one module file: 'a.so' and 'b.so'"},
    {{"a.so", "--screen", "a.so"}, nullptr, "more than one module file: 'a.so' and 'a.so'"},
    // Values.
    {{"--memory", "0", "a.so"}, nullptr, "--memory takes a whole number of MiB from 1 to 512, not '0'"},
    {{"--memory", "513", "a.so"}, nullptr, "--memory takes a whole number of MiB from 1 to 512, not '513'"},
    {{"-m", "12x", "a.so"}, nullptr, "--memory takes a whole number of MiB from 1 to 512, not '12x'"},
    {{"--memory=-3", "a.so"}, nullptr, "--memory takes a whole number of MiB from 1 to 512, not '-3'"},
    {{"--memory=512", "a.so"}, [](RunnerOptions& o) { o.memoryMiB = 512; o.modulePath = "a.so"; }, nullptr},
    {{"--vblank", "fast", "a.so"}, nullptr, "--vblank takes 'real' or 'virtual', not 'fast'"},
    {{"--vblank=real", "a.so"}, [](RunnerOptions& o) { o.vblank = VblankChoice::real; o.modulePath = "a.so"; },
     nullptr},
    {{"--timeout", "0", "a.so"}, module, nullptr},
    {{"--timeout", "315360000", "a.so"}, [](RunnerOptions& o) { o.timeoutSeconds = 315360000; o.modulePath = "a.so"; },
     nullptr},
    {{"--timeout", "1e10", "a.so"},
     nullptr,
     "--timeout takes a number of seconds from 0 (no bound) to 315360000 (ten years), not '1e10'"},
    {{"--timeout", "inf", "a.so"}, nullptr, "--timeout takes a number of seconds from 0 (no bound) to 315360000"},
    {{"--timeout", "nan", "a.so"}, nullptr, "--timeout takes a number of seconds from 0 (no bound) to 315360000"},
    {{"--timeout", "-1", "a.so"}, nullptr, "--timeout takes a number of seconds from 0 (no bound) to 315360000"},
    {{"-t", "1e999", "a.so"}, nullptr, "--timeout takes a number of seconds from 0 (no bound) to 315360000"},
    {{"-t", " 5", "a.so"}, nullptr, "--timeout takes a number of seconds from 0 (no bound) to 315360000"},
    {{"-t", "soon", "a.so"}, nullptr, "--timeout takes a number of seconds from 0 (no bound) to 315360000"},
    // Trace options that need --trace; --trace-summary's value only after '='.
    {{"--trace-plugin", "p.so", "a.so"}, nullptr, "--trace-plugin needs --trace CONFIG"},
    {{"--trace-summary", "a.so"}, nullptr, "--trace-summary needs --trace CONFIG"},
    {{"--trace-timeline=l.txt", "a.so"}, nullptr, "--trace-timeline needs --trace CONFIG"},
    {{"-T", "t.conf", "--trace-summary=s.txt", "a.so"},
     [](RunnerOptions& o) {
         // The short -T meets the need for --trace just as the long name does. A file after '='
         // sets two fields, the flag and the path. In the next row the same file stands as a
         // separate word, so it is taken for the module and "a.so" becomes one too many.
         o.traceConfig = "t.conf"; o.traceSummary = true; o.traceSummaryPath = "s.txt"; o.modulePath = "a.so";
     },
     nullptr},
    {{"-T", "t.conf", "--trace-summary", "s.txt", "a.so"}, nullptr, "more than one module file: 's.txt' and 'a.so'"},
    {{"-T", "t.conf", "--trace-summary=", "a.so"},
     nullptr,
     "--trace-summary=FILE needs a file (without '=': standard error)"},
};

// Runs each row through parse() and compares either the whole resulting options or the start of
// the error message.
TEST(RunnerOptions, everyCommandLineCase) {
    for (const CommandLine& line : commandLines) {
        std::string words;
        for (const char* argument : line.arguments) {
            words += std::string(" '") + argument + "'";
        }
        // Names the command line in each failure below, since the assertions themselves show only
        // the results.
        SCOPED_TRACE("psphost" + words);
        // Twice each: a parse must not inherit getopt's state from the one before.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Both are new for each attempt, so a value left by the first parse cannot make the
            // second one look right.
            RunnerOptions options;
            std::string error;
            const bool accepted = parse(line.arguments, options, error);
            if (line.error == nullptr) {
                // A wrong verdict ends the whole test here, because the options or message
                // compared next would mean nothing. A mismatch in the comparisons is recorded and
                // the remaining rows still run.
                ASSERT_TRUE(accepted) << error;
                // Starts from the defaults, so a row lists only what its words change, and an
                // option that disturbs some other field shows up as a difference. The default
                // values themselves are pinned in the next test.
                RunnerOptions expected;
                line.expected(expected);
                EXPECT_EQ(describe(options), describe(expected));
            } else {
                ASSERT_FALSE(accepted) << describe(options);
                // Searching backwards from position 0 can match only at the very start, so this is
                // 0 exactly when the message begins with the row's text.
                EXPECT_EQ(error.rfind(line.error, 0), 0u) << error;
            }
        }
    }
}

// The table takes the defaults from RunnerOptions itself and would follow a change to them
// silently. Here they are written out as literals, then one command line uses the long options for
// a run together.
TEST(RunnerOptions, defaultsAndEveryLongOption) {
    RunnerOptions options;
    std::string error;
    ASSERT_TRUE(parse({"ZELKOR.so"}, options, error)) << error;
    EXPECT_EQ(options.modulePath, "ZELKOR.so");
    EXPECT_EQ(options.cardDirectory, "ms0");
    EXPECT_EQ(options.memoryMiB, 24u);
    EXPECT_EQ(options.vblank, VblankChoice::byMode);
    EXPECT_FALSE(options.printScreen);
    // Zero stands for no time limit, as the message for a refused --timeout says.
    EXPECT_EQ(options.timeoutSeconds, 0);
    EXPECT_FALSE(options.traceSummary);
    EXPECT_FALSE(options.randomizeAddresses);
    // The sandbox is on unless the command line turns it off.
    EXPECT_TRUE(options.sandbox);

    // Parses into the object the first call filled. The values differ from the defaults checked
    // above, so an option that was accepted but not stored would be noticed. Values come both
    // after '=' and as the next word.
    ASSERT_TRUE(parse({"--card", "card", "--memory=32", "--vblank", "virtual", "--script", "-", "--screen",
                       "--screenshot", "s.png", "--timeout", "2.5", "--trace", "t.conf", "--trace-plugin=p.so",
                       "--trace-summary=sum.txt", "--trace-timeline", "line.txt", "--randomize-addresses",
                       "--no-sandbox", "M.so"},
                      options, error))
        << error;
    EXPECT_EQ(options.cardDirectory, "card");
    EXPECT_EQ(options.memoryMiB, 32u);
    EXPECT_EQ(options.vblank, VblankChoice::virtualFrames);
    EXPECT_EQ(options.scriptPath, "-");
    EXPECT_TRUE(options.printScreen);
    EXPECT_EQ(options.screenshotPath, "s.png");
    EXPECT_DOUBLE_EQ(options.timeoutSeconds, 2.5);
    EXPECT_EQ(options.traceConfig, "t.conf");
    EXPECT_EQ(options.tracePlugin, "p.so");
    EXPECT_TRUE(options.traceSummary);
    // The one word "--trace-summary=sum.txt" has to set this path as well as the flag.
    EXPECT_EQ(options.traceSummaryPath, "sum.txt");
    EXPECT_EQ(options.traceTimelinePath, "line.txt");
    EXPECT_TRUE(options.randomizeAddresses);
    // The object still held "ZELKOR.so" from the first parse. That must not count as a first
    // module file and make this one a duplicate.
    EXPECT_EQ(options.modulePath, "M.so");
    EXPECT_FALSE(options.sandbox);
}

// Every option the parser knows is in the --help text, with its short form where it has one.
TEST(RunnerOptions, theHelpTextListsEveryOption) {
    const std::string usage = runnerUsage();
    // Some entries end in spaces for a reason: without its space "--screen " would also be found
    // inside "--screenshot", and "--" alone inside any long option.
    for (const char* listed : {"-c, --card DIR", "-m, --memory MIB", "--vblank real|virtual", "-s, --script FILE",
                               "--screen ", "--screenshot FILE", "-t, --timeout SECONDS", "-T, --trace CONFIG",
                               "--trace-plugin FILE", "--trace-summary[=FILE]", "--trace-timeline FILE",
                               "--randomize-addresses", "--no-sandbox", "-h, --help", "--version", "--  "}) {
        EXPECT_NE(usage.find(listed), std::string::npos) << listed;
    }
    // The version text starts with the program's name and ends its own line, so it can be printed
    // as it is.
    EXPECT_EQ(runnerVersion().rfind("psphost ", 0), 0u);
    EXPECT_EQ(runnerVersion().back(), '\n');
}

// Every value of --timeout either becomes a deadline the steady clock can hold or is refused.
TEST(RunnerOptions, timeoutValues) {
    // One value for --timeout and whether the parser takes it.
    struct Case {
        const char* text;
        bool accepted;
    };
    // The limit is ten years of 365 days: 10 * 365 * 86400 = 315360000 seconds. It is still
    // accepted and one second more is not. "-0.5" is here because cutting off its fraction would
    // turn it into an acceptable zero, and "5s" because a number followed by other text is no
    // number.
    const Case cases[] = {
        {"0", true},           {"0.25", true},   {"315360000", true}, {"315360001", false}, {"1e10", false},
        {"1e300", false},      {"inf", false},   {"nan", false},       {"-1", false},         {"-0.5", false},
        {"", false},           {"5s", false},
    };
    for (const Case& timeout : cases) {
        SCOPED_TRACE(timeout.text);
        RunnerOptions options;
        std::string error;
        EXPECT_EQ(parse({"--timeout", timeout.text, "a.so"}, options, error), timeout.accepted) << error;
        if (!timeout.accepted) {
            // Compares the full message, with the refused text quoted at its end, where the table
            // checks only the beginning.
            EXPECT_EQ(error, "--timeout takes a number of seconds from 0 (no bound) to 315360000 (ten years), not '" +
                                 std::string(timeout.text) + "'");
            // A refused value leaves no timeout to turn into a deadline.
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        // The cast turns floating-point seconds into the clock's own ticks. With nanosecond ticks
        // the largest accepted value becomes about 3.2e17, well under the 9.2e18 a signed 64-bit
        // count holds. Without the limit, 1e300 would not fit and the conversion would be
        // undefined.
        const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.timeoutSeconds));
        // Compares with the room left before the clock's maximum instead of adding bound to now,
        // because that sum is what could overflow.
        EXPECT_LE(bound.count(), (std::chrono::steady_clock::time_point::max() - now).count());
        EXPECT_GE(bound.count(), 0);
    }
}

}  // namespace
