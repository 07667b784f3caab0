// sceGe_user on the host: 2 MiB of video memory at the console's own address (PSP_EDRAM_BASE),
// mapped a second time with PSP_UNCACHED_BIT set, so the console's uncached-view addresses
// reach the same pages. Mapped at first use, never elsewhere: where those addresses are
// taken the host layer says so and ends the process.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host/host_internal.h"
#include "platform/pspge.h"

namespace {

std::once_flag videoMapped;
std::atomic<uint8_t*> videoBase{nullptr};  // mapped once for the life of the process

// A shared memory object of 2 MiB that can be mapped twice; -1 when none can be made.
int videoMemoryObject() {
    int fd = memfd_create("psp-vram", MFD_CLOEXEC);
    if (fd < 0) {
        char name[] = "/tmp/psp-vram-XXXXXX";
        fd = mkstemp(name);
        if (fd < 0) {
            return -1;
        }
        unlink(name);
    }
    if (ftruncate(fd, PSP_EDRAM_SIZE) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void mapVideoMemory() {
    std::string error;
    int fd = videoMemoryObject();
    if (fd < 0) {
        hostConsoleMemoryFailure("video memory: no shared memory object for its two views");
    }
    if (!hostMapAtConsoleAddress(PSP_EDRAM_BASE, PSP_EDRAM_SIZE, fd, "video memory", error) ||
        !hostMapAtConsoleAddress(PSP_EDRAM_BASE | PSP_UNCACHED_BIT, PSP_EDRAM_SIZE, fd,
                                 "the uncached view of video memory", error)) {
        hostConsoleMemoryFailure(error);
    }
    close(fd);
    videoBase.store(reinterpret_cast<uint8_t*>(uintptr_t{PSP_EDRAM_BASE}));
}

}  // namespace

uint8_t* hostVideoMemoryBase() {
    std::call_once(videoMapped, mapVideoMemory);
    return videoBase.load();
}

bool hostVideoMemoryMapped() {
    return videoBase.load() != nullptr;
}

void hostResetGe() {
    // Video memory not mapped yet is all zero when it comes: tests that never draw need none.
    if (hostVideoMemoryMapped()) {
        std::memset(hostVideoMemoryBase(), 0, PSP_EDRAM_SIZE);
    }
}

void* hostVideoMemory() {
    return hostVideoMemoryBase();
}

void* sceGeEdramGetAddr(void) {
    hostEnterPlatformCall();
    return hostVideoMemoryBase();
}
