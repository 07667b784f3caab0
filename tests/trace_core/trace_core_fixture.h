// The fixture of the trace core tests: a fresh host layer with its own card directory, the
// trace module as loaded, and one TraceState as an installer would hand it over, named by
// currentState.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/host_control.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

class TraceCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        char pattern[] = "/tmp/trace_core_card_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        cardDirectory = pattern;
        ASSERT_TRUE(hostSetCardRoot(cardDirectory));
        state = TraceState{};
        state.logFd = -1;
        state.bufferSize = 64;
        resetTraceModule();
        currentState = &state;
    }

    void TearDown() override {
        resetTraceModule();
        std::error_code ignored;
        std::filesystem::remove_all(cardDirectory, ignored);
    }

    // What "ms0:/log.txt" holds ("" when it does not exist).
    std::string logText() const {
        std::ifstream file(cardDirectory + "/log.txt", std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string bufferText() const {
        return state.buffer == nullptr ? std::string() : std::string(state.buffer, state.bufferUsed);
    }

    std::string cardDirectory;
    TraceState state;
};
