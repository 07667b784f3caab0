// The user partition: placement at both ends, rounding, names, head addresses, free
// figures and the errors of sceKernelAllocPartitionMemory.
#include <cstring>

#include "host_fixture.h"
#include "platform/pspsysmem.h"

namespace {

// The tests find this size free at their start and again after hostReset(), even if
// hostSetUserMemorySize() changed it in between.
constexpr uint32_t kUserMemory = 24u * 1024u * 1024u;

// Gives the head as an integer, because the tests take remainders of it and distances between
// separate blocks, which pointer arithmetic does not define.
uintptr_t headOf(SceUID block) {
    return reinterpret_cast<uintptr_t>(sceKernelGetBlockHeadAddr(block));
}

}  // namespace

class MemoryTest : public HostTest {};

TEST_F(MemoryTest, blocksArePlacedAtBothEndsAndRoundedTo256) {
    EXPECT_EQ(sceKernelTotalFreeMemSize(), kUserMemory);
    EXPECT_EQ(sceKernelMaxFreeMemSize(), kUserMemory);

    // The sizes round up to multiples of 256: 1000 to 1024, 300 to 512, while 256 stays as it is.
    SceUID low = sceKernelAllocPartitionMemory(2, "low", PSP_SMEM_Low, 1000, nullptr);
    SceUID high = sceKernelAllocPartitionMemory(2, "high", PSP_SMEM_High, 300, nullptr);
    SceUID nextLow = sceKernelAllocPartitionMemory(2, "nextLow", PSP_SMEM_Low, 256, nullptr);
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    ASSERT_GT(nextLow, 0);
    EXPECT_NE(low, high);

    uintptr_t base = headOf(low);
    EXPECT_EQ(base % 256, 0u);
    EXPECT_EQ(headOf(nextLow), base + 1024);
    // The high block ends exactly at the partition's end, and the first low block starts at its
    // beginning, so the two heads lie 25165824 - 512 = 25165312 bytes apart.
    EXPECT_EQ(headOf(high), base + kUserMemory - 512);
    EXPECT_EQ(sceKernelTotalFreeMemSize(), kUserMemory - 1024 - 512 - 256);
    // The free memory is one gap between the low and the high blocks, so the largest free block
    // equals the total: 25165824 - 1792 = 25164032.
    EXPECT_EQ(sceKernelMaxFreeMemSize(), kUserMemory - 1024 - 512 - 256);

    // The blocks are real memory, writable to their last byte.
    std::memset(sceKernelGetBlockHeadAddr(low), 0x5A, 1024);
    std::memset(sceKernelGetBlockHeadAddr(high), 0xA5, 512);
    EXPECT_EQ(static_cast<uint8_t*>(sceKernelGetBlockHeadAddr(high))[511], 0xA5);
}

TEST_F(MemoryTest, aResetGivesBackEveryBlockAsZeroMemory) {
    // Blocks at both ends, one not a whole page, written to their last byte.
    SceUID low = sceKernelAllocPartitionMemory(2, "low", PSP_SMEM_Low, 5000, nullptr);
    SceUID high = sceKernelAllocPartitionMemory(2, "high", PSP_SMEM_High, 768, nullptr);
    ASSERT_GT(low, 0);
    ASSERT_GT(high, 0);
    // The 5000 bytes asked for were rounded up to 5120, so this also dirties the 120 bytes of
    // rounding, which the reset has to clear too.
    std::memset(sceKernelGetBlockHeadAddr(low), 0x5A, 5120);
    std::memset(sceKernelGetBlockHeadAddr(high), 0xA5, 768);

    hostReset();
    ASSERT_TRUE(card.setAsCardRoot());
    EXPECT_EQ(sceKernelTotalFreeMemSize(), kUserMemory);
    // One block over the whole partition fits only if both earlier blocks are gone, and it makes
    // the bytes they held readable through a single pointer.
    SceUID whole = sceKernelAllocPartitionMemory(2, "whole", PSP_SMEM_Low, kUserMemory, nullptr);
    ASSERT_GT(whole, 0);
    const uint8_t* bytes = static_cast<const uint8_t*>(sceKernelGetBlockHeadAddr(whole));
    // The last valid index is kUserMemory - 1, so this value means that no such byte was found.
    // Comparing once after the loop reports the first wrong offset without an expectation for each
    // of the 24 MiB.
    size_t firstNonZero = kUserMemory;
    for (size_t i = 0; i < kUserMemory; ++i) {
        if (bytes[i] != 0) {
            firstNonZero = i;
            break;
        }
    }
    EXPECT_EQ(firstNonZero, kUserMemory);
}

