// The calling thread's name for call lines, kept per thread so that a line does not ask the
// kernel for the whole thread record each time.
#pragma once

// Appends the calling thread's name (as sceKernelReferThreadStatus gives it; empty for a
// thread the kernel does not know) under appendString's cut rule.
char* appendThreadName(char* position, char* limit);

// Forgets every kept name (module reset).
void resetThreadNames();
