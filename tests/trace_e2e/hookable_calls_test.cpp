// docs/trace-hookable-calls.md against the call tables, and its suggested lines against the
// configuration parser.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/trace_adaptors.h"
#include "host/trace_config.h"
#include "tests/trace_e2e/hookable_calls.h"

namespace {

// Handed to the parser as its test for known names, so a suggested line for a call with no adaptor
// is refused.
bool hasAdaptor(const std::string& name) {
    return findTraceAdaptor(name) != nullptr;
}

TEST(HookableCallsPage, matchesTheCallTables) {
    std::ifstream file(HOOKABLE_CALLS_PAGE);
    ASSERT_TRUE(file) << "cannot read " << HOOKABLE_CALLS_PAGE;
    std::stringstream text;
    text << file.rdbuf();
    // Compared inside EXPECT_TRUE so that a mismatch prints the message below rather than both
    // whole pages.
    EXPECT_TRUE(text.str() == hookableCallsPage())
        << HOOKABLE_CALLS_PAGE << " differs from the call tables. Regenerate it with\n"
        << "    cmake --build --preset default --target trace_hookable_calls_page\n"
        << "and commit the result.";
}

TEST(HookableCallsPage, listsEveryAdaptorOnceWithALineTheParserTakes) {
    std::vector<HookableCall> calls = hookableCalls();
    ASSERT_EQ(calls.size(), traceAdaptors().size());
    std::string configuration;
    // The names must match in order too, not just in number.
    for (size_t index = 0; index < calls.size(); ++index) {
        EXPECT_EQ(calls[index].name, traceAdaptors()[index].name);
        configuration += calls[index].configLine + "\n";
    }
    // All lines are parsed as one file, so a call listed twice would fail here as hooked twice,
    // which parsing them one by one would miss.
    std::istringstream stream(configuration);
    TraceConfig config;
    std::string error;
    ASSERT_TRUE(parseTraceConfig(stream, "suggested", hasAdaptor, config, error)) << error;
    ASSERT_EQ(config.calls.size(), calls.size());
}

}  // namespace
