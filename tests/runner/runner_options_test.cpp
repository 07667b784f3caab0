// The runner's command line.
#include <gtest/gtest.h>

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

TEST(RunnerOptions, traceReports) {
    struct Case {
        std::vector<const char*> arguments;
        bool summary;
        const char* summaryPath;
        const char* timelinePath;
    };
    const Case cases[] = {
        {{"--trace", "t.conf", "M.so"}, false, "", ""},
        // The summary's file comes only after "=": the next argument stays the module file.
        {{"--trace", "t.conf", "--trace-summary", "M.so"}, true, "", ""},
        {{"--trace-summary", "--trace", "t.conf", "M.so"}, true, "", ""},
        {{"--trace", "t.conf", "--trace-summary=s.txt", "M.so"}, true, "s.txt", ""},
        {{"--trace", "t.conf", "--trace-timeline", "t.json", "M.so"}, false, "", "t.json"},
        {{"--trace", "t.conf", "--trace-timeline=t.json", "--trace-summary", "M.so"}, true, "", "t.json"},
    };
    for (const Case& test : cases) {
        RunnerOptions options;
        std::string error;
        ASSERT_TRUE(parse(test.arguments, options, error)) << error;
        EXPECT_EQ(options.modulePath, "M.so");
        EXPECT_EQ(options.traceConfig, "t.conf");
        EXPECT_EQ(options.traceSummary, test.summary);
        EXPECT_EQ(options.traceSummaryPath, test.summaryPath);
        EXPECT_EQ(options.traceTimelinePath, test.timelinePath);
    }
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
        {{"--timeout", "0", "a.so"}, "--timeout takes a number of seconds above 0"},
        {{"--timeout", "soon", "a.so"}, "--timeout takes"},
        {{"--trace-plugin", "p.so", "a.so"}, "--trace-plugin needs --trace CONFIG"},
        {{"--trace-summary", "a.so"}, "--trace-summary needs --trace CONFIG"},
        {{"--trace-summary=s.txt", "a.so"}, "--trace-summary needs --trace CONFIG"},
        {{"--trace-timeline", "t.json", "a.so"}, "--trace-timeline needs --trace CONFIG"},
        {{"--trace", "t.conf", "--trace-summary=", "a.so"}, "--trace-summary= needs a file"},
        {{"--trace", "t.conf", "--trace-timeline=", "a.so"}, "--trace-timeline needs a file"},
        {{"--trace", "t.conf", "a.so", "--trace-timeline"}, "option --trace-timeline needs a value"},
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

}  // namespace
