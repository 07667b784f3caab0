// Writes the installer's pending events to the log on every flush.
#pragma once

#include <stdint.h>

void dumpPendingEvents();
// Dump lines of count bytes at address, 16 bytes a line.
void hexDump(uint32_t address, int32_t count);
