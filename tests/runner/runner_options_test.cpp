// The runner's command line.
#include <gtest/gtest.h>

#include <chrono>

#include "host/runner_options.h"

namespace {

bool parse(std::vector<const char*> arguments, RunnerOptions& options, std::string& error) {
    arguments.insert(arguments.begin(), "psphost");
    return parseRunnerOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
}

TEST(RunnerOptions, defaultsAndEveryOption) {
    RunnerOptions options;
    std::string error;
    ASSERT_TRUE(parse({"ZELKOR.so"}, options, error)) << error;
    EXPECT_EQ(options.modulePath, "ZELKOR.so");
    EXPECT_EQ(options.cardDirectory, "ms0");
    EXPECT_EQ(options.memoryMiB, 24u);
    EXPECT_EQ(options.vblank, VblankChoice::byMode);
    EXPECT_FALSE(options.printScreen);
    EXPECT_EQ(options.timeoutSeconds, 0);
    EXPECT_TRUE(options.sandbox);

    ASSERT_TRUE(parse({"--card", "card", "--memory=32", "--vblank", "virtual", "--script", "-", "--screen",
                       "--screenshot", "s.png", "--timeout", "2.5", "--trace", "t.conf", "--trace-plugin=p.so",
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
    EXPECT_EQ(options.modulePath, "M.so");
    EXPECT_FALSE(options.sandbox);

    ASSERT_TRUE(parse({"--help"}, options, error));
    EXPECT_TRUE(options.help);
}

TEST(RunnerOptions, usageErrors) {
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{}, "no module file given"},
        {{"a.so", "b.so"}, "more than one module file"},
        {{"--frobnicate", "a.so"}, "unknown option --frobnicate"},
        {{"a.so", "--card"}, "option --card needs a value"},
        {{"--memory", "0", "a.so"}, "--memory takes a whole number of MiB from 1 to 512"},
        {{"--memory", "12x", "a.so"}, "--memory takes"},
        {{"--memory", "-3", "a.so"}, "--memory takes"},
        {{"--vblank", "fast", "a.so"}, "--vblank takes 'real' or 'virtual'"},
        {{"--timeout", "soon", "a.so"}, "--timeout takes a number of seconds from 0 (no bound) to 4611686018,"},
        {{"--trace-plugin", "p.so", "a.so"}, "--trace-plugin needs --trace CONFIG"},
        {{"--screen=yes", "a.so"}, "option --screen takes no value"},
        {{"--no-sandbox=yes", "a.so"}, "option --no-sandbox takes no value"},
    };
    for (const auto& [arguments, message] : cases) {
        RunnerOptions options;
        std::string error;
        EXPECT_FALSE(parse(arguments, options, error)) << message;
        EXPECT_EQ(error.rfind(message, 0), 0u) << error;
    }
}

// Every value of --timeout either becomes a deadline the steady clock can hold or is refused.
TEST(RunnerOptions, timeoutValues) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"0", true},           {"0.25", true},   {"4611686018", true}, {"4611686019", false}, {"1e10", false},
        {"1e300", false},      {"inf", false},   {"nan", false},       {"-1", false},         {"-0.5", false},
        {"", false},           {"5s", false},
    };
    for (const Case& timeout : cases) {
        SCOPED_TRACE(timeout.text);
        RunnerOptions options;
        std::string error;
        EXPECT_EQ(parse({"--timeout", timeout.text, "a.so"}, options, error), timeout.accepted) << error;
        if (!timeout.accepted) {
            EXPECT_EQ(error, "--timeout takes a number of seconds from 0 (no bound) to 4611686018, not '" +
                                 std::string(timeout.text) + "'");
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.timeoutSeconds));
        EXPECT_LE(bound.count(), (std::chrono::steady_clock::time_point::max() - now).count());
        EXPECT_GE(bound.count(), 0);
    }
}

}  // namespace