TEST_F(MemoryTest, theLargestFreeBlockCanBeTakenWhole) {
    SceUID high = sceKernelAllocPartitionMemory(2, "high", PSP_SMEM_High, 4096, nullptr);
    ASSERT_GT(high, 0);
    // What is left, 25161728 bytes, is a multiple of 256, so asking for exactly this figure is not
    // rounded up beyond the free space.
    SceSize largest = sceKernelMaxFreeMemSize();
    EXPECT_EQ(largest, kUserMemory - 4096);
    SceUID heap = sceKernelAllocPartitionMemory(2, "block", PSP_SMEM_Low, largest, nullptr);
    ASSERT_GT(heap, 0);
    EXPECT_EQ(headOf(heap) + largest, headOf(high));
    EXPECT_EQ(sceKernelMaxFreeMemSize(), 0u);
    EXPECT_EQ(sceKernelTotalFreeMemSize(), 0u);
    // Even one byte needs a block of 256, and nothing is left.
    EXPECT_EQ(sceKernelAllocPartitionMemory(2, "more", PSP_SMEM_Low, 1, nullptr),
              static_cast<SceUID>(SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED));
}

TEST_F(MemoryTest, namesAreKeptAndCutTo31Characters) {
    SceUID trace = sceKernelAllocPartitionMemory(2, "OmbrelTrace", PSP_SMEM_Low, 64, nullptr);
    SceUID longName = sceKernelAllocPartitionMemory(2, "a name of far more than thirty-one characters",
                                                    PSP_SMEM_High, 64, nullptr);
    EXPECT_EQ(hostBlockName(trace), "OmbrelTrace");
    EXPECT_EQ(hostBlockName(longName), "a name of far more than thirty-");
    // An id without a block gives an empty name.
    EXPECT_EQ(hostBlockName(12345), "");
}

TEST_F(MemoryTest, unknownBlocksHaveNoHeadAddress) {
    EXPECT_EQ(sceKernelGetBlockHeadAddr(0), nullptr);
    EXPECT_EQ(sceKernelGetBlockHeadAddr(-5), nullptr);
    SceUID block = sceKernelAllocPartitionMemory(2, "b", PSP_SMEM_Low, 256, nullptr);
    EXPECT_EQ(sceKernelGetBlockHeadAddr(block + 1000), nullptr);
}

TEST_F(MemoryTest, badRequestsGetTheConsoleErrors) {
    struct Case {
        SceUID partition;
        const char* name;
        int type;
        SceSize size;
        uint32_t error;
    };
    // Each row breaks one rule. Partitions 1, 3 and 4 get a different error from the numbers 0, 9
    // and -1. The last size would wrap to 0 if it were rounded up to 256 in 32 bits, and must
    // still fail like any size that is too large.
    const Case cases[] = {
        {2, nullptr, PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ERROR},
        {1, "kernel", PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ILLEGAL_PARTITION},
        {3, "me", PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ILLEGAL_PARTITION},
        {4, "other", PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ILLEGAL_PARTITION},
        {0, "zero", PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCK},
        {9, "nine", PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCK},
        {-1, "minus", PSP_SMEM_Low, 256, SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCK},
        {2, "type", 2, 256, SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCKTYPE},
        {2, "type", -1, 256, SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCKTYPE},
        {2, "empty", PSP_SMEM_Low, 0, SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED},
        {2, "huge", PSP_SMEM_High, kUserMemory + 1, SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED},
        {2, "wraps", PSP_SMEM_Low, 0xFFFFFFFFu, SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED},
    };
    for (const Case& test : cases) {
        // A null name needs the substitute text, as it cannot be appended to a std::string.
        SCOPED_TRACE(std::to_string(test.partition) + " " + (test.name ? test.name : "(null)"));
        EXPECT_EQ(sceKernelAllocPartitionMemory(test.partition, test.name, test.type, test.size, nullptr),
                  static_cast<SceUID>(test.error));
    }
    // The refused requests must not have taken any memory.
    EXPECT_EQ(sceKernelTotalFreeMemSize(), kUserMemory);
}

TEST_F(MemoryTest, thePartitionSizeCanBeSet) {
    // The size of the partition is cut down, not rounded up as a block's is: of 1048676 bytes,
    // 1048576 remain.
    hostSetUserMemorySize(1024 * 1024 + 100);
    EXPECT_EQ(sceKernelTotalFreeMemSize(), 1024u * 1024u);
    SceUID block = sceKernelAllocPartitionMemory(2, "b", PSP_SMEM_Low, 1024 * 1024, nullptr);
    ASSERT_GT(block, 0);
    std::memset(sceKernelGetBlockHeadAddr(block), 1, 1024 * 1024);
    hostSetUserMemorySize(4096);  // ignored while blocks are taken
    EXPECT_EQ(sceKernelTotalFreeMemSize(), 0u);
    hostReset();
    EXPECT_EQ(sceKernelTotalFreeMemSize(), kUserMemory);
}
