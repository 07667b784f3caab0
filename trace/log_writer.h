// The log writer: every text the module produces reaches "ms0:/log.txt" through logWrite,
// either written at once (the log opened and closed around the write unless the installer
// keeps it open) or held in the log buffer until the next flush. The buffer comes from the
// module's memory pool, which takes blocks of user memory and never frees them.
#pragma once

#include <stdint.h>

void openLog();
void closeLog();
void logWrite(const char* text, int32_t length);
void bufferAppend(const char* text, int32_t length);
// Stores a newline at end, logs lineStart..end and returns lineStart.
char* writeLine(char* lineStart, char* end);
void logString(const char* text);
void flushLog();
void ensureLineBuffer();
// An address of size bytes (rounded up to 4) from the pool, or 0.
uint32_t poolAlloc(int32_t size);
void copyBytes(void* destination, const void* source, int32_t count);
int32_t stringLength(const char* text);
