// The memory pool. Its bounds go back and forth between the module's working copy and the
// installer's TraceState, so that a pool the installer hands over (or one a previous call
// began) is continued; every step runs under bufferLock.
#include "trace/pool.h"

#include "platform/pspsysmem.h"
#include "trace/buffer_lock.h"
#include "trace/trace_records.h"

uintptr_t poolPosition;
int32_t poolFree;

void resetPool() {
    poolPosition = 0;
    poolFree = 0;
}

uintptr_t poolAllocLocked(int32_t size) {
    // Beyond this the rounding to whole words and blocks would overflow a signed count; no
    // partition holds that much anyway.
    const int32_t largestRequest = 0x7FFFFF00;
    if (size < 0 || size > largestRequest) {
        return 0;
    }
    int32_t rounded = static_cast<int32_t>((static_cast<uint32_t>(size) + 3) & ~3u);
    TraceState* state = loadCurrentState();
    if (state != 0 && state->poolPosition != 0) {
        poolPosition = state->poolPosition;
        poolFree = state->poolFree;
    }
    if (poolFree >= rounded) {
        poolFree -= rounded;
    } else {
        SceSize blockSize = (static_cast<SceSize>(rounded) + 255) & ~255u;
        SceUID block = sceKernelAllocPartitionMemory(PSP_MEMORY_PARTITION_USER, "OmbrelTrace", PSP_SMEM_High,
                                                     blockSize, 0);
        if (block < 0) {
            return 0;
        }
        uintptr_t base = reinterpret_cast<uintptr_t>(sceKernelGetBlockHeadAddr(block));
        if (poolPosition == base + blockSize) {
            // The new block lies right below the free area: the two join.
            poolFree = static_cast<int32_t>(blockSize) + poolFree - rounded;
        } else {
            poolFree = static_cast<int32_t>(blockSize) - rounded;
        }
        poolPosition = base;
    }
    if (state != 0) {
        state->poolPosition = poolPosition;
        state->poolFree = poolFree;
    }
    return poolPosition + static_cast<uintptr_t>(poolFree);
}

uintptr_t poolAlloc(int32_t size) {
    lockBuffer();
    uintptr_t address = poolAllocLocked(size);
    unlockBuffer();
    return address;
}
