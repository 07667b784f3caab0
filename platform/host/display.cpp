// sceDisplay on the host: remembers the frame buffer for the runner's capture and paces
// the vertical blank, at the console's 59.94 Hz or, virtually, at once.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/pspdisplay.h"
#include "platform/pspge.h"

namespace {

// One frame lasts 525 lines of 286 pixel clocks at 9 MHz: 150150000 / 9 nanoseconds.
constexpr uint64_t framePeriodNinths = 525ull * 286ull * 1000ull;
constexpr uint64_t ninths = 9;
constexpr int bytesPerPixel = 4;
constexpr int largestPixelFormat = 3;

std::mutex displayLock;
HostFrameBuffer frameBuffer;
HostVblankMode vblankMode = HostVblankMode::virtualFrames;
uint64_t frameCount = 0;
bool pacingStarted = false;
uint64_t pacingEpochNanoseconds = 0;  // vertical blank k starts at epoch + k * period
std::function<void(uint64_t)> frameHook;

// The frame buffer's settings again, for readers that cannot take displayLock (a signal
// handler). Each change goes into the next slot of the ring, then the slot is published; a
// reader copies the published slot, which stays as it is until three more changes came.
struct PublishedFrameBuffer {
    std::atomic<const void*> address{nullptr};
    std::atomic<int> bufferWidth{0};
    std::atomic<int> pixelFormat{0};
    std::atomic<bool> set{false};
};
constexpr unsigned publishedSlots = 4;
PublishedFrameBuffer published[publishedSlots];
std::atomic<unsigned> publishedSlot{0};

// Called with displayLock held, after every change of frameBuffer.
void publishFrameBuffer() {
    const unsigned slot = (publishedSlot.load(std::memory_order_relaxed) + 1) % publishedSlots;
    published[slot].address.store(frameBuffer.address, std::memory_order_relaxed);
    published[slot].bufferWidth.store(frameBuffer.bufferWidth, std::memory_order_relaxed);
    published[slot].pixelFormat.store(frameBuffer.pixelFormat, std::memory_order_relaxed);
    published[slot].set.store(frameBuffer.set, std::memory_order_relaxed);
    publishedSlot.store(slot, std::memory_order_release);
}

uint64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t frameStart(uint64_t frame) {
    return pacingEpochNanoseconds + frame * framePeriodNinths / ninths;
}

// Sleeps until the next vertical blank of the absolute schedule, so that time spent
// between waits never makes the frames drift.
void waitRealVblank() {
    uint64_t wake;
    {
        std::lock_guard<std::mutex> guard(displayLock);
        uint64_t now = monotonicNanoseconds();
        if (!pacingStarted) {
            pacingStarted = true;
            pacingEpochNanoseconds = now;
        }
        // The next start after now; frames missed while nobody waited are skipped.
        uint64_t elapsedFrames = (now - pacingEpochNanoseconds) * ninths / framePeriodNinths;
        wake = frameStart(elapsedFrames + 1);
    }
    timespec until;
    until.tv_sec = static_cast<time_t>(wake / 1000000000ull);
    until.tv_nsec = static_cast<long>(wake % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// Whether a frame of this width starting here lies inside one view of video memory.
bool frameInVideoMemory(const void* address, int bufferWidth) {
    uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(PSP_UNCACHED_BIT);
    uintptr_t base = reinterpret_cast<uintptr_t>(hostVideoMemoryBase());
    uint64_t bytes = (static_cast<uint64_t>(bufferWidth) * (PSP_DISPLAY_HEIGHT - 1) + PSP_DISPLAY_WIDTH) * bytesPerPixel;
    return start >= base && start + bytes <= base + PSP_EDRAM_SIZE;
}

}  // namespace

void hostResetDisplay() {
    std::lock_guard<std::mutex> guard(displayLock);
    frameBuffer = HostFrameBuffer();
    publishFrameBuffer();
    vblankMode = HostVblankMode::virtualFrames;
    frameCount = 0;
    pacingStarted = false;
    pacingEpochNanoseconds = 0;
    frameHook = nullptr;
}

void hostSetVblankMode(HostVblankMode mode) {
    std::lock_guard<std::mutex> guard(displayLock);
    vblankMode = mode;
    pacingStarted = false;
}

uint64_t hostFrameCount() {
    std::lock_guard<std::mutex> guard(displayLock);
    return frameCount;
}

void hostSetFrameHook(std::function<void(uint64_t frame)> hook) {
    std::lock_guard<std::mutex> guard(displayLock);
    frameHook = std::move(hook);
}

HostFrameBuffer hostFrameBuffer() {
    std::lock_guard<std::mutex> guard(displayLock);
    return frameBuffer;
}

HostFrameBuffer hostFrameBufferWithoutLock() {
    const PublishedFrameBuffer& slot = published[publishedSlot.load(std::memory_order_acquire)];
    HostFrameBuffer shown;
    shown.address = slot.address.load(std::memory_order_relaxed);
    shown.bufferWidth = slot.bufferWidth.load(std::memory_order_relaxed);
    shown.pixelFormat = slot.pixelFormat.load(std::memory_order_relaxed);
    shown.set = slot.set.load(std::memory_order_relaxed);
    return shown;
}

void hostSetFrameBuffer(const HostFrameBuffer& shown) {
    std::lock_guard<std::mutex> guard(displayLock);
    frameBuffer = shown;
    publishFrameBuffer();
}

bool hostCopyFrame(std::vector<uint32_t>& pixels) {
    HostFrameBuffer shown = hostFrameBuffer();
    if (!shown.set || shown.pixelFormat != PSP_DISPLAY_PIXEL_FORMAT_8888 ||
        !frameInVideoMemory(shown.address, shown.bufferWidth)) {
        return false;
    }
    pixels.resize(static_cast<size_t>(PSP_DISPLAY_WIDTH) * PSP_DISPLAY_HEIGHT);
    const uint8_t* source = static_cast<const uint8_t*>(shown.address);
    for (int row = 0; row < PSP_DISPLAY_HEIGHT; row++) {
        std::memcpy(&pixels[static_cast<size_t>(row) * PSP_DISPLAY_WIDTH],
                    source + static_cast<size_t>(row) * shown.bufferWidth * bytesPerPixel,
                    PSP_DISPLAY_WIDTH * bytesPerPixel);
    }
    return true;
}

int sceDisplaySetMode(int mode, int width, int height) {
    hostEnterPlatformCall();
    if (mode != 0) {
        return static_cast<int>(SCE_ERROR_INVALID_MODE);
    }
    if (width != PSP_DISPLAY_WIDTH || height != PSP_DISPLAY_HEIGHT) {
        return static_cast<int>(SCE_ERROR_INVALID_SIZE);
    }
    return 0;
}

int sceDisplaySetFrameBuf(void* topAddress, int bufferWidth, int pixelFormat, int sync) {
    hostEnterPlatformCall();
    if (sync != 0 && sync != PSP_DISPLAY_SETBUF_NEXTFRAME) {
        return static_cast<int>(SCE_ERROR_INVALID_VALUE);
    }
    if (pixelFormat < 0 || pixelFormat > largestPixelFormat) {
        return static_cast<int>(SCE_ERROR_INVALID_MODE);
    }
    std::lock_guard<std::mutex> guard(displayLock);
    if (topAddress == nullptr) {
        // The console turns the display off.
        frameBuffer = HostFrameBuffer();
        publishFrameBuffer();
        return 0;
    }
    if (bufferWidth <= 0 || bufferWidth % 64 != 0) {
        return static_cast<int>(SCE_ERROR_INVALID_SIZE);
    }
    if (reinterpret_cast<uintptr_t>(topAddress) % 16 != 0) {
        return static_cast<int>(SCE_ERROR_INVALID_POINTER);
    }
    frameBuffer.address = topAddress;
    frameBuffer.bufferWidth = bufferWidth;
    frameBuffer.pixelFormat = pixelFormat;
    frameBuffer.set = true;
    publishFrameBuffer();
    return 0;
}

int sceDisplayWaitVblankStart(void) {
    hostEnterPlatformCall();
    HostVblankMode mode;
    {
        std::lock_guard<std::mutex> guard(displayLock);
        mode = vblankMode;
    }
    if (mode == HostVblankMode::real) {
        waitRealVblank();
    }
    uint64_t frame;
    std::function<void(uint64_t)> hook;
    {
        std::lock_guard<std::mutex> guard(displayLock);
        frame = ++frameCount;
        hook = frameHook;
    }
    hostAdvanceButtonQueue();
    if (hook) {
        hook(frame);
    }
    return 0;
}
