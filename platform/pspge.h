// sceGe_user: video memory.
#pragma once

#include "psptypes.h"

// Video memory's place in the console's memory map (the cached view).
#define PSP_EDRAM_BASE 0x04000000u
#define PSP_EDRAM_SIZE (2u * 1024u * 1024u)
// Setting this bit of a video-memory address reaches the same memory uncached.
#define PSP_UNCACHED_BIT 0x40000000u

#define PSP_GE_CALLS(CALL) \
    CALL(sceGe_user, void*, sceGeEdramGetAddr, (void), ())

PSP_GE_CALLS(PSP_DECLARE_CALL)
