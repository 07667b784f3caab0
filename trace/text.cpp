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
    if (text != 0) {
        intptr_t room = limit - position;
        intptr_t index = 0;
        for (; index < room && text[index] != 0; index++) {
            position[index] = text[index];
        }
        position += index;
    }
    return endText(position);
}

char* appendText(char* position, char* limit, const char* text, int32_t length) {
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

// The number of hexadecimal digits of value: leading zeros left out down to minimumDigits,
// which counts as 1 to 8.
static int32_t hexDigitCount(uintptr_t value, int32_t minimumDigits) {
    int32_t significant = 1;
    if (value != 0) {
        significant = (wordHexDigits * 4 - pspWordLeadingZeroBits(value) + 3) / 4;
    }
    if (minimumDigits > 8) {
        minimumDigits = 8;
    }
    return significant > minimumDigits ? significant : minimumDigits;
}

// Writes the count lowest hexadecimal digits of value, most significant first. The last eight
// are written straight on from the least significant (a jump into the run of stores, most
// numbers of a line having one to four digits); the leading digits of a 64-bit host word
// before them one a step.
static void writeHexDigits(char* digits, uintptr_t value, int32_t count) {
    const char* hexDigits = traceSettings.hexDigits;
    int32_t index = count;
    for (; index > 8; value >>= 4) {
        digits[--index] = hexDigits[value & 0xF];
    }
    switch (index) {
        case 8: digits[7] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 7: digits[6] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 6: digits[5] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 5: digits[4] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 4: digits[3] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 3: digits[2] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 2: digits[1] = hexDigits[value & 0xF]; value >>= 4; [[fallthrough]];
        case 1: digits[0] = hexDigits[value & 0xF]; break;
        default: break;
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

char* append0xHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits) {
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

// Two decimal digits of a value below 100.
static void writeTwoDigits(char* digits, uint32_t value) {
    digits[0] = static_cast<char>('0' + value / 10);
    digits[1] = static_cast<char>('0' + value % 10);
}

char* appendTimestamp(char* position, char* limit, uint32_t time) {
    const TraceState* state = loadCurrentState();
    uint32_t startTime = state != 0 ? state->startTime : 0;
    uint32_t elapsed = time - startTime;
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
    writeTwoDigits(position, wholeSeconds / 60);
    position[2] = ':';
    writeTwoDigits(position + 3, wholeSeconds % 60);
    position[5] = '.';
    position[6] = static_cast<char>('0' + milliseconds / 100);
    writeTwoDigits(position + 7, milliseconds % 100);
    return endText(position + length);
}
