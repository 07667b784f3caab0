/*
 * Starts the program's two threads and splits the argument block for main. The exit thread
 * registers its callback and then sleeps, leaving the main thread free to loop while a quit
 * request is served.
 */
#include "speedtest/startup.h"

#include <string.h>

#include "platform/psploadexec.h"

void startMainThread(SceSize argLength, void* argPointer, SceKernelThreadEntry entry) {
    SceUID thread = sceKernelCreateThread("user_main", entry, MAIN_THREAD_PRIORITY, MAIN_THREAD_STACK_SIZE,
                                          MAIN_THREAD_ATTRIBUTES, nullptr);
    sceKernelStartThread(thread, argLength, argPointer);
}

int splitArguments(SceSize argLength, char* argBlock, char** argv, int maxArguments) {
    int count = 0;
    SceSize offset = 0;
    while (argBlock != nullptr && offset < argLength && count < maxArguments) {
        const char* text = argBlock + offset;
        size_t length = strnlen(text, argLength - offset);
        // No zero was found in the bytes left. For the 4 bytes "a", 0, "b", "c", the second pass
        // finds length 2 with 2 left, so only "a" counts.
        if (length == argLength - offset) {
            break;
        }
        argv[count++] = argBlock + offset;
        offset += static_cast<SceSize>(length) + 1;
    }
    // argv needs maxArguments + 1 slots for this null.
    argv[count] = nullptr;
    return count;
}

int setupExitCallback() {
    SceUID thread = sceKernelCreateThread("update_thread", exitCallbackThread, EXIT_THREAD_PRIORITY,
                                          EXIT_THREAD_STACK_SIZE, 0, nullptr);
    if (thread >= 0) {
        sceKernelStartThread(thread, 0, nullptr);
    }
    return thread;
}

int exitCallbackThread(SceSize, void*) {
    SceUID callback = sceKernelCreateCallback("Exit Callback", exitCallback, nullptr);
    sceKernelRegisterExitCallback(callback);
    // A plain sleep would not let the callback run on this thread.
    sceKernelSleepThreadCB();
    return 0;
}

int exitCallback(int, int, void*) {
    sceKernelExitGame();
    return 0;
}
