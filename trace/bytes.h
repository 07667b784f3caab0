// The byte routines the module uses in place of the C library, which it does not carry.
#pragma once

#include <stdint.h>

// Copies in ascending address order, so a move toward lower addresses may overlap.
void copyBytes(void* destination, const void* source, int32_t count);
int32_t stringLength(const char* text);
// 0 when the two strings are equal, otherwise the difference of the first two bytes that
// differ, as unsigned bytes.
int32_t compareStrings(const char* first, const char* second);
