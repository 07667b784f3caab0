// Control of the host's readability check (platform/pspmemcheck.h) for tests and benchmarks.
#pragma once

// How the host kernel is asked about memory outside the calling thread's own stack:
// process_vm_readv on the own process, or a write of the range into a pipe. The check
// starts with the first and falls back to the second for good when the kernel (or an
// emulator) does not offer it.
enum class HostMemcheckMethod { processVmReadv, pipeWrite };

void hostMemcheckSetMethod(HostMemcheckMethod method);
HostMemcheckMethod hostMemcheckMethod();
