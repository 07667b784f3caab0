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
#include "tests/support/temporary_card.h"
#include "trace/log_writer.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

// A line (or any text) through the log writer.
inline void write(const std::string& text) {
    logWrite(text.data(), static_cast<int32_t>(text.size()));
}

class TraceCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        ASSERT_TRUE(card.make("trace_core_card"));
        cardDirectory = card.folder();
        state = TraceState{};
        state.logFd = -1;
        state.bufferSize = 64;
        resetTraceModule();
        currentState = &state;
    }

    void TearDown() override {
        resetTraceModule();
        card.remove();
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

    TemporaryCard card;
    std::string cardDirectory;
    TraceState state;
};
