/*
 * Changes the size and pass counts, starting from the first preset and full counts. Preset moves
 * update presetIndex and copy its size into testSize, while the step functions change testSize
 * alone, so the two can differ until the next preset move.
 */
#include "speedtest/settings.h"

const int32_t sizePresets[SIZE_PRESET_COUNT + 1] = {
    1024,      2048,      4096,      8192,      16384,     32768,     65536,
    131072,    262144,    524288,    1048576,   2097152,   4194304,   5242880,
    6291456,   8388608,   10485760,  16777216,  20971520,  23068672,  25165824,
    26214400,  27262976,  33554432,  67108864,  134217728, 536870912, 0,
};

int32_t testSize = 1024;
int32_t presetIndex = 0;
int32_t writePassCount = FULL_PASS_COUNT;
int32_t readPassCount = FULL_PASS_COUNT;

void resetSettings() {
    testSize = sizePresets[0];
    presetIndex = 0;
    writePassCount = FULL_PASS_COUNT;
    readPassCount = FULL_PASS_COUNT;
}

void decreaseTestSize(int32_t step) {
    if (testSize > step) {
        testSize -= step;
    } else {
        testSize = sizePresets[0];
    }
}

void increaseTestSize(int32_t step) {
    // Subtracting from the limit avoids the signed overflow that testSize + step could cause near
    // the top.
    if (testSize > MAX_TEST_SIZE - step) {
        testSize = MAX_TEST_SIZE;
    } else {
        testSize += step;
    }
}

void selectNextPreset() {
    if (sizePresets[presetIndex + 1] != 0) {
        presetIndex += 1;
    }
    testSize = sizePresets[presetIndex];
}

void selectPreviousPreset() {
    if (presetIndex > 0) {
        presetIndex -= 1;
        testSize = sizePresets[presetIndex];
    }
}

void stepPassCounts() {
    // Read count is tested first: 1/1 becomes 1/48, then the last branch gives 48/1, and this one
    // returns to 48/48.
    if (readPassCount != FULL_PASS_COUNT) {
        readPassCount = FULL_PASS_COUNT;
    } else if (writePassCount == FULL_PASS_COUNT) {
        writePassCount = SINGLE_PASS_COUNT;
        readPassCount = SINGLE_PASS_COUNT;
    } else {
        writePassCount = FULL_PASS_COUNT;
        readPassCount = SINGLE_PASS_COUNT;
    }
}
