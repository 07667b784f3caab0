// The module's buffer lock: a test-and-test-and-set spin lock over the log buffer, its
// counters, the memory pool and the log writer's small statics. What it may be held for:
// docs/trace-log.md, "Threads: consistency and order".
#pragma once

#include <stdint.h>

// 1 while a thread holds the lock. Declared hidden, as its definition is: the lock is then
// reached directly, not through the global offset table, as a static of the file would be.
extern int32_t bufferLock __attribute__((visibility("hidden")));

inline void lockBuffer() {
    while (__atomic_exchange_n(&bufferLock, 1, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&bufferLock, __ATOMIC_RELAXED) != 0) {
        }
    }
}

inline void unlockBuffer() {
    __atomic_store_n(&bufferLock, 0, __ATOMIC_RELEASE);
}

// Frees the lock, as the module is loaded (host-side tests only).
void resetBufferLock();
