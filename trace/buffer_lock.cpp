// The buffer lock's one word.
#include "trace/buffer_lock.h"

int32_t bufferLock;

void resetBufferLock() {
    bufferLock = 0;
}
