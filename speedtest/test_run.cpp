#include "speedtest/test_run.h"

#include <math.h>
#include <stdio.h>

#include "platform/pspctrl.h"
#include "platform/pspdisplay.h"
#include "platform/pspiofilemgr.h"
#include "speedtest/console/console.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"

// A byte count times this is in MB.
#define BYTES_TO_MB (1.0f / 1048576.0f)

// Room for any "%1.5f" of a float: 39 digits before the point, sign, point, 5 decimals.
#define NUMBER_TEXT_SIZE 64

float passTimes[PASS_TIME_CAPACITY];

void resetTestRun() {
    for (int32_t index = 0; index < PASS_TIME_CAPACITY; index++) {
        passTimes[index] = 0.0f;
    }
}

// Figures of one phase.
struct PhaseFigures {
    float sum;
    int32_t goodPasses;
};

void formatFloat(char* text, int size, int decimals, double value) {
    if (size <= 0) {
        return;
    }
    if (isnan(value)) {
        snprintf(text, static_cast<size_t>(size), "NaN");
    } else if (isinf(value)) {
        snprintf(text, static_cast<size_t>(size), value < 0 ? "-Inf" : "Inf");
    } else {
        snprintf(text, static_cast<size_t>(size), "%1.*f", decimals, value);
    }
}

// Stores, prints and adds up the time of a successful pass, breaking the line after
// every 8th time of the phase.
static void recordPassTime(PhaseFigures& phase) {
    if (phase.goodPasses < PASS_TIME_CAPACITY) {
        passTimes[phase.goodPasses] = passTime;
    }
    phase.goodPasses++;
    char number[NUMBER_TEXT_SIZE];
    formatFloat(number, sizeof number, 5, passTime);
    consolePrint("%s ", number);
    phase.sum += passTime;
    if (phase.goodPasses % TIMES_PER_LINE == 0) {
        consolePrint("\n");
    }
}

// Samples the buttons once after a pass, waits for the next frame, and tells whether
// the cancel button was held in the sample.
static bool cancelHeld(uint32_t cancelButton) {
    SceCtrlData pad = {};
    sceCtrlReadBufferPositive(&pad, 1);
    sceDisplayWaitVblankStart();
    return (pad.buttons & cancelButton) != 0;
}

// The phase's average time and throughput in single precision (NaN without a good pass).
static void phaseAverage(const PhaseFigures& phase, char* average, char* throughput) {
    float averageTime = phase.sum / static_cast<float>(phase.goodPasses);
    float megabytesPerSecond = static_cast<float>(testSize) * BYTES_TO_MB / averageTime;
    formatFloat(average, NUMBER_TEXT_SIZE, 5, averageTime);
    formatFloat(throughput, NUMBER_TEXT_SIZE, 3, megabytesPerSecond);
}

// Runs the write phase. Returns false when a write failure ended the whole run, after
// printing its report.
static bool runWritePhase(PhaseFigures& phase) {
    bool keepGoing = true;
    do {
        switch (writePass()) {
            case passOk:
                recordPassTime(phase);
                break;
            case passAborted:
                consolePrint("\n\nERROR : Can NOT allocate necessary 16MB memory");
                consolePrint("\n\nABORTING TEST... Sorry...\n\n");
                return false;
            case passNoFile:
                consolePrint("\n\nERROR : Can NOT create test file...");
                consolePrint("\n\nABORTING TEST... Sorry...\n\n");
                return false;
            case passSizeMismatch: {
                char megabytes[NUMBER_TEXT_SIZE];
                formatFloat(megabytes, sizeof megabytes, 2, static_cast<float>(writtenFileSize) * BYTES_TO_MB);
                consolePrint("\n\nERROR : Written file size mismach!");
                consolePrint("\n\nOnly %s MB was read... ( %1.3f KB )", megabytes,
                             static_cast<double>(writtenFileSize / 1024));
                consolePrint("\n\nPlease check that you have enough space on the MemoryStick!");
                consolePrint("\n\nABORTING TEST... Sorry...\n\n");
                return false;
            }
            default:
                break;
        }
        if (cancelHeld(PSP_CTRL_SQUARE)) {
            keepGoing = false;
        }
    } while (phase.sum < WRITE_TIME_LIMIT && phase.goodPasses < writePassCount && keepGoing);
    return true;
}

// Runs the read phase. Returns the last pass's result.
static int32_t runReadPhase(PhaseFigures& phase) {
    int32_t lastResult = passOk;
    bool keepGoing = true;
    do {
        lastResult = readPass();
        if (lastResult == passOk) {
            recordPassTime(phase);
        } else if (lastResult == passAborted) {
            keepGoing = false;
        }
        if (cancelHeld(PSP_CTRL_TRIANGLE)) {
            keepGoing = false;
        }
    } while (phase.sum < READ_TIME_LIMIT && phase.goodPasses < readPassCount && keepGoing);
    return lastResult;
}

void runSpeedTest() {
    consoleClear();
    consolePrint("Zelkor  v1.0 RUNNING...\n");
    consolePrint("   Square   - Cancel Write Test\n");
    consolePrint("   Triangle - Cancel Read Test\n");
    consolePrint("\nTest file size = %d MB / %d KB\n", testSize >> 20, testSize >> 10);
    consolePrint("\nWrite : \n");

    char average[NUMBER_TEXT_SIZE];
    char throughput[NUMBER_TEXT_SIZE];
    PhaseFigures writing = {0.0f, 0};
    if (writePassCount > 0 && !runWritePhase(writing)) {
        return;
    }
    phaseAverage(writing, average, throughput);
    consolePrint("\nAverage WRITE Time = %s sec. ( %s MB/s ) using %d chunk(s)\n\n", average, throughput, chunkCount);

    consolePrint("\nRead  :\n");
    PhaseFigures reading = {0.0f, 0};
    int32_t lastReadResult = passOk;
    if (readPassCount > 0) {
        lastReadResult = runReadPhase(reading);
    }
    if (lastReadResult == passAborted) {
        consolePrint("\nERROR! Can not read enough data (not enough space?!)\n");
    } else {
        phaseAverage(reading, average, throughput);
        consolePrint("\nAverage READ Time = %s sec. ( %s MB/s)  using %d chunk(s)", average, throughput, chunkCount);
    }

    sceIoRemove(SCRATCH_FILE_PATH);

    for (int frame = 0; frame < FINAL_WAIT_FRAMES; frame++) {
        sceDisplayWaitVblankStart();
        SceCtrlData pad = {};
        sceCtrlReadBufferPositive(&pad, 1);
        if ((pad.buttons & PSP_CTRL_TRIANGLE) == 0) {
            break;
        }
    }
}
