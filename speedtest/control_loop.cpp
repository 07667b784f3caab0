/*
 * Turns button changes into new settings, console output and test runs. startControl prepares the
 * exit callback, console and pad, then runControlLoop repeats controlLoopPass, passing each
 * returned button word into the next pass. A changed word goes to runButtonHandlers, where buttons
 * held together act one after another on the shared settings. A test run takes place inside its
 * handler, so this loop reads no buttons until the run returns.
 */
#include "speedtest/control_loop.h"

#include "platform/pspctrl.h"
#include "platform/pspdisplay.h"
#include "speedtest/console/console.h"
#include "speedtest/settings.h"
#include "speedtest/startup.h"
#include "speedtest/test_run.h"

#define STEP_8_MIB 8388608
#define STEP_1_KIB 1024
#define STEP_128_KIB 131072

void startControl() {
    setupExitCallback();
    // Must precede the title, since printing is dropped until the console is ready.
    consoleInit();
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(PSP_CTRL_MODE_DIGITAL);
    consoleClear();
    consolePrint("Zelkor  v1.0 ( Press X for help )");
    consoleSetTextColor(TEXT_COLOR);
    testSize = sizePresets[0];
    presetIndex = 0;
}

uint32_t controlLoopPass(uint32_t lastButtons) {
    SceCtrlData pad = {};
    sceCtrlReadBufferPositive(&pad, 1);
    uint32_t buttons = pad.buttons;
    // The whole word is compared, so a held button acts once, but any change runs the handlers of
    // all buttons still down. Pressing Up while Circle is held runs Circle's step again before
    // Up's.
    if (buttons != lastButtons) {
        runButtonHandlers(buttons);
        if (buttons & PSP_CTRL_START) {
            // The run has already happened as the last handler; one frame's pause
            // before the loop looks at the buttons again.
            sceDisplayWaitVblankStart();
        }
        // This is the word sampled before the handlers ran, so START still held after a run does
        // not start another.
        lastButtons = buttons;
    }
    sceDisplayWaitVblankStart();
    return lastButtons;
}

void runControlLoop() {
    uint32_t lastButtons = 0;
    for (;;) {
        lastButtons = controlLoopPass(lastButtons);
    }
}

void runButtonHandlers(uint32_t buttons) {
    if (buttons & PSP_CTRL_SELECT) {
        consoleClear();
        consolePrint("Zelkor ( Press X for help )");
    }
    if (buttons & PSP_CTRL_CROSS) {
        showHelp();
    }
    if (buttons & PSP_CTRL_SQUARE) {
        decreaseTestSize(STEP_8_MIB);
        printTestSize();
    }
    if (buttons & PSP_CTRL_CIRCLE) {
        increaseTestSize(STEP_8_MIB);
        printTestSize();
    }
    // A preset replaces the size instead of adding to it: with Circle and Up together from 1024,
    // Circle gives 8389632 and Up then sets 2048.
    if (buttons & PSP_CTRL_UP) {
        selectNextPreset();
        printTestSize();
    }
    if (buttons & PSP_CTRL_DOWN) {
        selectPreviousPreset();
        printTestSize();
    }
    if (buttons & PSP_CTRL_RTRIGGER) {
        increaseTestSize(STEP_1_KIB);
        printTestSize();
    }
    if (buttons & PSP_CTRL_LTRIGGER) {
        decreaseTestSize(STEP_1_KIB);
        printTestSize();
    }
    if (buttons & PSP_CTRL_LEFT) {
        decreaseTestSize(STEP_128_KIB);
        printTestSize();
    }
    if (buttons & PSP_CTRL_RIGHT) {
        increaseTestSize(STEP_128_KIB);
        printTestSize();
    }
    if (buttons & PSP_CTRL_TRIANGLE) {
        stepPassCounts();
        consolePrint("\nNumber of Tests =  %d write   %d read.", writePassCount, readPassCount);
    }
    // Last in the order, so a run uses the settings changed by other buttons in the same word.
    if (buttons & PSP_CTRL_START) {
        runSpeedTest();
    }
}

void printTestSize() {
    // Both shifts start from the byte count: 8389632 prints as 8193KB and 8MB.
    consolePrint("\nTest Size is %dKB  (%dMB)", testSize >> 10, testSize >> 20);
}

void showHelp() {
    // Clearing puts the cursor at row 0; the menu's 13 newlines then end at row 13 of 34, so it
    // never wraps over itself.
    consoleClear();
    consolePrint("Zelkor v1.0 ( HELP Menu )\n\n");
    consolePrint("SELECT        - Clear Screen\n");
    consolePrint("Up/Down       - Change test data size\n");
    consolePrint("Shoulder      - Test data size +- 1KB\n");
    consolePrint("Left/Right    - Test data size +- 128KB\n");
    consolePrint("Square/Circle - Test data size +- 8MB\n");
    consolePrint("Triangle      - Change the number of R/W tests\n");
    consolePrint("START         - Start the tests\n\n");
    consolePrint("During Test :\n");
    consolePrint("Square   - Cancel Write Test\n");
    consolePrint("Triangle - Cancel Read Test\n");
}
