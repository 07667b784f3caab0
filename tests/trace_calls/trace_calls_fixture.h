// The fixture of the call-line and call-wrapper tests: a fresh host layer with its own card
// directory, a virtual clock, one TraceState as an installer hands it over (buffered, so
// that the lines of a call can be read back from the log buffer) and one TracedCall.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/pspsysmem.h"
#include "platform/pspthreadman.h"
#include "tests/trace_core/trace_core_fixture.h"
#include "trace/trace_records.h"

// How far below traceSyscall's frame the probe may start: the frame of the small function
// that takes the stack position.
constexpr uint32_t probeTopGap = 32;

// The argument word of a pointer to an object of the test.
inline TraceWord wordOf(const void* pointer) {
    return reinterpret_cast<TraceWord>(pointer);
}

// "0x" and at least eight upper-case hex digits, as the call line shows a pointer.
inline std::string hex8(TraceWord value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// A 32-bit pointer word inside a console data structure (a decoder block, say). Console
// memory lies below 4 GiB on every target, so the address fits; the test fails if not.
inline uint32_t consoleWord(const void* pointer) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    EXPECT_LE(uint64_t{address}, uint64_t{0xFFFFFFFFu}) << "not an address of console memory";
    return static_cast<uint32_t>(address & 0xFFFFFFFFu);
}

// Bytes of the user partition, which lies at the console's own addresses: for the traced
// program's data structures that hold 32-bit pointers. Null when the partition is full.
inline void* consoleMemory(uint32_t bytes) {
    const SceUID block = sceKernelAllocPartitionMemory(PSP_MEMORY_PARTITION_USER, "test", PSP_SMEM_Low, bytes, nullptr);
    return block < 0 ? nullptr : sceKernelGetBlockHeadAddr(block);
}

// Two pages: the first readable and writable, the second not readable at all. Pointers
// near the boundary run from memory the traced program can read into memory it cannot.
// With belowFourGiB the pages lie where a console data structure's 32-bit words can point.
class GuardedPages {
public:
    explicit GuardedPages(bool belowFourGiB = false) {
        base = static_cast<uint8_t*>(MAP_FAILED);
        if (!belowFourGiB) {
            base = static_cast<uint8_t*>(
                mmap(nullptr, 2 * pageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        }
        // Above user memory and its uncached view, on the first free place.
        for (uintptr_t hint = 0x50000000; belowFourGiB && base == MAP_FAILED && hint < 0xF0000000u; hint += 0x100000) {
            void* mapped = mmap(reinterpret_cast<void*>(hint), 2 * pageBytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (mapped != MAP_FAILED && mapped != reinterpret_cast<void*>(hint)) {
                munmap(mapped, 2 * pageBytes);
                mapped = MAP_FAILED;
            }
            base = static_cast<uint8_t*>(mapped);
        }
        if (base != MAP_FAILED) {
            mprotect(base + pageBytes, pageBytes, PROT_NONE);
        }
    }
    ~GuardedPages() {
        if (base != MAP_FAILED) {
            munmap(base, 2 * pageBytes);
        }
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    bool valid() const { return base != MAP_FAILED; }
    // The first unreadable byte.
    uint8_t* boundary() const { return base + pageBytes; }

    static const size_t pageBytes = 4096;
    uint8_t* base;
};

// While it lives, a thread takes every right from the bytes at area and gives reading back,
// in turn, so that copies made meanwhile meet the memory both gone and there.
class FlickeringMemory {
public:
    FlickeringMemory(void* area, size_t bytes)
        : flicker([this, area, bytes] {
              // Each state held a little while, so that the copies meet both.
              while (!done.load()) {
                  mprotect(area, bytes, PROT_NONE);
                  std::this_thread::sleep_for(std::chrono::microseconds(20));
                  mprotect(area, bytes, PROT_READ);
                  std::this_thread::sleep_for(std::chrono::microseconds(20));
              }
          }) {}
    ~FlickeringMemory() {
        done.store(true);
        flicker.join();
    }
    FlickeringMemory(const FlickeringMemory&) = delete;
    FlickeringMemory& operator=(const FlickeringMemory&) = delete;

private:
    std::atomic<bool> done{false};
    std::thread flicker;
};

class TraceCallsTest : public TraceCoreTest {
protected:
    // Clock value of every read unless a test steps it; startTime puts it at 00:03.517.
    static const uint64_t clockStart = 10000000;

    void SetUp() override {
        TraceCoreTest::SetUp();
        hostSetVirtualClock(clockStart, 0);
        state.bufferSize = 64 * 1024;
        state.bufferFirst = 1;
        state.startTime = static_cast<uint32_t>(clockStart - 3517000);

        call = TracedCall{};
        call.name = "sceIoOpen";
        call.state = &state;
    }

    // Everything logged so far: the file, then what still waits in the buffer.
    std::string loggedText() const { return logText() + bufferText(); }

    TracedCall call;
};

// Runs work on a thread created and started through the host layer under the given name,
// and waits for it to end.
inline void runOnPspThread(const char* name, const std::function<void()>& work, int stackBytes = 0x10000) {
    static const std::function<void()>* pending;
    pending = &work;
    SceKernelThreadEntry entry = [](SceSize, void*) -> int {
        (*pending)();
        return 0;
    };
    SceUID thread = sceKernelCreateThread(name, entry, 0x20, stackBytes, PSP_THREAD_ATTR_USER, nullptr);
    ASSERT_GE(thread, 0);
    ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
    ASSERT_TRUE(hostWaitThreadsIdle(30000));
}
