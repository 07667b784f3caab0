// LoadExecForUser on the host: the exit callback, the quit request that notifies it, and
// the end of the program through the exit handler. From the quit request or the call of
// sceKernelExitGame on, the other threads of the module are held (threadman.cpp).
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>

#include "platform/host/host_internal.h"
#include "platform/psploadexec.h"

namespace {

std::mutex exitLock;
SceUID exitCallbackId = 0;  // 0: none registered
std::function<void()> exitHandler;  // empty: flush standard output and end the process

}  // namespace

void hostResetLoadExec() {
    std::lock_guard<std::mutex> guard(exitLock);
    exitCallbackId = 0;
    exitHandler = nullptr;
}

void hostSetExitHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(exitLock);
    exitHandler = std::move(handler);
}

bool hostRequestQuit() {
    SceUID callback;
    {
        std::lock_guard<std::mutex> guard(exitLock);
        callback = exitCallbackId;
    }
    return callback != 0 && hostNotifyExitCallback(callback);
}

int sceKernelRegisterExitCallback(SceUID callback) {
    hostEnterPlatformCall();
    if (!hostCallbackExists(callback)) {
        return static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_CBID);
    }
    std::lock_guard<std::mutex> guard(exitLock);
    exitCallbackId = callback;
    return 0;
}

void sceKernelExitGame(void) {
    hostEnterPlatformCall();
    const uint64_t end = hostBeginExitHold();
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(exitLock);
        handler = exitHandler;
    }
    if (!handler) {
        std::fflush(stdout);
        _exit(0);
    }
    handler();
    // The program has ended for this thread even when the handler lets it go on; the
    // others go on.
    hostExitHandlerReturned(end);
    pthread_exit(nullptr);
}
