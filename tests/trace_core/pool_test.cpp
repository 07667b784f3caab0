// The memory pool, on the host layer, whose user partition it takes its blocks from.
#include "platform/pspsysmem.h"
#include "tests/trace_core/trace_core_fixture.h"
#include "trace/pool.h"

namespace {

using PoolTest = TraceCoreTest;

// The size is rounded up to a multiple of 4, so 5 takes 8 bytes and 256 - 8 = 248 stay free.
TEST_F(PoolTest, fiveBytesFromAFreshPoolUseEightOfA256ByteBlock) {
    const uint32_t first = poolAlloc(5);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(state.poolFree, 248);
    // Memory goes out from the top of the free area downwards: the result is the base plus the
    // bytes still free, so the base stays put.
    EXPECT_EQ(state.poolPosition + 248, first);
    EXPECT_EQ(poolPosition, state.poolPosition);
    EXPECT_EQ(poolFree, 248);
    const uint32_t second = poolAlloc(5);
    EXPECT_EQ(second, first - 8);
    EXPECT_EQ(state.poolFree, 240);
}

TEST_F(PoolTest, newBlockRightBelowTheFreeAreaJoinsIt) {
    const uint32_t first = poolAlloc(5);
    const uint32_t firstBase = state.poolPosition;
    const uint32_t second = poolAlloc(300);  // a block of 512 right below the first
    EXPECT_EQ(state.poolPosition, firstBase - 512);
    // 300 does not fit in the 248 left. The joined area has 512 + 248 = 760 bytes and keeps 460,
    // so the result spans both blocks, from 52 below firstBase to 248 above it.
    EXPECT_EQ(state.poolFree, 512 + 248 - 300);
    EXPECT_EQ(second, first - 300);
    EXPECT_EQ(second, state.poolPosition + static_cast<uintptr_t>(state.poolFree));
}

TEST_F(PoolTest, newBlockElsewhereGivesTheOldFreeAreaUp) {
    poolAlloc(5);
    const uint32_t firstBase = state.poolPosition;
    // Takes the 256 bytes right below the pool's block, so the next pool block cannot touch it.
    ASSERT_GE(sceKernelAllocPartitionMemory(PSP_MEMORY_PARTITION_USER, "other", PSP_SMEM_High, 256, nullptr), 0);
    const uint32_t second = poolAlloc(300);
    EXPECT_EQ(state.poolPosition, firstBase - 256 - 512);
    EXPECT_EQ(state.poolFree, 512 - 300);
    EXPECT_EQ(second, state.poolPosition + 212u);
}

TEST_F(PoolTest, poolContinuesFromTheStateItIsHanded) {
    alignas(4) static char area[64];
    state.poolPosition = reinterpret_cast<uintptr_t>(area);
    state.poolFree = 64;
    EXPECT_EQ(poolAlloc(10), state.poolPosition + 52);
    EXPECT_EQ(state.poolFree, 52);
    EXPECT_EQ(poolPosition, state.poolPosition);
}

TEST_F(PoolTest, requestsTooLargeToRoundAreRefusedAndLeaveThePoolAlone) {
    const uint32_t first = poolAlloc(5);
    ASSERT_NE(first, 0u);
    const uint32_t position = state.poolPosition;
    const int32_t free = state.poolFree;
    // The first two pass INT32_MAX when rounded up to 4. 0x7FFFFF01 survives that as 0x7FFFFF04,
    // but rounding to a 256-byte block gives 0x80000000.
    for (int32_t size : {0x7FFFFFFF, 0x7FFFFFFD, 0x7FFFFF01}) {
        EXPECT_EQ(poolAlloc(size), 0u) << size;
        EXPECT_EQ(state.poolPosition, position);
        EXPECT_EQ(state.poolFree, free);
    }
}

}  // namespace
