// What the host layer's source files share with each other and nobody else: the reset
// function of each file, fault checks, the common identifier counter and the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/host_control.h"

// Each file returns every one of its statics to its start value.
void hostResetControl();  // faults and identifiers
void hostResetIoFileMgr(bool keepCardRoot);  // the card root stays as set when asked
void hostResetThreadMan();
void hostResetSysMem();
void hostResetLoadExec();
void hostResetCtrl();
void hostResetDisplay();
void hostResetGe();

// Decides whether this call of the kind fails. Returns 0 to go on, or the (negative) error
// word the call must return; counts the fault as injected when it returns one.
int hostTakeFault(HostFault kind);

// A new positive identifier for a kernel object (thread, callback, memory block).
int32_t hostNewUid();

// The system clock in microseconds. A read advances the virtual clock by its step; a
// peek does not (the controller's time stamp peeks, so sampling never moves test time).
uint64_t hostReadMonotonicMicroseconds();
uint64_t hostPeekMonotonicMicroseconds();
// Microseconds since 1970; shares the virtual clock with the monotonic reads.
uint64_t hostReadTimeOfDayMicroseconds();

// Notifies a callback once (its count goes up, the argument is stored); it runs when its
// thread sleeps in sceKernelSleepThreadCB. False for an unknown callback.
bool hostNotifyCallback(int32_t callbackId, int notifyArgument);
bool hostCallbackExists(int32_t callbackId);

// Moves the button queue to the next frame (called at every vertical blank).
void hostAdvanceButtonQueue();

// Bounds of video memory: the cached view's base (0x04000000); the uncached view is
// base | 0x40000000. Maps it on first use; ends the process with a message if it cannot.
uint8_t* hostVideoMemoryBase();
// Whether video memory has been mapped yet.
bool hostVideoMemoryMapped();

// Maps size bytes at exactly address (an object of fd, or anonymous memory for fd -1),
// never over an existing mapping. False with the reason in error when the range is taken
// or the host places the mapping elsewhere (valgrind does so where its own memory lies).
bool hostMapAtConsoleAddress(uintptr_t address, size_t size, int fd, const char* what, std::string& error);
// Ends the process: console memory is missing, and nothing can run without it.
[[noreturn]] void hostConsoleMemoryFailure(const std::string& error);
