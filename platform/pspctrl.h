// sceCtrl: the buttons.
#pragma once

#include <stddef.h>

#include "psptypes.h"

// Names the button bits, the sampling modes and the sample record, and declares the controller
// calls from one table. Held buttons add up in one word: start and cross together give 0x0008 +
// 0x4000 = 0x4008.
#define PSP_CTRL_SELECT 0x0001u
#define PSP_CTRL_START 0x0008u
#define PSP_CTRL_UP 0x0010u
#define PSP_CTRL_RIGHT 0x0020u
#define PSP_CTRL_DOWN 0x0040u
#define PSP_CTRL_LEFT 0x0080u
#define PSP_CTRL_LTRIGGER 0x0100u
#define PSP_CTRL_RTRIGGER 0x0200u
#define PSP_CTRL_TRIANGLE 0x1000u
#define PSP_CTRL_CIRCLE 0x2000u
#define PSP_CTRL_CROSS 0x4000u
#define PSP_CTRL_SQUARE 0x8000u
// This bit and the next lie above bit 15, so a button word cut to 16 bits loses them.
#define PSP_CTRL_INTERCEPTED 0x10000u
#define PSP_CTRL_HOLD 0x20000u

#define PSP_CTRL_MODE_DIGITAL 0
#define PSP_CTRL_MODE_ANALOG 1

// One controller sample: 16 bytes.
struct SceCtrlData {
    SceUInt timeStamp;
    SceUInt buttons;
    uint8_t stickX;
    uint8_t stickY;
    // Fills the record up to 4 + 4 + 1 + 1 + 6 = 16 bytes.
    uint8_t reserved[6];
};
static_assert(sizeof(SceCtrlData) == 16, "controller sample");
static_assert(offsetof(SceCtrlData, buttons) == 4, "button word is the second word");

#define PSP_CTRL_CALLS(CALL) \
    CALL(sceCtrl, int, sceCtrlSetSamplingCycle, (int cycle), (cycle)) \
    CALL(sceCtrl, int, sceCtrlSetSamplingMode, (int mode), (mode)) \
    CALL(sceCtrl, int, sceCtrlReadBufferPositive, (SceCtrlData* pad, int count), (pad, count))

PSP_CTRL_CALLS(PSP_DECLARE_CALL)
