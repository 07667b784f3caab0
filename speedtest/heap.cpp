#include "speedtest/heap.h"

#include "platform/pspsysmem.h"

RuntimeHeap runtimeHeap = {nullptr, 0, 0};

void resetHeap() {
    runtimeHeap = RuntimeHeap{nullptr, 0, 0};
}

// Takes the largest free block of user memory for the heap; false when it cannot.
static bool takeHeapBlock() {
    SceSize largest = sceKernelMaxFreeMemSize();
    if (largest == 0) {
        return false;
    }
    SceUID block = sceKernelAllocPartitionMemory(PSP_MEMORY_PARTITION_USER, "block", PSP_SMEM_Low, largest, nullptr);
    if (block < 0) {
        return false;
    }
    void* address = sceKernelGetBlockHeadAddr(block);
    if (address == nullptr) {
        return false;
    }
    runtimeHeap.base = static_cast<uint8_t*>(address);
    runtimeHeap.size = largest;
    runtimeHeap.used = 0;
    return true;
}

void* heapAllocate(uint32_t size) {
    if (runtimeHeap.base == nullptr && !takeHeapBlock()) {
        return nullptr;
    }
    // Worked out in 64 bits so that no request can wrap the arithmetic.
    uint64_t padded = (static_cast<uint64_t>(size) + 15u) & ~static_cast<uint64_t>(15u);
    uint64_t needed = padded + HEAP_ALLOCATION_OVERHEAD;
    if (needed > runtimeHeap.size - runtimeHeap.used) {
        return nullptr;
    }
    uint8_t* header = runtimeHeap.base + runtimeHeap.used;
    *reinterpret_cast<uint32_t*>(header) = size;
    runtimeHeap.used += static_cast<uint32_t>(needed);
    return header + HEAP_ALLOCATION_OVERHEAD;
}
