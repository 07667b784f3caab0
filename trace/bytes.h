// The byte routines the module uses in place of the C library, which it does not carry.
#pragma once

#include <stdint.h>

// Copies in ascending address order, so a move toward lower addresses may overlap.
void copyBytes(void* destination, const void* source, int32_t count);
int32_t stringLength(const char* text);
// True when the count bytes at first and at second are the same.
bool sameBytes(const void* first, const void* second, int32_t count);
// 0 when the two strings are equal, otherwise the difference of the first two bytes that
// differ, as unsigned bytes. Inline: the log-file check of every traced open compares a path.
inline int32_t compareStrings(const char* first, const char* second) {
    const uint8_t* left = reinterpret_cast<const uint8_t*>(first);
    const uint8_t* right = reinterpret_cast<const uint8_t*>(second);
    while (*left != 0 && *left == *right) {
        ++left;
        ++right;
    }
    return static_cast<int32_t>(*left) - static_cast<int32_t>(*right);
}
