// The test run that START sets off: a write phase and a read phase of timed passes with
// each pass's time, the averages, the throughput and the call counts on the console,
// then the removal of the scratch file and a short wait while Triangle is held.
#pragma once

#include <stdint.h>

#define PASS_TIME_CAPACITY 50
#define WRITE_TIME_LIMIT 630.0f
#define READ_TIME_LIMIT 900.0f
#define TIMES_PER_LINE 8
#define FINAL_WAIT_FRAMES 599

// Times of the current phase's successful passes; the read phase writes over the
// write phase's.
extern float passTimes[PASS_TIME_CAPACITY];

// No pass times, as the program starts (host-side tests only).
void resetTestRun();

// Runs the whole test with testSize, writePassCount and readPassCount and returns when
// it is over. Write failures end it at once with an error report.
void runSpeedTest();

// Writes value as "%1.<decimals>f" would, but shows a not-a-number value as "NaN" and
// an infinite one as "Inf" or "-Inf". The text is cut to fit size bytes.
void formatFloat(char* text, int size, int decimals, double value);
