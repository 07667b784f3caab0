// Basic types of the console's system calls, and the conventions every platform
// header relies on.
//
// A word is the size of a pointer (uintptr_t), and records check their offsets for both word
// sizes with PSP_WORD_LAYOUT: the word model, whose rules and record layouts
// docs/architecture.md gives.
#pragma once

#include <stdint.h>

#include "psperror.h"  // the error words every call returns

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a word (the size of a pointer) is 4 or 8 bytes");
static_assert(sizeof(uintptr_t) == sizeof(void*), "a word holds a pointer whole");

// Bytes in a word.
#define PSP_WORD_BYTES (sizeof(uintptr_t))
// A record offset or size as it is on a 32-bit target and on a 64-bit one.
#define PSP_WORD_LAYOUT(bytes32, bytes64) (sizeof(void*) == 4 ? (bytes32) : (bytes64))
// Hexadecimal digits of a word's whole value.
#define PSP_WORD_HEX_DIGITS (2 * PSP_WORD_BYTES)

// The leading zero bits of a word that is not 0, with the compiler's instruction for its width.
inline int pspWordLeadingZeroBits(uintptr_t word) {
    return PSP_WORD_BYTES == sizeof(unsigned long long) ? __builtin_clzll(static_cast<unsigned long long>(word))
                                                        : __builtin_clz(static_cast<unsigned int>(word));
}

typedef int32_t SceUID;
typedef uint32_t SceSize;
typedef int32_t SceSSize;
typedef int SceMode;
typedef int64_t SceOff;
typedef uint32_t SceUInt;
typedef uint32_t SceUInt32;
typedef int32_t SceInt32;

// Every platform call is declared from its library's table of calls:
// CALL(library, result type, name, (parameters), (argument names)).
// The same tables give the host layer its table of calls and a module its import stubs,
// so a call is written down once.
#define PSP_DECLARE_CALL(library, result, name, parameters, arguments) extern "C" result name parameters;
