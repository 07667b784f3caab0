// Fault injection: the nth call, once or from then on, random faults from a seed, the
// count of faults injected, and no real resource kept by a faked failure.
#include <cerrno>
#include <vector>

#include "host_fixture.h"
#include "platform/pspiofilemgr.h"
#include "platform/pspsysmem.h"
#include "platform/pspthreadman.h"

namespace {

// The tests here create threads with this entry but don't start them, so it only has to exist.
int idle(SceSize, void*) {
    return 0;
}

// Creates the file if it is absent and leaves the descriptor open, so repeated calls show which
// descriptor numbers are in use.
SceUID openScratch() {
    return sceIoOpen("ms0:/scratch", PSP_O_RDWR | PSP_O_CREAT, 0777);
}

}  // namespace

class FaultTest : public HostTest {};

TEST_F(FaultTest, theNthOpenFailsOnceAndLeavesNoDescriptorBehind) {
    hostInjectFault(HostFault::open, 2, HostFaultRepeat::once);
    SceUID first = openScratch();
    EXPECT_EQ(first, 3);
    EXPECT_EQ(openScratch(), static_cast<SceUID>(SCE_ERROR_ERRNO_ENOENT));
    // The failed open used up no number: descriptor 4 follows 3 directly. It also shows that the
    // fault was spent after one hit.
    EXPECT_EQ(openScratch(), 4);
    EXPECT_EQ(hostFaultsHit(HostFault::open), 1);
    EXPECT_EQ(hostFaultsHit(HostFault::read), 0);
}

TEST_F(FaultTest, aPersistentFaultFailsEveryCallUntilCleared) {
    SceUID fd = openScratch();
    ASSERT_GE(fd, 0);
    char byte = 'x';
    hostInjectFault(HostFault::write, 1, HostFaultRepeat::fromThenOn);
    // A word a read never gives by itself: "no such device" (errno 19 on the console too).
    const int chosenError = static_cast<int>(SCE_ERROR_ERRNO_FAMILY + ENODEV);
    // The last argument replaces the error that the fault would otherwise give, as the plain write
    // fault shows with its EIO.
    hostInjectFault(HostFault::read, 1, HostFaultRepeat::fromThenOn, chosenError);
    for (int call = 0; call < 3; call++) {
        EXPECT_EQ(sceIoWrite(fd, &byte, 1), static_cast<int>(SCE_ERROR_ERRNO_EIO));
        EXPECT_EQ(sceIoRead(fd, &byte, 1), chosenError);
    }
    EXPECT_EQ(hostFaultsHit(HostFault::write), 3);
    EXPECT_EQ(hostFaultsHit(HostFault::read), 3);
    // Clearing stops further faults but keeps the count, which still reads 3 after the successful
    // write.
    hostClearFaults(HostFault::write);
    EXPECT_EQ(sceIoWrite(fd, &byte, 1), 1);
    EXPECT_EQ(hostFaultsHit(HostFault::write), 3);
    // One byte in the file, from the write after clearing; the three failed writes stored nothing.
    EXPECT_EQ(std::filesystem::file_size(cardRoot + "/scratch"), 1u);
}

TEST_F(FaultTest, callsThatFailOnTheirOwnDoNotUseUpTheFault) {
    hostInjectFault(HostFault::read, 1, HostFaultRepeat::once);
    char byte;
    // Descriptor 40 isn't open, so the call fails with its own error. The injected fault stays
    // armed for the first read that would otherwise work.
    EXPECT_EQ(sceIoRead(40, &byte, 1), static_cast<int>(SCE_KERNEL_ERROR_BADF));
    EXPECT_EQ(hostFaultsHit(HostFault::read), 0);
    SceUID fd = openScratch();
    EXPECT_EQ(sceIoRead(fd, &byte, 1), static_cast<int>(SCE_ERROR_ERRNO_EIO));
    // With the fault spent, the read reaches the new, empty file and returns 0 for its end.
    EXPECT_EQ(sceIoRead(fd, &byte, 1), 0);
    EXPECT_EQ(hostFaultsHit(HostFault::read), 1);
}

TEST_F(FaultTest, aFailedAllocationTakesNoMemory) {
    hostInjectFault(HostFault::partitionAlloc, 1, HostFaultRepeat::once);
    // Measured with the fault already armed, so the only call between the two readings is the
    // failed allocation.
    SceSize before = sceKernelTotalFreeMemSize();
    EXPECT_EQ(sceKernelAllocPartitionMemory(2, "block", PSP_SMEM_Low, 4096, nullptr),
              static_cast<SceUID>(SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED));
    EXPECT_EQ(sceKernelTotalFreeMemSize(), before);
    EXPECT_GT(sceKernelAllocPartitionMemory(2, "block", PSP_SMEM_Low, 4096, nullptr), 0);
    EXPECT_EQ(hostFaultsHit(HostFault::partitionAlloc), 1);
}

TEST_F(FaultTest, aFailedThreadCreationGivesTheConsoleError) {
    hostInjectFault(HostFault::threadCreate, 1, HostFaultRepeat::once);
    EXPECT_EQ(sceKernelCreateThread("update_thread", idle, 17, 4000, 0, nullptr),
              static_cast<SceUID>(SCE_KERNEL_ERROR_NO_MEMORY));
    // The same arguments succeed the second time, so the failure above came from the fault and not
    // from the request.
    EXPECT_GT(sceKernelCreateThread("update_thread", idle, 17, 4000, 0, nullptr), 0);
    EXPECT_EQ(hostFaultsHit(HostFault::threadCreate), 1);
}

TEST_F(FaultTest, randomFaultsRepeatFromTheirSeed) {
    auto pattern = [](uint32_t seed) {
        hostSetRandomFaults(HostFault::partitionAlloc, 0.5, seed);
        std::vector<bool> failed;
        for (int call = 0; call < 64; call++) {
            // Blocks are not freed, but one run takes at most 64 requests of 256 bytes, 16 KiB in
            // all. A negative result is counted as an injected fault, so memory must not run out
            // here.
            failed.push_back(sceKernelAllocPartitionMemory(2, "r", PSP_SMEM_Low, 256, nullptr) < 0);
        }
        // A probability of zero turns the faults off and leaves the count alone.
        hostSetRandomFaults(HostFault::partitionAlloc, 0.0, 0);
        return failed;
    };
    std::vector<bool> first = pattern(42);
    int hits = hostFaultsHit(HostFault::partitionAlloc);
    EXPECT_GT(hits, 0);
    EXPECT_LT(hits, 64);
    // Setting the seed again restarts the sequence, so the same calls fail. The count runs on
    // across both runs, hence twice the hits below.
    EXPECT_EQ(pattern(42), first);
    EXPECT_EQ(hostFaultsHit(HostFault::partitionAlloc), 2 * hits);
    EXPECT_GT(sceKernelAllocPartitionMemory(2, "after", PSP_SMEM_Low, 256, nullptr), 0);
}

TEST_F(FaultTest, resetCancelsFaultsAndTheirCounts) {
    hostInjectFault(HostFault::open, 1, HostFaultRepeat::fromThenOn);
    EXPECT_LT(openScratch(), 0);
    hostReset();
    // The reset comes in the middle of the test, so the card root is set again before the next
    // open. Descriptors start from 3 once more.
    ASSERT_TRUE(card.setAsCardRoot());
    EXPECT_EQ(hostFaultsHit(HostFault::open), 0);
    EXPECT_EQ(openScratch(), 3);
}
