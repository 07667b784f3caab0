// LoadExecForUser: the exit callback and the end of the program.
#pragma once

#include "psptypes.h"

#define PSP_LOADEXEC_CALLS(CALL) \
    CALL(LoadExecForUser, int, sceKernelRegisterExitCallback, (SceUID callback), (callback)) \
    CALL(LoadExecForUser, void, sceKernelExitGame, (void), ())

PSP_LOADEXEC_CALLS(PSP_DECLARE_CALL)
