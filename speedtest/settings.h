// The test settings that the buttons change and a test run reads: the size of the
// scratch file and the numbers of write and read passes. They keep their values for the
// life of the program; only the control loop changes them, on the main thread.
#pragma once

#include <stdint.h>

// Number of sizes in sizePresets before its terminating 0.
#define SIZE_PRESET_COUNT 27

// Largest testSize the increases reach: the largest multiple of 1024 that a signed
// 32-bit count holds, so the size stays positive and a whole number of KB.
#define MAX_TEST_SIZE 2147482624

// Pass counts of a test run: only ever one of these two.
#define FULL_PASS_COUNT 48
#define SINGLE_PASS_COUNT 1

extern int32_t testSize;
extern int32_t presetIndex;
extern int32_t writePassCount;
extern int32_t readPassCount;

// The settings the program starts with (host-side tests only).
void resetSettings();

// The sizes Up and Down step through, followed by a terminating 0.
extern const int32_t sizePresets[SIZE_PRESET_COUNT + 1];

// Decreases testSize by step when it is greater than step, else sets it to 1024, so
// the size never reaches 0.
void decreaseTestSize(int32_t step);

// Increases testSize by step, stopping at MAX_TEST_SIZE.
void increaseTestSize(int32_t step);

// Up: moves to the next preset and takes its size; at the last preset takes that
// preset's size again.
void selectNextPreset();

// Down: moves to the previous preset and takes its size; at the first preset changes
// nothing.
void selectPreviousPreset();

// Triangle: steps the pass counts (write, read) through 48/48, 1/1, 1/48, 48/1.
void stepPassCounts();
