// The calling thread's name for call lines, kept per thread so that a line does not ask the
// kernel for the whole thread record each time.
#pragma once

#include <stdint.h>

// Appends the calling thread's name (as sceKernelReferThreadStatus gives it; empty for a
// thread the kernel does not know) under appendString's cut rule.
char* appendThreadName(char* position, char* limit);
// The same for the calling thread, whose id (sceKernelGetThreadId) is thread.
char* appendNameOfThread(int32_t thread, char* position, char* limit);

// The longest call line head kept per thread, in bytes.
const int32_t keptHeadBytes = 104;
// Copies the head kept for the calling thread (id thread) to text (room for keptHeadBytes),
// whole words of it, when it was kept for a line of phase for record's call named name whose time
// stamp showed stamp (any one value when lines show none): gives its length and where its marker
// stands (markerAt); -1 when no such head is kept.
int32_t copyKeptHead(int32_t thread, const void* record, const char* name, int32_t phase, uint32_t stamp, char* text,
                     int32_t& markerAt);
// Keeps length bytes of text (whole words of it are read: room for keptHeadBytes) as the calling
// thread's head for such a line (not when longer than keptHeadBytes, or when the thread's slot
// holds another thread's name).
void keepHead(int32_t thread, const void* record, const char* name, int32_t phase, uint32_t stamp, const char* text,
              int32_t length, int32_t markerAt);

// Forgets every kept name (module reset).
void resetThreadNames();
