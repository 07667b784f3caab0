// A small module for the runner's tests. It starts as the speed test does (a main thread,
// and an exit-callback thread when the variant registers one), writes its start argument
// to ms0:/runner_test.txt, draws a title and the button word on a text screen, and reacts
// to buttons: SELECT+START ends the program itself, TRIANGLE puts its main thread to sleep
// for good, so that every thread of the module is idle, SQUARE makes it write to an address
// where nothing is mapped (a module that crashes).
#include <stdio.h>
#include <string.h>

#include "platform/pspcalls.h"
#include "platform/pspmodule.h"
#include "speedtest/console/console_font.h"
#include "tests/runner/modules/runner_test_module.h"

extern "C" int module_start(SceSize argLength, void* argPointer);
extern "C" int module_stop(SceSize argLength, void* argPointer);

PSP_MODULE_INFO("RunnerTestModule", PSP_MODULE_USER, 1, 0);

namespace {

const int frameLineWidth = 512;

uint32_t* frame;

// Draws text at a cell of the 68 x 34 grid (7-pixel pitch) as the speed test's console does.
void drawText(int column, int row, const char* text, uint32_t color) {
    for (; *text != '\0' && column < 68; ++text, ++column) {
        const uint8_t* glyph = &consoleFont[8 * static_cast<uint8_t>(*text)];
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                frame[(8 * row + y) * frameLineWidth + 7 * column + x] = (glyph[y] & (0x80 >> x)) ? color : 0;
            }
        }
    }
}

void appendLine(const char* text) {
    SceUID file = sceIoOpen("ms0:/runner_test.txt", PSP_O_WRONLY | PSP_O_CREAT | PSP_O_APPEND, 0777);
    if (file >= 0) {
        sceIoWrite(file, text, static_cast<SceSize>(strlen(text)));
        sceIoClose(file);
    }
}

// Never inlined, and exported, so that the tests can find where the crash lies in the file. The
// pointer is read at run time, so the compiler cannot replace the store by a trap of its own; it
// is not null, so that the sanitizers' null check lets the store through to the fault.
int* volatile nowhere = reinterpret_cast<int*>(16);
__attribute__((noinline)) int runnerTestCrash(int value) {
    *nowhere = value;
    return value;
}

int exitCallback(int, int, void*) {
    sceKernelExitGame();
    return 0;
}

int exitCallbackThread(SceSize, void*) {
    sceKernelRegisterExitCallback(sceKernelCreateCallback("Exit Callback", exitCallback, nullptr));
    sceKernelSleepThreadCB();
    return 0;
}

int mainThread(SceSize, void*) {
    frame = reinterpret_cast<uint32_t*>(reinterpret_cast<uintptr_t>(sceGeEdramGetAddr()) | PSP_UNCACHED_BIT);
    sceDisplaySetMode(0, 480, 272);
    sceDisplaySetFrameBuf(frame, frameLineWidth, PSP_DISPLAY_PIXEL_FORMAT_8888, PSP_DISPLAY_SETBUF_NEXTFRAME);
    memset(frame, 0, frameLineWidth * 272 * sizeof *frame);
    drawText(0, 0, RUNNER_TEST_TITLE, 0xFFFFFFFFu);
    sceCtrlSetSamplingCycle(0);
    sceCtrlSetSamplingMode(PSP_CTRL_MODE_DIGITAL);
    uint32_t lastButtons = 0xFFFFFFFFu;
    for (;;) {
        SceCtrlData pad = {};
        sceCtrlReadBufferPositive(&pad, 1);
        if (pad.buttons != lastButtons) {
            lastButtons = pad.buttons;
            char line[32];
            snprintf(line, sizeof line, "Buttons 0x%04X", static_cast<unsigned>(pad.buttons));
            drawText(0, 1, line, RUNNER_TEST_BUTTON_COLOR);
            if (pad.buttons == (PSP_CTRL_SELECT | PSP_CTRL_START)) {
                appendLine("exit\n");
                sceKernelExitGame();
            }
            if (pad.buttons == PSP_CTRL_SQUARE) {
                runnerTestCrash(1);
            }
            if (pad.buttons == PSP_CTRL_TRIANGLE) {
                drawText(0, 2, "Sleeping", 0xFFFFFFFFu);
                sceKernelSleepThreadCB();
            }
        }
        sceDisplayWaitVblankStart();
    }
    return 0;
}

int runnerTestTwicePlusOne(int value) {
    return 2 * value + 1;
}

const PspLibraryEntries<5> systemExports = {
    {PSP_NID_MODULE_START, PSP_NID_MODULE_STOP, RUNNER_TEST_FUNCTION_NID, RUNNER_TEST_CRASH_NID, PSP_NID_MODULE_INFO},
    {reinterpret_cast<const void*>(&module_start), reinterpret_cast<const void*>(&module_stop),
     reinterpret_cast<const void*>(&runnerTestTwicePlusOne), reinterpret_cast<const void*>(&runnerTestCrash),
     &module_info},
};

PSP_EXPORT_TABLE(systemLibrary, nullptr, PSP_LIBRARY_SYSTEM, 1, 4, systemExports);

}  // namespace

extern "C" int module_start(SceSize argLength, void* argPointer) {
    char line[300];
    snprintf(line, sizeof line, "start %.*s\n", static_cast<int>(argLength),
             argPointer != nullptr ? static_cast<const char*>(argPointer) : "");
    appendLine(line);
    if (runnerTestRegistersExitCallback) {
        SceUID exitThread = sceKernelCreateThread("exit_thread", exitCallbackThread, 17, 0x1000, 0, nullptr);
        if (exitThread >= 0) {
            sceKernelStartThread(exitThread, 0, nullptr);
        }
    }
    SceUID thread = sceKernelCreateThread("test_main", mainThread, 32, 0x10000, PSP_THREAD_ATTR_USER, nullptr);
    if (thread < 0) {
        return thread;
    }
    sceKernelStartThread(thread, 0, nullptr);
    return 0;
}

extern "C" int module_stop(SceSize, void*) {
    appendLine("stop\n");
    return 0;
}
