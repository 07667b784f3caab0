// sceDisplay: display mode, frame buffer and vertical blank.
#pragma once

#include "psptypes.h"

// Gives the screen size and the arguments of the display calls, which are declared from one table.
#define PSP_DISPLAY_WIDTH 480
#define PSP_DISPLAY_HEIGHT 272
// Four bytes a pixel, so the 480 visible pixels of a row take 1920 bytes.
#define PSP_DISPLAY_PIXEL_FORMAT_8888 3
#define PSP_DISPLAY_SETBUF_NEXTFRAME 1

#define PSP_DISPLAY_CALLS(CALL) \
    CALL(sceDisplay, int, sceDisplaySetMode, (int mode, int width, int height), (mode, width, height)) \
    CALL(sceDisplay, int, sceDisplaySetFrameBuf, (void* topAddress, int bufferWidth, int pixelFormat, int sync), (topAddress, bufferWidth, pixelFormat, sync)) \
    CALL(sceDisplay, int, sceDisplayWaitVblankStart, (void), ())

PSP_DISPLAY_CALLS(PSP_DECLARE_CALL)
