// Text routines every log line is built with. A line is assembled in a fixed buffer on
// the caller's stack: each routine writes its text at a position, puts a terminating zero
// behind it and returns the position of that zero, where the next routine goes on.
//
// limit is the last byte of the line's buffer: no routine writes past it, whatever its
// input. Text that does not fit is cut there (the zero lands on limit at the latest), so a
// finished line always has room for the newline that writeLine puts over its zero.
#pragma once

#include <stdint.h>

char* appendString(char* position, char* limit, const char* text);
char* appendHex(char* position, char* limit, uint32_t value, int32_t minimumDigits);
char* append0xHex(char* position, char* limit, uint32_t value, int32_t minimumDigits);
char* appendDecimal(char* position, char* limit, int32_t value, int32_t minimumDigits);
// Time since currentState's startTime as "MM:SS.mmm".
char* appendTimestamp(char* position, char* limit, uint32_t time);
