// What the host layer's source files share with each other and nobody else: the reset
// function of each file, fault checks, the common identifier counter and the clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/host/host_control.h"

// What a reset does with the card root: back to ./ms0, or kept as set (the fuzz targets').
enum class HostCardRootReset { toDefault, keep };

// Each file returns every one of its statics to its start value.
void hostResetControl();  // faults and identifiers
void hostResetIoFileMgr(HostCardRootReset root);  // the card's files too
void hostResetThreadMan();
void hostResetClock();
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

// Whether a callback with this identifier exists.
bool hostCallbackExists(int32_t callbackId);

// The exit hold: the hold of the other threads while the program ends. On the console the
// thread that ends the program outruns every other thread of the module: the exit callback's
// thread by its priority, sceKernelExitGame because it ends them all at once. Here, while the
// hold is on, every other thread the host layer created is held at the start of its next
// platform call. Threads the host layer did not create (the runner's, a test's) pass, and so
// do threads that the ending thread or such a thread starts meanwhile (the runner's
// module_stop for the trace plug-in). The hold is on from the moment the exit callback is
// notified, or sceKernelExitGame is called, until the process ends; it is lifted early only
// when the exit callback returns, when the exit handler returns (tests), or at hostReset,
// which ends the held threads.
extern std::atomic<bool> hostExitHoldOn;
void hostWaitOutExitHold();

// Every platform call starts with this: one load while no hold is on.
inline void hostEnterPlatformCall() {
    if (hostExitHoldOn.load(std::memory_order_acquire)) {
        hostWaitOutExitHold();
    }
}

// Notifies the exit callback once (its count goes up, its argument is 0); it runs when its
// thread sleeps in sceKernelSleepThreadCB. That thread becomes the ending one, unless it has
// ended or the hold is on already. False for an unknown callback.
bool hostNotifyExitCallback(int32_t callbackId);

// The calling thread ends the program (sceKernelExitGame): the hold is on with it as the
// ending thread, unless one is already. Returns a token for hostExitHandlerReturned.
uint64_t hostBeginExitHold();
// The exit handler returned on the calling thread: the hold that hostBeginExitHold's token
// names is lifted if this thread is its ending thread, and the held threads go on.
void hostExitHandlerReturned(uint64_t token);

// Moves the button queue to the next frame (called at every vertical blank).
void hostAdvanceButtonQueue();

// Bounds of video memory: the cached view's base (PSP_EDRAM_BASE); the uncached view is
// base | PSP_UNCACHED_BIT. Maps it on first use; ends the process with a message if it cannot.
uint8_t* hostVideoMemoryBase();
// Whether video memory has been mapped yet.
bool hostVideoMemoryMapped();

// Maps size bytes at exactly address (an object of fd, or anonymous memory for fd -1),
// never over an existing mapping. False with the reason in error when the range is taken
// or the host places the mapping elsewhere (valgrind does so where its own memory lies).
bool hostMapAtConsoleAddress(uintptr_t address, size_t size, int fd, const char* what, std::string& error);
// Ends the process: console memory is missing, and nothing can run without it.
[[noreturn]] void hostConsoleMemoryFailure(const std::string& error);
