// Readability of the traced program's memory. The trace plug-in follows pointers that the
// traced program passes to its calls, and such a pointer may lead nowhere: the plug-in copies
// what it shows through here, so that a bad pointer never faults inside it.
//
// This is the plug-in's own code, chosen at link time like the platform layer and never an
// import. The host build answers in-process for memory it can place (the calling thread's
// stack, the loaded objects, the console memory the host maps) and otherwise lets the host
// kernel do the copy, which fails instead of faulting.
#pragma once

#include <stdint.h>

// Copies to destination the bytes from source on that can be read, up to size, and gives
// their count: size when the whole range is readable, less when it runs into memory that
// cannot be read, 0 when the first byte cannot. The bytes counted are exactly those copied,
// so memory unmapped meanwhile by another thread cannot fault the caller.
uint32_t pspCopyReadable(void* destination, const void* source, uint32_t size);
// The same for a string: the count stops after the first zero byte, which is copied and
// counted too; bytes behind it may be copied as well. A count whose last byte is not a zero
// means the string runs on past what could be copied, or past size.
uint32_t pspCopyReadableString(char* destination, const void* source, uint32_t size);
// The number of bytes from address on that can be read, up to size, without copying them:
// for a block too large to copy at once, which is then copied piece by piece.
uint32_t pspReadableBytes(const void* address, uint32_t size);
