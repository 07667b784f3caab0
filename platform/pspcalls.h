// Every platform call the modules may import, library by library.
#pragma once

#include "pspctrl.h"
#include "pspdisplay.h"
#include "pspge.h"
#include "pspiofilemgr.h"
#include "psploadexec.h"
#include "pspsysmem.h"
#include "pspthreadman.h"
#include "psputils.h"

// cmake/PspModule.cmake reads the libraries from this list, in this order: each
// PSP_<LIBRARY>_CALLS table is declared in psp<library>.h.
#define PSP_ALL_CALLS(CALL) \
    PSP_IOFILEMGR_CALLS(CALL) \
    PSP_THREADMAN_CALLS(CALL) \
    PSP_SYSMEM_CALLS(CALL) \
    PSP_UTILS_CALLS(CALL) \
    PSP_LOADEXEC_CALLS(CALL) \
    PSP_CTRL_CALLS(CALL) \
    PSP_DISPLAY_CALLS(CALL) \
    PSP_GE_CALLS(CALL)
