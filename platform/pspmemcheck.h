// Readability of the traced program's memory. The trace plug-in follows pointers that the
// traced program passes to its calls, and such a pointer may lead nowhere: the plug-in copies
// what it shows through here, so that a bad pointer never faults inside it.
//
// This is the plug-in's own code, chosen at link time like the platform layer and never an
// import. The host build answers in-process for memory it can place (the calling thread's
// stack, the loaded objects, the console memory the host maps) and otherwise lets the host
// kernel do the copy, which fails instead of faulting.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/psptypes.h"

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

// One range of a batch copy (pspCopyReadableBatch): the caller fills the first four fields,
// the copy sets copied. Address fields are words, the rest keep their width (the word model).
struct PspReadableCopy {
    void* destination;
    const void* source;
    uint32_t size;
    uint32_t string;  // not 0: copied as pspCopyReadableString does, otherwise as pspCopyReadable
    uint32_t copied;  // the count the single copy would give for this range
};
static_assert(offsetof(PspReadableCopy, source) == PSP_WORD_LAYOUT(4, 8), "source");
static_assert(offsetof(PspReadableCopy, size) == PSP_WORD_LAYOUT(8, 16), "size");
static_assert(offsetof(PspReadableCopy, string) == PSP_WORD_LAYOUT(12, 20), "string");
static_assert(offsetof(PspReadableCopy, copied) == PSP_WORD_LAYOUT(16, 24), "copied");
static_assert(sizeof(PspReadableCopy) == PSP_WORD_LAYOUT(20, 32), "PspReadableCopy's size");

// Copies count ranges as many single copies would, each giving the same bytes and count, but
// asks the system about all of them together: on the host, one kernel call copies every range
// that lies in memory it cannot place, as long as each is readable to its end. One that runs
// into unreadable memory ends there, and the ranges behind it are asked about again.
void pspCopyReadableBatch(PspReadableCopy* copies, uint32_t count);
// What pspCopyReadableKnown gives for a range it leaves to the batch: no count can be this.
const uint32_t pspCopyNotKnown = 0xFFFFFFFFu;
// Copies size bytes from source as a batch range would (as a string when string is not 0) when
// the check can answer for all of them without asking the system (on the host: memory it
// places in-process), and gives the range's count; otherwise gives pspCopyNotKnown, and the
// range is pspCopyReadableBatch's to copy. So a caller asks the system only once it must, and
// then about everything it still needs at once; and a range copied here needs no record.
uint32_t pspCopyReadableKnown(void* destination, const void* source, uint32_t size, uint32_t string);
// True when the check answers for the length bytes at source and the byte behind them without
// asking the system, and they are the length characters of text and a zero: the string there is
// text. False when they differ, cannot be read, or the system would have to be asked; the caller
// then copies the string. So a string that was copied before is compared where it lies.
bool pspKnownStringEquals(const void* source, const char* text, uint32_t length);
