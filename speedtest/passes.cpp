#include "speedtest/passes.h"

#include "platform/pspdisplay.h"
#include "platform/pspiofilemgr.h"
#include "platform/psputils.h"
#include "speedtest/console/console.h"
#include "speedtest/heap.h"
#include "speedtest/settings.h"

#define FILE_MODE 0777

uint8_t* testBuffer = nullptr;
int32_t testBufferSize = 0;
int32_t chunkCount = 0;
PassClock passStartTime = {0, 0};
float passTime = 0.0f;
int32_t writtenFileSize = 0;

void resetPasses() {
    testBuffer = nullptr;
    testBufferSize = 0;
    chunkCount = 0;
    passStartTime = PassClock{0, 0};
    passTime = 0.0f;
    writtenFileSize = 0;
}

int32_t allocTestBuffer(int32_t size) {
    if (size <= 0) {
        return 0;
    }
    uint8_t* block = static_cast<uint8_t*>(heapAllocate(static_cast<uint32_t>(size)));
    if (block == nullptr) {
        return 0;
    }
    testBuffer = block;
    testBufferSize = size;
    for (int32_t i = 0; i < size; i++) {
        block[i] = static_cast<uint8_t>(i);
    }
    return 1;
}

// Reads the time of day; the call's result is not examined.
static PassClock readClock() {
    SceKernelTimeval now = {0, 0};
    sceKernelLibcGettimeofday(&now, nullptr);
    return PassClock{now.seconds, now.microseconds};
}

void startClock() {
    passStartTime = readClock();
}

void stopClock() {
    PassClock now = readClock();
    // Differences in integers first, so the float holds only the pass's length.
    int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(passStartTime.seconds));
    int32_t microseconds =
        static_cast<int32_t>(static_cast<uint32_t>(now.microseconds) - static_cast<uint32_t>(passStartTime.microseconds));
    passTime = static_cast<float>(seconds) + static_cast<float>(microseconds) / 1000000.0f;
}

// Subtracts a transfer call's result from the remaining count, wrapping modulo 2^32
// as the count is a plain 32-bit register on the console.
static int32_t subtractMoved(int32_t remaining, int32_t moved) {
    return static_cast<int32_t>(static_cast<uint32_t>(remaining) - static_cast<uint32_t>(moved));
}

// Bytes for the next transfer call: the whole buffer, or what is left if less.
static int32_t nextChunk(int32_t remaining) {
    return testBufferSize < remaining ? testBufferSize : remaining;
}

// The size a seek to the end reported: the low 32 bits of the position, signed.
static int32_t sizeFromPosition(SceOff position) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(position)));
}

int32_t writePass() {
    chunkCount = 0;
    if (testBuffer == nullptr && allocTestBuffer(TEST_BUFFER_SIZE) == 0) {
        return passAborted;
    }
    sceIoRemove(SCRATCH_FILE_PATH);
    SceUID file = sceIoOpen(SCRATCH_FILE_PATH, PSP_O_WRONLY | PSP_O_CREAT, FILE_MODE);
    if (file < 0) {
        return passNoFile;
    }
    sceIoLseek(file, 0, PSP_SEEK_SET);

    int32_t remaining = testSize;
    startClock();
    // A short or failed write does not stop the loop: the size check below turns any
    // shortfall into passSizeMismatch, and the call limit ends a card that takes nothing.
    while (remaining > 0 && chunkCount < MAX_WRITE_CALLS) {
        int32_t chunk = nextChunk(remaining);
        int32_t moved = sceIoWrite(file, testBuffer, static_cast<SceSize>(chunk));
        remaining = subtractMoved(remaining, moved);
        chunkCount++;
    }
    sceIoSync("ms0:", 1);
    sceIoClose(file);
    stopClock();

    sceDisplayWaitVblankStart();
    SceUID check = sceIoOpen(SCRATCH_FILE_PATH, PSP_O_RDONLY, FILE_MODE);
    if (check < 0) {
        return passNoSizeCheck;
    }
    writtenFileSize = sizeFromPosition(sceIoLseek(check, 0, PSP_SEEK_END));
    sceIoClose(check);
    if (writtenFileSize == testSize) {
        return passOk;
    }
    sceIoRemove(SCRATCH_FILE_PATH);
    return passSizeMismatch;
}

int32_t readPass() {
    chunkCount = 0;
    if (testBuffer == nullptr && allocTestBuffer(TEST_BUFFER_SIZE) == 0) {
        consolePrint("\n\nERROR : Can NOT allocate necessary 16MB memory");
        consolePrint("\n\nABORTING TEST... Sorry...");
        return passAborted;
    }
    SceUID file = sceIoOpen(SCRATCH_FILE_PATH, PSP_O_RDONLY, FILE_MODE);
    if (file < 0) {
        return passNoFile;
    }
    if (sizeFromPosition(sceIoLseek(file, 0, PSP_SEEK_END)) != testSize) {
        sceIoClose(file);
        return passAborted;
    }
    sceIoLseek(file, 0, PSP_SEEK_SET);

    int32_t remaining = testSize;
    startClock();
    while (remaining > 0) {
        int32_t chunk = nextChunk(remaining);
        int32_t moved = sceIoRead(file, testBuffer, static_cast<SceSize>(chunk));
        chunkCount++;
        // A call that moves nothing or fails would never bring the count down: the file
        // cannot give the whole size, which the run reports as a read error.
        if (moved <= 0) {
            sceIoClose(file);
            return passAborted;
        }
        remaining = subtractMoved(remaining, moved);
    }
    sceIoClose(file);
    stopClock();
    return passOk;
}
