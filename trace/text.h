// Text routines every log line is built with. A line is assembled in a fixed buffer on
// the caller's stack: each routine writes its text at a position, puts a terminating zero
// behind it and returns the position of that zero, where the next routine goes on.
//
// limit is the last byte of the line's buffer: no routine writes past it, whatever its
// input. Text that does not fit is cut there (the zero lands on limit at the latest), so a
// finished line always has room for the newline that writeLine puts over its zero.
//
// How a line that does not fit is cut (the one rule for every routine):
// - the room at a position is limit - position characters (the zero takes limit itself);
// - a string (appendString, appendText, appendLiteral, appendCharacter) is copied up to the
//   limit and cut there;
// - a number (appendHex, append0xHex with its "0x", appendDecimal with its sign) and a time
//   stamp are written whole or left out: when they do not fit, only the zero is written at
//   the position and the position comes back unchanged, so no number is ever shown with
//   missing digits;
// - once a string has been cut the position is limit, the room is 0, and every later
//   routine writes only the zero at limit;
// - after a number was left out the room is unchanged, and a later, shorter piece may still
//   fit; a line that must show no gap checks the room for a whole group first (the event
//   line does so for each register);
// - a position past limit is taken as limit.
#pragma once

#include <stdint.h>

#include "trace/trace_records.h"

// A null text appends nothing.
char* appendString(char* position, char* limit, const char* text);
// The length characters of text, which holds no zero among them: appendString of a text
// whose length is known.
char* appendText(char* position, char* limit, const char* text, int32_t length);
// A string literal, its length known when the line is built: appendString of it.
template <int32_t size>
inline char* appendLiteral(char* position, char* limit, const char (&text)[size]) {
    const int32_t length = size - 1;
    // Also true for a position past limit, whose room is negative.
    if (limit - position < length) {
        return appendString(position, limit, text);
    }
    for (int32_t index = 0; index < length; index++) {
        position[index] = text[index];
    }
    position[length] = 0;
    return position + length;
}
char* appendCharacter(char* position, char* limit, char character);
// Hexadecimal of a word in upper-case digits: leading zeros left out
// down to minimumDigits (below 1 counts as 1, above 8 as 8), and never cut, so a 32-bit
// value takes at most 8 digits and a 64-bit address as many as it needs (0x7FFD12345678).
// Pass non-word values unsigned: a negative 32-bit value would widen to a 64-bit one.
char* appendHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits);
char* append0xHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits);
// Signed decimal: "-" and the magnitude, zero-padded to minimumDigits (taken as 1 to 10).
char* appendDecimal(char* position, char* limit, int32_t value, int32_t minimumDigits);
// Time since currentState's startTime as "MM:SS.mmm".
char* appendTimestamp(char* position, char* limit, uint32_t time);
// The microseconds since currentState's startTime.
inline uint32_t elapsedSinceStart(uint32_t time) {
    const TraceState* state = loadCurrentState();
    uint32_t startTime = state != 0 ? state->startTime : 0;
    return time - startTime;
}
// The milliseconds since currentState's startTime that appendTimestamp shows for time: two times
// with the same count have the same time stamp.
inline uint32_t timestampMilliseconds(uint32_t time) {
    return elapsedSinceStart(time) / 1000;
}
