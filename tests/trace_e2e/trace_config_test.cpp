// The trace installer's configuration parser: good files give the records' values, and
// every bad line is refused with its line number.
#include <gtest/gtest.h>

#include <sstream>

#include "host/trace_adaptors.h"
#include "host/trace_config.h"
#include "platform/host/host_control.h"

namespace {

// A call is known to the parser when it has an adaptor, so these tests use real call names and
// sceIoFoo stands for an unknown one.
bool knownCall(const std::string& name) {
    return findTraceAdaptor(name) != nullptr;
}

// Parses text without a file on disk. The name given here, trace.conf, begins each error message,
// and the expected texts below depend on it.
bool parse(const std::string& text, TraceConfig& config, std::string& error) {
    std::istringstream stream(text);
    return parseTraceConfig(stream, "trace.conf", knownCall, config, error);
}

class TraceConfigTest : public ::testing::Test {
protected:
    void SetUp() override { hostReset(); }
};

// An empty file is valid: nothing is required, and no call is hooked unless a line asks for it.
TEST_F(TraceConfigTest, emptyFileGivesTheDefaults) {
    TraceConfig config;
    std::string error;
    ASSERT_TRUE(parse("", config, error)) << error;
    EXPECT_EQ(config.bufferSize, 65536);
    EXPECT_TRUE(config.bufferFirst);
    EXPECT_FALSE(config.keepLogOpen);
    EXPECT_TRUE(config.calls.empty());
}

// Covers spaces before a setting, a tab as separator, a comment after a value and a line of blanks
// only. 0x100 must read as 256.
TEST_F(TraceConfigTest, settingsCommentsAndBlankLines) {
    TraceConfig config;
    std::string error;
    ASSERT_TRUE(parse("# trace of the file calls\n"
                      "\n"
                      "  bufferSize\t0x100   # hexadecimal works too\n"
                      "bufferFirst 0\n"
                      "   \t\n"
                      "keepLogOpen 1\n",
                      config, error))
        << error;
    EXPECT_EQ(config.bufferSize, 256);
    EXPECT_FALSE(config.bufferFirst);
    EXPECT_TRUE(config.keepLogOpen);
}

// One call line and the values it must give in its TraceCallSetting.
struct GoodCall {
    const char* line;
    int32_t argCount;
    uint32_t argTypes;
    uint32_t flags;
};

// Each type code takes four bits of argTypes, the first argument lowest. So 0,12,0 gives 12
// shifted left by 4, which is 0xC0, and 0,1,2,3,4,5,6,15 fills the word as 0xF6543210. A dash
// stands for no codes, 0 for no flags, and a repeated flag counts once.
TEST_F(TraceConfigTest, callLinesGiveTheRecordFields) {
    const GoodCall cases[] = {
        {"call sceIoOpen 3 2,0,0 logBefore+logAfter", 3, 0x002, logBefore | logAfter},
        {"call sceIoWrite 3 0,12,0 logAfter", 3, 0x0C0, logAfter},
        {"call sceIoWrite 3 0,0xC,0 logBefore", 3, 0x0C0, logBefore},
        {"call sceKernelGetSystemTimeLow 0 - 0", 0, 0, 0},
        {"call sceIoLseek 8 0,1,2,3,4,5,6,15 logBefore+logAfter+logFreeMemory+measureStack+autoFlush", 8, 0xF6543210u,
         0x1F},
        {"call sceIoClose 1 1 autoFlush+autoFlush # repeated flag", 1, 0x1, autoFlush},
    };
    for (const GoodCall& good : cases) {
        TraceConfig config;
        std::string error;
        // The setting put ahead moves the call to the second line, so the check of call.line
        // cannot pass with a number that is always 1.
        ASSERT_TRUE(parse(std::string("bufferSize 64\n") + good.line, config, error)) << good.line << ": " << error;
        ASSERT_EQ(config.calls.size(), 1u) << good.line;
        const TraceCallSetting& call = config.calls[0];
        EXPECT_EQ(call.line, 2) << good.line;
        EXPECT_EQ(call.argCount, good.argCount) << good.line;
        EXPECT_EQ(call.argTypes, good.argTypes) << good.line;
        EXPECT_EQ(call.flags, good.flags) << good.line;
    }
}

// The order comes from the file alone, and each call keeps the number of its own line.
TEST_F(TraceConfigTest, callsKeepTheFileOrder) {
    TraceConfig config;
    std::string error;
    ASSERT_TRUE(parse("call sceIoRemove 1 2 logBefore\ncall sceIoSync 2 2,0 logAfter\n", config, error)) << error;
    ASSERT_EQ(config.calls.size(), 2u);
    EXPECT_EQ(config.calls[0].name, "sceIoRemove");
    EXPECT_EQ(config.calls[1].name, "sceIoSync");
    EXPECT_EQ(config.calls[1].line, 2);
}

// The error is the whole expected message, compared exactly, so a change of wording in the parser
// must be made here too.
struct BadFile {
    const char* text;
    const char* error;
};

// Blank and comment lines count towards the line number. 16777217 is a readable number over the
// limit, while 4294967296 does not fit 32 bits and is refused as a number. In "2 2, 0" the blank
// ends the list after the comma, so its second code is empty. Repeated settings and calls name the
// line of the first one.
TEST_F(TraceConfigTest, badLinesAreRefusedWithTheirNumber) {
    const BadFile cases[] = {
        {"\n\nfrobnicate 1\n", "trace.conf:3: unknown setting 'frobnicate'"},
        {"bufferSize 3", "trace.conf:1: bufferSize must be at least 4"},
        {"# size\nbufferSize 12k", "trace.conf:2: bad number '12k'"},
        {"bufferSize -5", "trace.conf:1: bad number '-5'"},
        {"bufferSize 16777217", "trace.conf:1: bufferSize must be at most 16777216"},
        {"bufferSize 4294967296", "trace.conf:1: bad number '4294967296'"},
        {"bufferSize 0x", "trace.conf:1: bad number '0x'"},
        {"bufferSize", "trace.conf:1: expected 'bufferSize BYTES'"},
        {"bufferSize 8 16", "trace.conf:1: expected 'bufferSize BYTES'"},
        {"bufferFirst 2", "trace.conf:1: bufferFirst must be 0 or 1"},
        {"keepLogOpen", "trace.conf:1: expected 'keepLogOpen 0|1'"},
        {"bufferSize 8\nbufferSize 16", "trace.conf:2: bufferSize is set twice (first on line 1)"},
        {"call sceIoFoo 1 0 0", "trace.conf:1: unknown call 'sceIoFoo'"},
        {"call sceIoOpen 3 2,0,0", "trace.conf:1: expected 'call NAME ARGCOUNT TYPES FLAGS'"},
        {"call sceIoOpen x 2 0", "trace.conf:1: bad argument count 'x'"},
        {"call sceIoOpen 9 0,0,0,0,0,0,0,0,0 0", "trace.conf:1: argument count 9 is above 8"},
        {"call sceIoOpen 3 2,0 logBefore", "trace.conf:1: 2 type codes for 3 arguments"},
        {"call sceIoOpen 0 2 0", "trace.conf:1: 1 type codes for 0 arguments"},
        {"call sceIoOpen 1 - 0", "trace.conf:1: 0 type codes for 1 arguments"},
        {"call sceIoOpen 2 2, 0", "trace.conf:1: bad type code '' (0 to 15)"},
        {"call sceIoOpen 1 16 0", "trace.conf:1: bad type code '16' (0 to 15)"},
        {"call sceIoOpen 1 2 logBefore+logSometimes", "trace.conf:1: unknown flag 'logSometimes'"},
        {"call sceIoOpen 1 2 logBefore+", "trace.conf:1: unknown flag ''"},
        {"call sceIoOpen 1 2 1", "trace.conf:1: unknown flag '1'"},
        {"call sceIoOpen 1 2 0\n# again\ncall sceIoOpen 3 2,0,0 logAfter",
         "trace.conf:3: sceIoOpen is hooked twice (first on line 1)"},
    };
    for (const BadFile& bad : cases) {
        // A fresh configuration for each case, so that nothing set by an earlier text can count as
        // a repeat.
        TraceConfig config;
        std::string error;
        EXPECT_FALSE(parse(bad.text, config, error)) << bad.text;
        EXPECT_EQ(error, bad.error) << bad.text;
    }
}

// A file that cannot be opened has no line to blame, so the message gives the path and the
// system's reason instead.
TEST_F(TraceConfigTest, missingFileIsNamed) {
    TraceConfig config;
    std::string error;
    EXPECT_FALSE(readTraceConfig("/nonexistent/trace.conf", config, error));
    EXPECT_EQ(error, "cannot read the trace configuration '/nonexistent/trace.conf': No such file or directory");
}

// Reads the example file itself, so a change to its calls, their order or their flags has to be
// matched here.
TEST_F(TraceConfigTest, exampleConfigurationHooksTheFileCalls) {
    TraceConfig config;
    std::string error;
    ASSERT_TRUE(readTraceConfig(TRACE_EXAMPLE_CONFIG, config, error)) << error;
    std::vector<std::string> names;
    for (const TraceCallSetting& call : config.calls) {
        names.push_back(call.name);
        // Every call of the example logs both before and after, with no other flag set.
        EXPECT_EQ(call.flags, logBefore | logAfter) << call.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"sceIoOpen", "sceIoWrite", "sceIoRead", "sceIoClose", "sceIoLseek",
                                               "sceIoRemove", "sceIoSync"}));
}

}  // namespace
