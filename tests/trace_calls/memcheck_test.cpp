// The host's readability check, asked both ways the host kernel offers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/host/memcheck_control.h"
#include "platform/pspmemcheck.h"
#include "tests/trace_calls/trace_calls_fixture.h"

namespace {

class MemcheckTest : public ::testing::TestWithParam<HostMemcheckMethod> {
protected:
    void SetUp() override {
        hostReset();
        savedMethod = hostMemcheckMethod();
        hostMemcheckSetMethod(GetParam());
    }
    void TearDown() override { hostMemcheckSetMethod(savedMethod); }

    HostMemcheckMethod savedMethod = HostMemcheckMethod::processVmReadv;
};

TEST_P(MemcheckTest, readableMemoryIsReadableWhole) {
    char onStack[64] = "on the stack";
    static char staticData[10000] = "static";
    std::unique_ptr<char[]> heap(new char[100000]);
    EXPECT_EQ(pspReadableBytes(onStack, sizeof onStack), sizeof onStack);
    EXPECT_EQ(pspReadableBytes(staticData, sizeof staticData), sizeof staticData);
    EXPECT_EQ(pspReadableBytes(heap.get(), 100000), 100000u);
    EXPECT_EQ(pspReadableBytes(heap.get() + 3, 1), 1u);
    EXPECT_EQ(pspReadableBytes(staticData, 0), 0u);
}

TEST_P(MemcheckTest, unreadableMemoryEndsTheReadableBytes) {
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    uint8_t* boundary = pages.boundary();
    EXPECT_EQ(pspReadableBytes(boundary, 1), 0u);
    EXPECT_EQ(pspReadableBytes(boundary + 4095, 1), 0u);
    EXPECT_EQ(pspReadableBytes(boundary - 100, 200), 100u);
    EXPECT_EQ(pspReadableBytes(boundary - 4096, 4096), 4096u);
    EXPECT_EQ(pspReadableBytes(boundary - 4096, 300000), 4096u);
    EXPECT_EQ(pspReadableBytes(nullptr, 16), 0u);

    // Below the lowest address Linux lets a program map.
    EXPECT_EQ(pspReadableBytes(reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1000)), 4), 0u);
}

TEST_P(MemcheckTest, rangesPastTheTopOfTheAddressSpaceStopThere) {
    // The last page of the address space.
    const void* nearTop = reinterpret_cast<const void*>(~uintptr_t{0xFFF});
    EXPECT_EQ(pspReadableBytes(nearTop, 0x2000), 0u);
    EXPECT_EQ(pspReadableBytes(nearTop, 0xFFFFFFFFu), 0u);
}

TEST_P(MemcheckTest, answersStayRightAcrossManyPages) {
    // More pages than one question to the kernel covers, the last one unreadable.
    const size_t pages = 150;
    uint8_t* area = static_cast<uint8_t*>(mmap(nullptr, pages * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    mprotect(area + (pages - 1) * 4096, 4096, PROT_NONE);
    EXPECT_EQ(pspReadableBytes(area + 10, (pages - 1) * 4096), (pages - 1) * 4096 - 10);
    EXPECT_EQ(pspReadableBytes(area + 10, pages * 4096), (pages - 1) * 4096 - 10);
    munmap(area, pages * 4096);
}

TEST_P(MemcheckTest, aForkedChildAsksAboutItsOwnMemory) {
    // Asked once in the parent, then in a child where the memory is gone.
    uint8_t* area = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(pspReadableBytes(area, 16), 16u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        munmap(area, 4096);
        _exit(pspReadableBytes(area, 16) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    munmap(area, 4096);
}

INSTANTIATE_TEST_SUITE_P(BothMethods, MemcheckTest,
                         ::testing::Values(HostMemcheckMethod::processVmReadv, HostMemcheckMethod::pipeWrite),
                         [](const ::testing::TestParamInfo<HostMemcheckMethod>& info) {
                             return info.param == HostMemcheckMethod::processVmReadv ? "processVmReadv" : "pipeWrite";
                         });

}  // namespace
