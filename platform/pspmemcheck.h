// Readability of the traced program's memory. The trace plug-in follows pointers that the
// traced program passes to its calls, and such a pointer may lead nowhere: the plug-in asks
// here first, so that a bad pointer never faults inside it.
//
// This is the plug-in's own code, chosen at link time like the platform layer and never an
// import: the host build asks the host kernel without touching the memory.
#pragma once

#include <stdint.h>

// The number of bytes from address on that can be read, up to size: size when the whole
// range is readable, less when it runs into memory that cannot be read, 0 when the first
// byte cannot. Readability is decided a page at a time; memory unmapped by another thread
// after the answer is the caller's race.
uint32_t pspReadableBytes(const void* address, uint32_t size);
