// Hex-dump lines, the one layout of every dump in the log: 16 bytes a line as two hex digits
// each with a blank between two, then, on every line but a dump's last, the same 16 bytes as
// characters. The event dump and the call lines' block dumps both write their lines here.
#pragma once

#include <stdint.h>

// Appends the count bytes at bytes to the line at position, which starts a dump line. Every
// group of 16 that is not the dump's last is closed with columnOpen, its characters (a byte
// outside 0x20-0x7E as '.') and "<", and the line from lineStart is written out. The dump's
// last group (1 to 16 bytes) stays on the line, neither closed nor written. following counts
// the bytes of the same dump after these (later pieces of it): when it is not 0, count must be
// a multiple of 16, and every group here is closed. Writes nothing past limit, the buffer's
// last byte. Returns the position to go on at.
char* appendHexDump(char* lineStart, char* position, char* limit, const uint8_t* bytes, int32_t count,
                    uint32_t following, const char* columnOpen);
