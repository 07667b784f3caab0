// The thread status record read whole: zeroed, its size word asking for every byte.
#pragma once

#include <cstring>

#include "platform/pspthreadman.h"

// sceKernelReferThreadStatus's result; info holds the record the call filled.
inline int referThreadStatus(SceUID thread, SceKernelThreadInfo& info) {
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    return sceKernelReferThreadStatus(thread, &info);
}
