// The whole trace module back to its load-time state: every module variable and static of
// every file. Host-side test support (tests, fuzz targets, benchmarks run the module's code
// many times in one process); the module file neither exports nor imports it.
#pragma once

void resetTraceModule();
