// sceGe_user: video memory.
#pragma once

#include "psptypes.h"

// Setting this bit of a video-memory address reaches the same memory uncached.
#define PSP_UNCACHED_BIT 0x40000000u
#define PSP_EDRAM_SIZE (2u * 1024u * 1024u)

#define PSP_GE_CALLS(CALL) \
    CALL(sceGe_user, void*, sceGeEdramGetAddr, (void), ())

PSP_GE_CALLS(PSP_DECLARE_CALL)
