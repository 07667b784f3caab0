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

#include "trace/bytes.h"
#include "trace/trace_records.h"

// A null text appends nothing.
char* appendString(char* position, char* limit, const char* text);
// The length characters of text, which holds no zero among them: appendString of a text
// whose length is known. Inline: a call line's string argument is appended so.
inline char* appendText(char* position, char* limit, const char* text, int32_t length) {
    if (position > limit) {
        position = limit;
    }
    if (length > limit - position) {
        length = static_cast<int32_t>(limit - position);
    }
    if (length > 0) {
        copyBytes(position, text, length);
        position += length;
    }
    *position = 0;
    return position;
}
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
// "0x" and appendHex. Inline (below): a call line writes four or more, mostly with a
// constant minimum and a value of at most eight digits.
inline char* append0xHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits);
// append0xHex for any value and room, out of line.
char* append0xHexAnyValue(char* position, char* limit, uintptr_t value, int32_t minimumDigits);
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

// ---- The inline hexadecimal writer ----

// Two characters for each value of a byte (hexadecimal) or below 100 (decimal), most
// significant first: a number is written two digits a load.
struct DigitPairs {
    char text[2 * 256];
};

constexpr DigitPairs digitPairs(const char* digits, uint32_t base) {
    DigitPairs pairs{};
    for (uint32_t value = 0; value < base * base; ++value) {
        pairs.text[2 * value] = digits[value / base];
        pairs.text[2 * value + 1] = digits[value % base];
    }
    return pairs;
}

// The log's digits are upper case.
inline constexpr DigitPairs hexDigitPairs = digitPairs("0123456789ABCDEF", 16);

// The eight hexadecimal digits of a 32-bit value as eight characters, the most significant
// in the lowest byte (where a store on this little-endian machine puts the first character):
// the nibbles spread one a byte, then each turned into its digit at once.
inline uint64_t hexWordDigits(uint32_t value) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first character is the lowest byte");
    uint64_t nibbles = value;
    nibbles = (nibbles | nibbles << 16) & 0x0000FFFF0000FFFFull;
    nibbles = (nibbles | nibbles << 8) & 0x00FF00FF00FF00FFull;
    nibbles = (nibbles | nibbles << 4) & 0x0F0F0F0F0F0F0F0Full;
    // 1 in each byte whose nibble is 10 or more: its digit is a letter, and 'A' stands 7
    // characters past where '0' + 10 would.
    uint64_t letters = ((nibbles + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    return __builtin_bswap64(nibbles + 0x3030303030303030ull + letters * 7);
}

// Bytes at any address of a line.
struct __attribute__((__packed__, __may_alias__)) UnalignedText2 {
    uint16_t value;
};
struct __attribute__((__packed__, __may_alias__)) UnalignedText4 {
    uint32_t value;
};
struct __attribute__((__packed__, __may_alias__)) UnalignedText8 {
    uint64_t value;
};

// Writes the count (1 to 8) lowest hexadecimal digits of a 32-bit value at digits, and no
// byte behind them: up to two digits from the table of pairs, more from the word of digits
// with stores that overlap rather than run past the last digit.
inline __attribute__((always_inline)) void writeWordHexDigits(char* digits, uint32_t value, int32_t count) {
    if (count <= 2) {
        if (count == 2) {
            reinterpret_cast<UnalignedText2*>(digits)->value =
                reinterpret_cast<const UnalignedText2*>(hexDigitPairs.text + 2 * (value & 0xFF))->value;
        } else {
            digits[0] = hexDigitPairs.text[2 * (value & 0xF) + 1];
        }
        return;
    }
    uint64_t characters = hexWordDigits(value);
    if (count == 8) {
        reinterpret_cast<UnalignedText8*>(digits)->value = characters;
        return;
    }
    characters >>= 8 * (8 - count);
    if (count >= 4) {
        reinterpret_cast<UnalignedText4*>(digits)->value = static_cast<uint32_t>(characters);
        reinterpret_cast<UnalignedText4*>(digits + count - 4)->value =
            static_cast<uint32_t>(characters >> (8 * (count - 4)));
    } else {
        reinterpret_cast<UnalignedText2*>(digits)->value = static_cast<uint16_t>(characters);
        digits[2] = static_cast<char>(characters >> 16);
    }
}

// A value of at most eight digits, with room for all eight, is written from one word of
// digits; a constant minimum leaves the digit count out. Other values and tighter room go out
// of line.
inline char* append0xHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits) {
    const int32_t wordDigits = 8;
    if (position > limit || value > 0xFFFFFFFFu || limit - position < 2 + wordDigits) {
        return append0xHexAnyValue(position, limit, value, minimumDigits);
    }
    uint32_t word = static_cast<uint32_t>(value);
    int32_t count = wordDigits;
    if (minimumDigits < wordDigits) {
        // The significant digits, one for 0.
        int32_t significant = (35 - __builtin_clz(word | 1)) / 4;
        count = significant > minimumDigits ? significant : minimumDigits;
    }
    position[0] = '0';
    position[1] = 'x';
    writeWordHexDigits(position + 2, word, count);
    position[2 + count] = 0;
    return position + 2 + count;
}
