// Timed passes over the scratch file "MS0:/test.zelkor": a write pass writes testSize
// bytes from the 16 MiB test buffer and checks the file's size, a read pass reads the
// file back into the buffer. Each leaves its time in passTime and its number of
// transfer calls in chunkCount, and answers with a PassResult.
#pragma once

#include <stdint.h>

#define TEST_BUFFER_SIZE 16777216
#define SCRATCH_FILE_PATH "MS0:/test.zelkor"
#define MAX_WRITE_CALLS 200

enum PassResult : int32_t {
    passOk = 0,
    // No test buffer; in a read pass also a scratch file of the wrong size, or a read
    // call that moved nothing or failed before the whole size was read.
    passAborted = 1,
    passNoFile = 2,         // the scratch file cannot be created (write) or opened (read)
    passSizeMismatch = 3,   // write: the file's size after writing is not testSize
    passNoSizeCheck = 4,    // write: the written file cannot be opened for the size check
};

// A time-of-day reading.
struct PassClock {
    int32_t seconds;
    int32_t microseconds;
};
static_assert(sizeof(PassClock) == 8, "two 32-bit fields");

extern uint8_t* testBuffer;
extern int32_t testBufferSize;
extern int32_t chunkCount;
extern PassClock passStartTime;
extern float passTime;
extern int32_t writtenFileSize;

// No test buffer and no pass figures, as the program starts (host-side tests only).
void resetPasses();

// Takes size bytes from the heap for the test buffer and fills byte i with i mod 256.
// Returns 1, or 0 when the heap cannot supply it (the buffer then stays as it was).
int32_t allocTestBuffer(int32_t size);

// Reads the time of day into passStartTime.
void startClock();

// Sets passTime to the seconds since startClock, the differences taken in integers.
void stopClock();

// One write pass; see PassResult. The clock covers the write calls, the sync and the close.
int32_t writePass();

// One read pass; see PassResult. The clock covers the read calls and the close.
int32_t readPass();
