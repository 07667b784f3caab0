// Names for the console's error words, for the runner's own messages and trace reports.
//
// A word 0x8001xxxx carries an error number of the console's C library (newlib's numbering,
// which matches Linux below 35 and differs above: a name too long is 91 there, 36 on Linux);
// 0x8002xxxx are kernel errors; 0x800001xx are the system's argument errors.
#pragma once

#include <cstdint>
#include <string>

// The error's description in plain lower-case words, e.g. "no such file or directory" for
// 0x80010002; null for a word this table does not know (not an error word, or one the host
// layer never returns and no console document names).
const char* consoleErrorName(uint32_t word);

// Whether a 32-bit result is an error word: negative, the 0x80000000 bit set.
inline bool isConsoleErrorWord(uint32_t word) {
    return (word & 0x80000000u) != 0;
}

// The word as eight hex digits, with its name when known: "0x80010002 (no such file or
// directory)". An unnamed word of the errno family names its number: "0x80010063 (error
// number 99)"; any other unnamed word is the hex alone.
std::string describeResultWord(uint32_t word);
