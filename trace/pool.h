// The module's memory pool: blocks of user memory taken from the system as needed and never
// given back, each request cut from the top of the free area. The free area's bounds live in
// the installer's TraceState (poolPosition, poolFree), with a working copy in the module.
#pragma once

#include <stdint.h>

// The module's working copy of the pool's free area, mirrored into currentState.
extern uintptr_t poolPosition;
extern int32_t poolFree;

// An address of size bytes (rounded up to 4) from the pool, or 0.
uintptr_t poolAlloc(int32_t size);
// poolAlloc for a caller that holds bufferLock.
uintptr_t poolAllocLocked(int32_t size);

// An empty working copy, as the module is loaded (host-side tests only).
void resetPool();
