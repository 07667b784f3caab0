// The trace module's reset: the variables a run leaves behind go back to their load-time
// values, and the module works from there as on a fresh load.
#include "tests/trace_core/trace_core_fixture.h"
#include "trace/buffer_lock.h"
#include "trace/log_writer.h"
#include "trace/module_reset.h"
#include "trace/pool.h"

namespace {

using ModuleResetTest = TraceCoreTest;

TEST_F(ModuleResetTest, resetLeavesTheModuleAsLoaded) {
    state.bufferFirst = 1;
    logString("before the reset\n");
    ASSERT_NE(poolPosition, 0u);
    ASSERT_NE(poolFree, 0);
    // A lock left taken, as by a thread that an earlier case ended inside the module.
    bufferLock = 1;

    resetTraceModule();
    EXPECT_EQ(currentState, nullptr);
    EXPECT_EQ(poolPosition, 0u);
    EXPECT_EQ(poolFree, 0);
    EXPECT_EQ(bufferLock, 0);

    // A new installer's state: a fresh pool, and lines that reach the log.
    TraceState next{};
    next.logFd = -1;
    next.bufferSize = 64;
    currentState = &next;
    logString("after the reset\n");
    EXPECT_EQ(next.buffer, nullptr);
    EXPECT_EQ(logText(), "after the reset\n");
    next.bufferFirst = 1;
    logString("buffered\n");
    ASSERT_NE(next.buffer, nullptr);
    EXPECT_EQ(std::string(next.buffer, next.bufferUsed), "buffered\n");
    EXPECT_EQ(next.poolPosition, poolPosition);
    EXPECT_NE(next.poolPosition, state.poolPosition);
    resetTraceModule();
}

}  // namespace
