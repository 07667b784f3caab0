// Start-up and the exit callback: the main thread "user_main" that runs main, and the
// thread "update_thread" that sleeps with the exit callback registered, so that the
// system's quit request ends the program at once.
#pragma once

#include "platform/pspthreadman.h"

// Settings of the main thread that module_start creates.
#define MAIN_THREAD_PRIORITY 32
#define MAIN_THREAD_STACK_SIZE 0x40000
#define MAIN_THREAD_ATTRIBUTES (PSP_THREAD_ATTR_USER | PSP_THREAD_ATTR_VFPU)

// Settings of the exit-callback thread.
#define EXIT_THREAD_PRIORITY 17
#define EXIT_THREAD_STACK_SIZE 4000

// Most arguments handed to main; later strings of the argument block are dropped.
#define MAX_MAIN_ARGUMENTS 16

// Creates "user_main" running entry and starts it with the given argument block.
// Results of the thread calls are not examined: the loader gets 0 whatever happens.
void startMainThread(SceSize argLength, void* argPointer, SceKernelThreadEntry entry);

// Cuts the argument block into its zero-terminated strings: fills argv with at most
// maxArguments pointers into the block, then a null, and returns their count. A tail
// without its terminating zero is not a string and is left out.
int splitArguments(SceSize argLength, char* argBlock, char** argv, int maxArguments);

// Creates "update_thread" and starts it only when the id is not negative. Returns the
// id or the negative error of sceKernelCreateThread.
int setupExitCallback();

// The exit thread's routine: registers exitCallback, then sleeps for good in a sleep
// that runs callbacks. Its arguments are not used.
int exitCallbackThread(SceSize argLength, void* argPointer);

// Runs on the quit request: ends the program through sceKernelExitGame, nothing else.
int exitCallback(int notifyCount, int notifyArg, void* common);
