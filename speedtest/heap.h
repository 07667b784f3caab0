// The program's heap: one block of user memory (partition 2, named "block", low end),
// as large as the largest free block, taken at the first allocation that can get it.
// Every allocation is cut from that block; it never grows and nothing is given back.
#pragma once

#include <stdint.h>

// Bytes each allocation costs on top of its size (a size word, padded to keep 16-byte
// alignment), so a request fits only when the block has this much more room.
#define HEAP_ALLOCATION_OVERHEAD 16u

struct RuntimeHeap {
    uint8_t* base;  // null until the block is taken
    uint32_t size;
    uint32_t used;
};

extern RuntimeHeap runtimeHeap;

// No block taken yet, as the program starts (host-side tests only).
void resetHeap();

// Returns size bytes, 16-byte aligned, or null when the block cannot be taken or the
// request does not fit in what is left of it. A failure to take the block leaves the
// heap without one, so the next allocation tries again.
void* heapAllocate(uint32_t size);
