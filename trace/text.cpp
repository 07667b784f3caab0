// Text routines: strings, hexadecimal and decimal numbers and time stamps appended to a line
// buffer, each bounded by the buffer's last byte.
#include "trace/text.h"

#include "platform/psptypes.h"
#include "trace/bytes.h"
#include "trace/trace_records.h"

// Writes the zero that ends the text at position and returns position.
static char* endText(char* position) {
    *position = 0;
    return position;
}

char* appendString(char* position, char* limit, const char* text) {
    if (position > limit) {
        position = limit;
    }
    if (text == 0) {
        return endText(position);
    }
    // Four characters a step while the room takes four and their zero, the zero copied along;
    // then one a step up to the limit.
    while (limit - position >= 4) {
        if ((position[0] = text[0]) == 0) {
            return position;
        }
        if ((position[1] = text[1]) == 0) {
            return position + 1;
        }
        if ((position[2] = text[2]) == 0) {
            return position + 2;
        }
        if ((position[3] = text[3]) == 0) {
            return position + 3;
        }
        position += 4;
        text += 4;
    }
    for (; position < limit && *text != 0; ++position, ++text) {
        *position = *text;
    }
    return endText(position);
}

char* appendCharacter(char* position, char* limit, char character) {
    if (position > limit) {
        position = limit;
    }
    if (position < limit) {
        *position++ = character;
    }
    return endText(position);
}

static const int32_t wordHexDigits = static_cast<int32_t>(PSP_WORD_HEX_DIGITS);

constexpr DigitPairs decimalPairs = digitPairs("0123456789", 10);

static inline void writePair(char* digits, const DigitPairs& pairs, uint32_t value) {
    reinterpret_cast<UnalignedText2*>(digits)->value = reinterpret_cast<const UnalignedText2*>(pairs.text + 2 * value)->value;
}

// The number of hexadecimal digits of value: leading zeros left out down to minimumDigits,
// which counts as 1 to 8.
static inline int32_t hexDigitCount(uintptr_t value, int32_t minimumDigits) {
    int32_t significant = 1;
    if (value != 0) {
        significant = (wordHexDigits * 4 - pspWordLeadingZeroBits(value) + 3) / 4;
    }
    if (minimumDigits > 8) {
        minimumDigits = 8;
    }
    return significant > minimumDigits ? significant : minimumDigits;
}

// Writes the count lowest hexadecimal digits of value, most significant first: from the least
// significant on, a byte's two digits a step, then the odd leading digit.
static inline __attribute__((always_inline)) void writeHexDigits(char* digits, uintptr_t value, int32_t count) {
    char* end = digits + count;
    for (; count >= 2; count -= 2) {
        end -= 2;
        writePair(end, hexDigitPairs, static_cast<uint32_t>(value & 0xFF));
        value >>= 8;
    }
    if (count != 0) {
        end[-1] = hexDigitPairs.text[2 * (value & 0xF) + 1];
    }
}

char* appendHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits) {
    if (position > limit) {
        position = limit;
    }
    int32_t count = hexDigitCount(value, minimumDigits);
    if (count > limit - position) {
        return endText(position);
    }
    writeHexDigits(position, value, count);
    return endText(position + count);
}

char* append0xHexAnyValue(char* position, char* limit, uintptr_t value, int32_t minimumDigits) {
    if (position > limit) {
        position = limit;
    }
    int32_t count = hexDigitCount(value, minimumDigits);
    if (2 + count > limit - position) {
        return endText(position);
    }
    position[0] = '0';
    position[1] = 'x';
    writeHexDigits(position + 2, value, count);
    return endText(position + 2 + count);
}

char* appendDecimal(char* position, char* limit, int32_t value, int32_t minimumDigits) {
    // The magnitude in unsigned arithmetic, so that the most negative value has one too.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    if (minimumDigits < 1) {
        minimumDigits = 1;
    }
    if (minimumDigits > 10) {
        minimumDigits = 10;
    }
    int32_t digitCount = 1;
    for (uint32_t rest = magnitude / 10; rest != 0; rest /= 10) {
        digitCount++;
    }
    if (digitCount < minimumDigits) {
        digitCount = minimumDigits;
    }
    int32_t length = digitCount + (value < 0 ? 1 : 0);
    if (position > limit) {
        position = limit;
    }
    if (length > limit - position) {
        return endText(position);
    }
    if (value < 0) {
        position[0] = '-';
    }
    for (int32_t index = length - 1; index >= length - digitCount; index--) {
        position[index] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    return endText(position + length);
}

char* appendTimestamp(char* position, char* limit, uint32_t time) {
    uint32_t elapsed = elapsedSinceStart(time);
    // Both from the elapsed microseconds, so that neither division waits for the other.
    uint32_t wholeSeconds = elapsed / 1000000;
    uint32_t milliseconds = elapsed / 1000 % 1000;
    // "MM:SS.mmm": the clock wraps after 2^32 microseconds, so minutes stay below 72 and
    // always take two digits.
    const int32_t length = 9;
    if (position > limit) {
        position = limit;
    }
    if (length > limit - position) {
        return endText(position);
    }
    writePair(position, decimalPairs, wholeSeconds / 60);
    position[2] = ':';
    writePair(position + 3, decimalPairs, wholeSeconds % 60);
    position[5] = '.';
    position[6] = static_cast<char>('0' + milliseconds / 100);
    writePair(position + 7, decimalPairs, milliseconds % 100);
    return endText(position + length);
}
