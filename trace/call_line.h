// Call lines: one hooked call turned into its log line, with the arguments decoded by
// their type codes, and the dumps some codes add.
#pragma once

#include <stdint.h>

#include "trace/trace_records.h"

void logCall(const TracedCall* record, int32_t phase, const uint32_t* arguments, uint32_t result);
int32_t compareStrings(const char* first, const char* second);
char* dumpIntoLine(char* lineStart, char* position, char* limit, uint32_t address, int32_t count);
