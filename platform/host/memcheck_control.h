// Control of the host's readability check (platform/pspmemcheck.h) for tests and benchmarks.
#pragma once

// How the host kernel is asked about memory the check cannot place in-process:
// process_vm_readv on the own process, or a write of the range into a pipe. The check
// starts with the first and falls back to the second for good when the kernel (or an
// emulator) does not offer it.
enum class HostMemcheckMethod { processVmReadv, pipeWrite };

void hostMemcheckSetMethod(HostMemcheckMethod method);
HostMemcheckMethod hostMemcheckMethod();

// The times the check has asked the kernel so far: each process_vm_readv call, each write or
// read of its pipe, each reading of the process's memory map. For tests that check what is
// answered in-process and how often the rest goes to the kernel.
unsigned long hostMemcheckKernelCalls();
