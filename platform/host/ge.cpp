// sceGe_user on the host: 2 MiB of video memory mapped twice, at an address A with bit 30
// clear and again at A | 0x40000000, so the console's uncached-view addresses reach the
// same pages. The first choice is the console's own 0x04000000.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host/host_internal.h"
#include "platform/pspge.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

constexpr uintptr_t consoleVideoAddress = 0x04000000;
// Candidates stay below 0x20000000: AddressSanitizer's 32-bit shadow lies at
// 0x20000000-0x3FFFFFFF, and their aliases (bit 30 set) then lie above it.
constexpr uintptr_t candidateLimit = 0x20000000;
constexpr uintptr_t candidateStep = PSP_EDRAM_SIZE;

std::once_flag videoMapped;
uint8_t* videoBase = nullptr;  // mapped once for the life of the process; reset clears it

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

// Maps the object at exactly this address, or fails without leaving a mapping behind
// (older hosts take MAP_FIXED_NOREPLACE as a mere hint).
bool mapExactly(int fd, uintptr_t address) {
    void* wanted = reinterpret_cast<void*>(address);
    void* mapped = mmap(wanted, PSP_EDRAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    if (mapped != wanted) {
        munmap(mapped, PSP_EDRAM_SIZE);
        return false;
    }
    return true;
}

void mapVideoMemory() {
    int fd = videoMemoryObject();
    if (fd < 0) {
        return;
    }
    for (uintptr_t address = consoleVideoAddress; address < candidateLimit; address += candidateStep) {
        if (!mapExactly(fd, address)) {
            continue;
        }
        if (mapExactly(fd, address | PSP_UNCACHED_BIT)) {
            videoBase = reinterpret_cast<uint8_t*>(address);
            break;
        }
        munmap(reinterpret_cast<void*>(address), PSP_EDRAM_SIZE);
    }
    close(fd);
}

}  // namespace

uint8_t* hostVideoMemoryBase() {
    std::call_once(videoMapped, mapVideoMemory);
    if (videoBase == nullptr) {
        std::fprintf(stderr, "host layer: no room for video memory and its uncached view\n");
        std::abort();
    }
    return videoBase;
}

void hostResetGe() {
    std::memset(hostVideoMemoryBase(), 0, PSP_EDRAM_SIZE);
}

void* hostVideoMemory() {
    return hostVideoMemoryBase();
}

void* sceGeEdramGetAddr(void) {
    return hostVideoMemoryBase();
}
