// sceCtrl on the host: the button word comes from the control interface (a fixed word, a
// queue moved on at every vertical blank, or a source asked at every read).
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/pspctrl.h"

namespace {

constexpr int largestReadCount = 64;
constexpr uint8_t stickCentre = 128;

std::mutex ctrlLock;
int samplingCycle = 0;
int samplingMode = PSP_CTRL_MODE_DIGITAL;
std::deque<uint32_t> buttonQueue{0};  // front: this frame's word; never empty
std::function<uint32_t()> buttonSource;  // when set, replaces the queue

}  // namespace

void hostResetCtrl() {
    std::lock_guard<std::mutex> guard(ctrlLock);
    samplingCycle = 0;
    samplingMode = PSP_CTRL_MODE_DIGITAL;
    buttonQueue.assign(1, 0);
    buttonSource = nullptr;
}

void hostSetButtons(uint32_t buttons) {
    std::lock_guard<std::mutex> guard(ctrlLock);
    buttonQueue.assign(1, buttons);
    buttonSource = nullptr;
}

void hostQueueButtons(const std::vector<uint32_t>& perFrame) {
    std::lock_guard<std::mutex> guard(ctrlLock);
    if (perFrame.empty()) {
        buttonQueue.assign(1, 0);
    } else {
        buttonQueue.assign(perFrame.begin(), perFrame.end());
    }
    buttonSource = nullptr;
}

void hostSetButtonSource(std::function<uint32_t()> source) {
    std::lock_guard<std::mutex> guard(ctrlLock);
    buttonSource = std::move(source);
}

void hostAdvanceButtonQueue() {
    std::lock_guard<std::mutex> guard(ctrlLock);
    if (buttonQueue.size() > 1) {
        buttonQueue.pop_front();
    }
}

int sceCtrlSetSamplingCycle(int cycle) {
    hostEnterPlatformCall();
    // 0 samples once per vertical blank; otherwise a period of 5555 to 20000 microseconds.
    if (cycle != 0 && (cycle < 5555 || cycle > 20000)) {
        return static_cast<int>(SCE_ERROR_INVALID_VALUE);
    }
    std::lock_guard<std::mutex> guard(ctrlLock);
    int previous = samplingCycle;
    samplingCycle = cycle;
    return previous;
}

int sceCtrlSetSamplingMode(int mode) {
    hostEnterPlatformCall();
    if (mode != PSP_CTRL_MODE_DIGITAL && mode != PSP_CTRL_MODE_ANALOG) {
        return static_cast<int>(SCE_ERROR_INVALID_VALUE);
    }
    std::lock_guard<std::mutex> guard(ctrlLock);
    int previous = samplingMode;
    samplingMode = mode;
    return previous;
}

int sceCtrlReadBufferPositive(SceCtrlData* pad, int count) {
    hostEnterPlatformCall();
    if (pad == nullptr || count < 1 || count > largestReadCount) {
        return static_cast<int>(SCE_ERROR_INVALID_VALUE);
    }
    std::function<uint32_t()> source;
    uint32_t buttons;
    {
        std::lock_guard<std::mutex> guard(ctrlLock);
        source = buttonSource;
        buttons = buttonQueue.front();
    }
    // Asked outside the lock: the runner's source may call back into the control interface.
    if (source) {
        buttons = source();
    }
    SceCtrlData sample;
    std::memset(&sample, 0, sizeof sample);
    sample.timeStamp = static_cast<SceUInt>(hostPeekMonotonicMicroseconds());
    sample.buttons = buttons;
    sample.stickX = stickCentre;
    sample.stickY = stickCentre;
    for (int index = 0; index < count; index++) {
        pad[index] = sample;
    }
    return count;
}
