// Text routines: strings, hexadecimal and decimal numbers and time stamps appended to a line
// buffer, each bounded by the buffer's last byte.
#include "trace/text.h"

#include "trace/trace_records.h"

// Writes the zero that ends the text at position and returns position.
static char* endText(char* position) {
    *position = 0;
    return position;
}

// Appends the length characters of piece whole, or only the zero when they do not fit.
static char* appendWhole(char* position, char* limit, const char* piece, int32_t length) {
    if (position > limit) {
        position = limit;
    }
    if (length > limit - position) {
        return endText(position);
    }
    for (int32_t index = 0; index < length; index++) {
        position[index] = piece[index];
    }
    return endText(position + length);
}

char* appendString(char* position, char* limit, const char* text) {
    if (position > limit) {
        position = limit;
    }
    if (text != 0) {
        while (position < limit && *text != 0) {
            *position++ = *text++;
        }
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

// Digits of the widest word.
static const int32_t wordHexDigits = 2 * static_cast<int32_t>(sizeof(uintptr_t));

// Writes the hexadecimal digits of value into digits (room for wordHexDigits) and gives
// their number.
static int32_t formatHex(char* digits, uintptr_t value, int32_t minimumDigits) {
    int32_t count = 1;
    while (count < wordHexDigits && (value >> (4 * count)) != 0) {
        count++;
    }
    if (count < minimumDigits) {
        count = minimumDigits < 8 ? minimumDigits : 8;
    }
    for (int32_t index = 0; index < count; index++) {
        digits[index] = traceSettings.hexDigits[(value >> (4 * (count - 1 - index))) & 0xF];
    }
    return count;
}

char* appendHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits) {
    char digits[wordHexDigits];
    return appendWhole(position, limit, digits, formatHex(digits, value, minimumDigits));
}

char* append0xHex(char* position, char* limit, uintptr_t value, int32_t minimumDigits) {
    char text[2 + wordHexDigits] = {'0', 'x'};
    return appendWhole(position, limit, text, 2 + formatHex(text + 2, value, minimumDigits));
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
    char reversed[10];
    int32_t digitCount = 0;
    while (magnitude != 0 || digitCount < minimumDigits) {
        reversed[digitCount++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    }
    char text[11];
    int32_t length = 0;
    if (value < 0) {
        text[length++] = '-';
    }
    while (digitCount > 0) {
        text[length++] = reversed[--digitCount];
    }
    return appendWhole(position, limit, text, length);
}

char* appendTimestamp(char* position, char* limit, uint32_t time) {
    const TraceState* state = loadCurrentState();
    uint32_t startTime = state != 0 ? state->startTime : 0;
    uint32_t wholeMilliseconds = (time - startTime) / 1000;
    uint32_t wholeSeconds = wholeMilliseconds / 1000;
    // The clock wraps after 2^32 microseconds, so minutes stay below 72: always two digits.
    char text[10];
    char* textLimit = text + sizeof text - 1;
    char* end = appendDecimal(text, textLimit, static_cast<int32_t>(wholeSeconds / 60), 2);
    end = appendCharacter(end, textLimit, ':');
    end = appendDecimal(end, textLimit, static_cast<int32_t>(wholeSeconds % 60), 2);
    end = appendCharacter(end, textLimit, '.');
    end = appendDecimal(end, textLimit, static_cast<int32_t>(wholeMilliseconds % 1000), 3);
    return appendWhole(position, limit, text, static_cast<int32_t>(end - text));
}
