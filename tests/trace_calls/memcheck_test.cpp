// The host's readability check, asked both ways the host kernel offers: what it copies and
// counts readable, what it answers without the kernel, and that memory unmapped meanwhile
// cannot fault it.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pspge.h"

#include "platform/host/memcheck_control.h"
#include "platform/pspmemcheck.h"
#include "platform/pspsysmem.h"
#include "tests/trace_calls/trace_calls_fixture.h"

namespace {

// Each test runs once per method of asking the kernel, and compares byte counts, copied bytes and,
// in some tests, the number of kernel calls with expected values. SetUp switches a setting that
// outlives the test, so TearDown puts the earlier one back. Most tests place data directly before
// an unreadable page, so that the expected count is simply the distance to that page. Tests that
// count kernel calls first make a warm-up copy, because the first one may cost calls that later
// ones do not, and then compare the counter before and after.
class MemcheckTest : public ::testing::TestWithParam<HostMemcheckMethod> {
protected:
    void SetUp() override {
        hostReset();
        // Saved before the switch; the other way round TearDown would restore the test's own
        // parameter.
        savedMethod = hostMemcheckMethod();
        hostMemcheckSetMethod(GetParam());
    }
    void TearDown() override { hostMemcheckSetMethod(savedMethod); }

    HostMemcheckMethod savedMethod = HostMemcheckMethod::processVmReadv;
};

// Covers the three usual homes of data, ranges longer than a page, a single byte at an odd offset,
// and an empty range, which counts 0 although its address is readable.
TEST_P(MemcheckTest, readableMemoryIsReadableWhole) {
    char onStack[64] = "on the stack";
    static char staticData[10000] = "static";
    // Left uninitialised on purpose of the question: only whether the bytes can be read matters
    // here, not what they hold.
    std::unique_ptr<char[]> heap(new char[100000]);
    EXPECT_EQ(pspReadableBytes(onStack, sizeof onStack), sizeof onStack);
    EXPECT_EQ(pspReadableBytes(staticData, sizeof staticData), sizeof staticData);
    EXPECT_EQ(pspReadableBytes(heap.get(), 100000), 100000u);
    EXPECT_EQ(pspReadableBytes(heap.get() + 3, 1), 1u);
    EXPECT_EQ(pspReadableBytes(staticData, 0), 0u);
}

// The result is the length of the readable run from the start address. Asking 200 bytes from 100
// before the boundary gives 100, and a start inside the unreadable page gives 0.
TEST_P(MemcheckTest, unreadableMemoryEndsTheReadableBytes) {
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    uint8_t* boundary = pages.boundary();
    EXPECT_EQ(pspReadableBytes(boundary, 1), 0u);
    // The last byte of the unreadable page, so that both of its ends are tried.
    EXPECT_EQ(pspReadableBytes(boundary + 4095, 1), 0u);
    EXPECT_EQ(pspReadableBytes(boundary - 100, 200), 100u);
    EXPECT_EQ(pspReadableBytes(boundary - 4096, 4096), 4096u);
    // The size reaches far beyond the unreadable page. Whatever is mapped behind it must not be
    // added to the 4096 bytes in front.
    EXPECT_EQ(pspReadableBytes(boundary - 4096, 300000), 4096u);
    EXPECT_EQ(pspReadableBytes(nullptr, 16), 0u);

    // Below the lowest address Linux lets a program map.
    EXPECT_EQ(pspReadableBytes(reinterpret_cast<const void*>(static_cast<uintptr_t>(0x1000)), 4), 0u);
}

// Start plus size overflows here. With 64-bit addresses, 0xFFFFFFFFFFFFF000 + 0x2000 wraps round
// to 0x1000, so an end computed that way would lie below the start.
TEST_P(MemcheckTest, rangesPastTheTopOfTheAddressSpaceStopThere) {
    // The last page of the address space.
    const void* nearTop = reinterpret_cast<const void*>(~uintptr_t{0xFFF});
    EXPECT_EQ(pspReadableBytes(nearTop, 0x2000), 0u);
    // The largest 32-bit size: with 64-bit addresses the sum wraps to 0xFFFFEFFF, which looks like
    // an ordinary low address.
    EXPECT_EQ(pspReadableBytes(nearTop, 0xFFFFFFFFu), 0u);
}

TEST_P(MemcheckTest, answersStayRightAcrossManyPages) {
    // More pages than one question to the kernel covers, the last one unreadable.
    const size_t pages = 150;
    uint8_t* area = static_cast<uint8_t*>(mmap(nullptr, pages * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    mprotect(area + (pages - 1) * 4096, 4096, PROT_NONE);
    // Starting 10 bytes in, 149 pages (610304 bytes) reach 10 bytes into the unreadable last page,
    // so 610294 are readable. The next call asks for one page more and must get the same answer.
    EXPECT_EQ(pspReadableBytes(area + 10, (pages - 1) * 4096), (pages - 1) * 4096 - 10);
    EXPECT_EQ(pspReadableBytes(area + 10, pages * 4096), (pages - 1) * 4096 - 10);
    munmap(area, pages * 4096);
}

TEST_P(MemcheckTest, copiesAreTheReadableBytes) {
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    uint8_t* boundary = pages.boundary();
    for (int i = 0; i < 300; ++i) {
        // The bytes differ from their neighbours, so a copy taken from a shifted address would not
        // compare equal.
        boundary[-300 + i] = static_cast<uint8_t>(i);
    }
    static const char staticText[] = "static text";
    char stackText[] = "stack text";
    std::unique_ptr<char[]> heap(new char[5000]);
    std::memset(heap.get(), 'h', 5000);

    struct CopyCase {
        const char* label;
        const void* source;
        uint32_t size;
        uint32_t expected;
    };
    const std::vector<CopyCase> cases = {
        {"static data", staticText, sizeof staticText, sizeof staticText},
        {"stack", stackText, sizeof stackText, sizeof stackText},
        {"heap across pages", heap.get(), 5000, 5000},
        {"up to the unreadable page", boundary - 300, 300, 300},
        {"running into the unreadable page", boundary - 100, 300, 100},
        {"in the unreadable page", boundary, 16, 0},
        {"null", nullptr, 16, 0},
        {"nothing asked", staticText, 0, 0},
    };
    for (const CopyCase& copyCase : cases) {
        SCOPED_TRACE(copyCase.label);
        // One byte longer than asked, so that a marker remains to be checked even when the whole
        // range is copied.
        std::vector<uint8_t> copy(copyCase.size + 1, 0xEE);
        ASSERT_EQ(pspCopyReadable(copy.data(), copyCase.source, copyCase.size), copyCase.expected);
        // The source may be null or unreadable when nothing is expected, and memcmp must not be
        // given such an address.
        if (copyCase.expected > 0) {
            EXPECT_EQ(std::memcmp(copy.data(), copyCase.source, copyCase.expected), 0);
        }
        // For 300 bytes asked and 100 readable, this looks at copy[100], the first byte that must
        // stay untouched.
        EXPECT_EQ(copy[copyCase.expected], 0xEE) << "nothing copied past the readable bytes";
    }
}

TEST_P(MemcheckTest, stringCopiesStopAfterTheZeroOrAtTheUnreadable) {
    GuardedPages shortPages;
    GuardedPages endlessPages;
    ASSERT_TRUE(shortPages.valid() && endlessPages.valid());
    // Three bytes hold 'a', 'b' and the zero, so the zero is the last readable byte. A copy that
    // needed to read further to find the end would fail here.
    char* shortText = reinterpret_cast<char*>(shortPages.boundary()) - 3;
    std::memcpy(shortText, "ab", 3);
    // 300 bytes without a zero: from the start the size of 256 ends the copy, and from 200 bytes
    // on only 100 are left before the unreadable page.
    char* endless = reinterpret_cast<char*>(endlessPages.boundary()) - 300;
    std::memset(endless, 'c', 300);
    std::string heapText(40, 'x');
    char stackText[] = "on the stack";

    struct StringCase {
        const char* label;
        const char* source;
        uint32_t size;
        std::string expected;  // with its zero when the copy reached it
    };
    // The count includes the zero when it is reached, hence the explicit lengths: "literal" is 7
    // characters and gives 8. A std::string made from the bare literal would drop the zero. A copy
    // cut short by the size or by unreadable memory gets no zero added.
    const std::vector<StringCase> cases = {
        {"string on the stack", stackText, 256, std::string("on the stack", 13)},
        {"literal", "literal", 256, std::string("literal", 8)},
        {"heap string", heapText.c_str(), 256, heapText + std::string(1, 0)},
        {"cut at the size", heapText.c_str(), 10, std::string(10, 'x')},
        {"zero right before the unreadable page", shortText, 256, std::string("ab", 3)},
        {"no zero within the size", endless, 256, std::string(256, 'c')},
        {"no zero before the unreadable page", endless + 200, 256, std::string(100, 'c')},
        {"unreadable", endless + 300, 256, ""},
    };
    for (const StringCase& stringCase : cases) {
        SCOPED_TRACE(stringCase.label);
        std::vector<char> copy(stringCase.size + 1, '#');
        uint32_t copied = pspCopyReadableString(copy.data(), stringCase.source, stringCase.size);
        // Built from the returned count instead of up to the first zero, so a missing or surplus
        // zero shows as a difference.
        EXPECT_EQ(std::string(copy.data(), copied), stringCase.expected);
    }
}

// Console memory (user memory, video memory and its uncached view), the caller's stack and the
// loaded objects are answered in-process; the host's heap costs one question to the kernel
// per copy with process_vm_readv.
TEST_P(MemcheckTest, placedMemoryIsAnsweredWithoutTheKernel) {
    uint8_t* userMemory = static_cast<uint8_t*>(consoleMemory(4096));
    ASSERT_NE(userMemory, nullptr);
    uint8_t* video = static_cast<uint8_t*>(hostVideoMemory());
    // The same video memory at its address with the uncached bit set, so text written through the
    // cached address can be read here.
    uint8_t* uncachedVideo = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(video) | PSP_UNCACHED_BIT);
    std::strcpy(reinterpret_cast<char*>(userMemory), "in user memory");
    std::strcpy(reinterpret_cast<char*>(video + 100), "in video memory");
    static const char staticText[] = "in static data";
    char stackText[] = "on the stack";
    std::unique_ptr<char[]> heap(new char[64]);
    std::strcpy(heap.get(), "on the heap");

    // A constant of the C library's own, another loaded object than the program.
    const char* libraryText = gnu_get_libc_version();
    const char* placed[] = {reinterpret_cast<char*>(userMemory), reinterpret_cast<char*>(video + 100),
                            reinterpret_cast<char*>(uncachedVideo + 100), staticText, stackText, libraryText};
    char copy[64];
    for (const char* source : placed) {
        pspCopyReadableString(copy, source, sizeof copy);  // the console memory's bounds are learned once
    }
    for (const char* source : placed) {
        SCOPED_TRACE(source);
        // Taken afresh for each source: the string copy, the block copy and the plain count below
        // must all leave the counter where it was.
        unsigned long before = hostMemcheckKernelCalls();
        uint32_t copied = pspCopyReadableString(copy, source, sizeof copy);
        EXPECT_EQ(hostMemcheckKernelCalls(), before);
        EXPECT_EQ(std::string(copy, copied), std::string(source, std::strlen(source) + 1));
        EXPECT_EQ(pspCopyReadable(copy, source, 8), 8u);
        EXPECT_EQ(pspReadableBytes(source, 8), 8u);
        EXPECT_EQ(hostMemcheckKernelCalls(), before);
    }

    pspCopyReadableString(copy, heap.get(), sizeof copy);  // the process id is asked once
    unsigned long before = hostMemcheckKernelCalls();
    // 11 characters and the zero, although 64 bytes were asked.
    EXPECT_EQ(pspCopyReadableString(copy, heap.get(), sizeof copy), 12u);
    EXPECT_STREQ(copy, "on the heap");
    if (hostMemcheckMethod() == HostMemcheckMethod::processVmReadv) {
        EXPECT_EQ(hostMemcheckKernelCalls(), before + 1);
    } else {
        // For the pipe the number of calls is not fixed here, only that the kernel was asked at
        // all.
        EXPECT_GT(hostMemcheckKernelCalls(), before);
    }
}

// A string is compared where it lies only in memory the check places: there it equals text when
// its characters and its zero are text's; memory the check would ask the system about is never
// taken for equal, nor is a null pointer.
TEST_P(MemcheckTest, aKnownStringEqualsTextOnlyWhereTheCheckPlacesIt) {
    static const char staticText[] = "in static data, longer than two words";
    char stackText[] = "on the stack";
    std::unique_ptr<char[]> heap(new char[64]);
    std::strcpy(heap.get(), "on the heap");
    for (const char* text : {staticText, static_cast<const char*>(stackText)}) {
        SCOPED_TRACE(text);
        std::string same(text);
        uint32_t length = static_cast<uint32_t>(same.size());
        unsigned long before = hostMemcheckKernelCalls();
        EXPECT_TRUE(pspKnownStringEquals(text, same.c_str(), length));
        EXPECT_FALSE(pspKnownStringEquals(text, same.c_str(), length - 1)) << "its zero stands further on";
        for (uint32_t at = 0; at < length; ++at) {
            std::string changed = same;
            changed[at] = static_cast<char>(changed[at] ^ 1);
            EXPECT_FALSE(pspKnownStringEquals(text, changed.c_str(), length)) << at;
        }
        EXPECT_EQ(hostMemcheckKernelCalls(), before);
    }
    EXPECT_FALSE(pspKnownStringEquals(heap.get(), "on the heap", 11));
    EXPECT_FALSE(pspKnownStringEquals(nullptr, "", 0));
}

// A batch gives every range what its own copy gives, whatever lies before and behind it: a range
// that runs into unreadable memory in the middle of the batch ends there, and the ranges
// behind it are still copied whole. Ranges on the host's heap, readable to their ends, cost
// one kernel call together with process_vm_readv.
TEST_P(MemcheckTest, aBatchCopiesEachRangeAsItsOwnCopyWould) {
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    char* boundary = reinterpret_cast<char*>(pages.boundary());
    std::memset(boundary - 200, 'g', 200);
    std::unique_ptr<char[]> heap(new char[10000]);
    // Letters only, so the only zeros in the block are the two that the strcpy calls below write.
    for (int i = 0; i < 10000; ++i) {
        heap[i] = static_cast<char>('a' + i % 26);
    }
    std::strcpy(heap.get() + 100, "a path on the heap");
    std::strcpy(heap.get() + 4090, "across a page");
    char stackText[] = "on the stack";
    static const char staticText[] = "in static data";

    struct Range {
        const char* label;
        const void* source;
        uint32_t size;
        bool string;
        uint32_t expected;
    };
    const Range heapString = {"heap string", heap.get() + 100, 256, true, 19};
    const Range acrossAPage = {"heap string across a page", heap.get() + 4090, 256, true, 14};
    // A block copy does not stop at a zero. This range contains the one that ends "across a page",
    // at offset 4090 + 13 - 3900 = 203, and still expects all 384 bytes.
    const Range heapBlock = {"heap block across a page", heap.get() + 3900, 384, false, 384};
    const Range heapWords = {"heap words", heap.get() + 8, 8, false, 8};
    const Range runningIn = {"block running into the unreadable page", boundary - 100, 384, false, 100};
    const Range endless = {"string running into the unreadable page", boundary - 200, 256, true, 200};
    const Range unreadable = {"unreadable string", boundary, 256, true, 0};
    const Range stack = {"stack string", stackText, 256, true, 13};
    const Range constant = {"static block", staticText, 8, false, 8};
    const Range null = {"null", nullptr, 16, false, 0};
    const Range nothing = {"nothing asked", heap.get(), 0, false, 0};

    struct BatchCase {
        const char* label;
        std::vector<Range> ranges;
        unsigned long kernelCalls;  // with process_vm_readv
    };
    // One call serves the heap ranges up to and including the first that runs into unreadable
    // memory; ranges behind that need another. So {heapWords, runningIn}, {acrossAPage, endless}
    // and {heapString} make 3, while an unreadable range at the end adds none. Placed ranges cost
    // nothing.
    const std::vector<BatchCase> cases = {
        {"all on the heap", {heapString, acrossAPage, heapBlock, heapWords}, 1},
        {"placed and heap mixed", {stack, heapString, constant, heapWords, null, nothing}, 1},
        {"all placed", {stack, constant, nothing}, 0},
        {"unreadable in the middle", {heapString, unreadable, heapBlock, heapWords}, 2},
        {"two running into unreadable memory", {heapWords, runningIn, acrossAPage, endless, heapString}, 3},
        {"unreadable last", {heapString, heapBlock, runningIn}, 1},
    };
    char warm[8];
    pspCopyReadable(warm, heap.get(), sizeof warm);  // the process id is asked once
    for (const BatchCase& batchCase : cases) {
        SCOPED_TRACE(batchCase.label);
        std::vector<std::vector<char>> copies;
        std::vector<PspReadableCopy> batch;
        for (const Range& range : batchCase.ranges) {
            copies.emplace_back(range.size + 1, '#');
        }
        for (size_t index = 0; index < batchCase.ranges.size(); ++index) {
            const Range& range = batchCase.ranges[index];
            // The last value is larger than any expected count, so a range the batch left
            // unanswered is noticed even where 0 is expected.
            batch.push_back({copies[index].data(), range.source, range.size, range.string ? 1u : 0u, 0xEEEE});
        }
        unsigned long before = hostMemcheckKernelCalls();
        pspCopyReadableBatch(batch.data(), static_cast<uint32_t>(batch.size()));
        unsigned long calls = hostMemcheckKernelCalls() - before;
        if (hostMemcheckMethod() == HostMemcheckMethod::processVmReadv) {
            EXPECT_EQ(calls, batchCase.kernelCalls);
        }
        for (size_t index = 0; index < batch.size(); ++index) {
            const Range& range = batchCase.ranges[index];
            SCOPED_TRACE(range.label);
            ASSERT_EQ(batch[index].copied, range.expected);
            // The same range copied by itself, as the reference for the batch's result.
            std::vector<char> alone(range.size + 1, '#');
            uint32_t aloneCount = range.string ? pspCopyReadableString(alone.data(), range.source, range.size)
                                               : pspCopyReadable(alone.data(), range.source, range.size);
            EXPECT_EQ(aloneCount, range.expected);
            if (range.expected > 0) {
                EXPECT_EQ(std::memcmp(copies[index].data(), range.source, range.expected), 0);
            }
            // Only block copies are held to leaving the next byte alone; for strings the test says
            // nothing about the bytes behind the count.
            if (!range.string) {
                EXPECT_EQ(copies[index][range.expected], '#') << "nothing copied past the readable bytes";
            }
        }
    }
}

// A loaded object's static data is answered in-process while it is loaded; once the object
// is unloaded, its former addresses go to the kernel again and cannot fault the check.
TEST_P(MemcheckTest, anUnloadedObjectsMemoryIsNoLongerTakenForReadable) {
    void* handle = dlopen(TRACE_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const void* moduleInfo = dlsym(handle, "module_info");
    ASSERT_NE(moduleInfo, nullptr);
    char copy[16];
    // This copy is not counted: only the repeat has to manage without the kernel.
    ASSERT_EQ(pspCopyReadable(copy, moduleInfo, sizeof copy), sizeof copy);
    unsigned long before = hostMemcheckKernelCalls();
    EXPECT_EQ(pspCopyReadable(copy, moduleInfo, sizeof copy), sizeof copy);
    EXPECT_EQ(hostMemcheckKernelCalls(), before);

    // Kept aside because the copy after dlclose reuses the buffer, and the object's own bytes may
    // be gone by then.
    char loaded[sizeof copy];
    std::memcpy(loaded, copy, sizeof copy);
    // From here on moduleInfo may dangle. It is only handed to the check, and must not be read
    // directly.
    dlclose(handle);
    // Unmapped by now unless something else keeps the object loaded: then the same bytes come
    // back, otherwise none; in no case a fault.
    uint32_t copied = pspCopyReadable(copy, moduleInfo, sizeof copy);
    EXPECT_TRUE(copied == 0 || (copied == sizeof copy && std::memcmp(copy, loaded, sizeof copy) == 0)) << copied;
}

// The loadable segment of a loaded object that holds address: its end and the start of the
// object's next loadable segment (0 when it has none).
struct SegmentBounds {
    uintptr_t end = 0;
    uintptr_t nextStart = 0;
};

SegmentBounds segmentBoundsOf(const void* address) {
    struct Search {
        uintptr_t address;
        SegmentBounds bounds;
    } search{reinterpret_cast<uintptr_t>(address), {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            Search& found = *static_cast<Search*>(data);
            uintptr_t holder = 0;
            for (int index = 0; index < info->dlpi_phnum; ++index) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[index];
                uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type != PT_LOAD) {
                    continue;
                }
                if (holder != 0 && start >= holder && (found.bounds.nextStart == 0 || start < found.bounds.nextStart)) {
                    found.bounds.nextStart = start;
                }
                if (start <= found.address && found.address < start + segment.p_memsz) {
                    holder = start + segment.p_memsz;
                    found.bounds.end = holder;
                }
            }
            return holder != 0 ? 1 : 0;
        },
        &search);
    return search.bounds;
}

// A loaded object's segment is answered in-process up to its own end and no further: behind it
// the kernel copies to the end of its last page, and the gap the loader left without access
// there ends the copy. The same holds whichever segment of the object the check answered for
// before, and the second time it answers for this one.
TEST_P(MemcheckTest, aLoadedSegmentIsReadUpToItsEndAndTheGapBehindItIsNot) {
    void* handle = dlopen(SEGMENT_GAP_OBJECT_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const char* constants = static_cast<const char*>(dlsym(handle, "segmentGapConstants"));
    const char* data = static_cast<const char*>(dlsym(handle, "segmentGapData"));
    ASSERT_NE(constants, nullptr);
    ASSERT_NE(data, nullptr);
    SegmentBounds bounds = segmentBoundsOf(constants);
    const uintptr_t pageBytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t pageEnd = (bounds.end + pageBytes - 1) & ~(pageBytes - 1);
    if (bounds.end == 0 || bounds.nextStart < pageEnd + pageBytes) {
        dlclose(handle);
        GTEST_SKIP() << "the loader left no gap behind the object's constants";
    }
    // From 8 bytes before the segment's end to 64 bytes into the gap.
    const char* nearEnd = reinterpret_cast<const char*>(bounds.end - 8);
    const uint32_t readable = static_cast<uint32_t>(pageEnd - (bounds.end - 8));
    const uint32_t size = readable + 64;
    std::vector<char> copy(size + 1);
    for (const char* before : {constants, data}) {
        SCOPED_TRACE(before == constants ? "after the constants" : "after the data");
        ASSERT_EQ(pspCopyReadableString(copy.data(), before, size), std::strlen(before) + 1);
        for (int time = 0; time < 2; ++time) {
            std::fill(copy.begin(), copy.end(), '#');
            ASSERT_EQ(pspCopyReadable(copy.data(), nearEnd, size), readable);
            EXPECT_EQ(std::memcmp(copy.data(), nearEnd, readable), 0);
            EXPECT_EQ(copy[readable], '#') << "nothing copied past the readable bytes";
            EXPECT_EQ(pspReadableBytes(nearEnd, size), readable);
        }
    }
    dlclose(handle);
}

TEST_P(MemcheckTest, userMemoryEndsWhereTheHostMappedIt) {
    uint8_t* userMemory = static_cast<uint8_t*>(consoleMemory(256));
    ASSERT_NE(userMemory, nullptr);
    // Free memory plus the 256 bytes just taken gives the partition's full size. This holds only
    // while that block is the sole allocation and takes exactly 256 bytes.
    uint32_t partitionBytes = sceKernelTotalFreeMemSize() + 256;
    uint8_t* end = reinterpret_cast<uint8_t*>(uintptr_t{PSP_USER_MEMORY_BASE} + partitionBytes);
    char copy[64];
    EXPECT_EQ(pspCopyReadable(copy, end - 16, 64), 16u);
    EXPECT_EQ(pspCopyReadable(copy, end, 64), 0u);
    EXPECT_EQ(pspReadableBytes(end - 16, 64), 16u);
}

// Another thread takes the memory away and gives it back while copies run: a copy gets the
// bytes or stops short, and never faults.
TEST_P(MemcheckTest, memoryUnmappedMeanwhileCannotFaultACopy) {
    const size_t bytes = 2 * 4096;
    char* area = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::memset(area, 'm', bytes);
    // "crossing" fills the last 8 bytes of the first page; " a page" and its zero take the first 8
    // of the second. A whole copy is therefore 16 bytes and needs both pages.
    char* text = area + 4096 - 8;
    std::strcpy(text, "crossing a page");
    int whole = 0;
    {
        // Lives in its own block so that it is gone before the area is unmapped for good below.
        FlickeringMemory flickering(area, bytes);
        for (int i = 0; i < 20000; ++i) {
            char copy[64];
            uint32_t copied = pspCopyReadableString(copy, text, sizeof copy);
            // Must stop the test at once: a larger count could make the next line read past the
            // end of copy.
            ASSERT_LE(copied, 16u);
            // Any shorter count is accepted, but the bytes that were copied must be the beginning
            // of the text.
            EXPECT_EQ(std::string(copy, copied), std::string("crossing a page", 16).substr(0, copied));
            whole += copied == 16 ? 1 : 0;
        }
    }
    munmap(area, bytes);
    // Mostly the memory was there: the copies were really made, not all refused.
    EXPECT_GT(whole, 0);
}

TEST_P(MemcheckTest, aForkedChildAsksAboutItsOwnMemory) {
    // Asked once in the parent, then in a child where the memory is gone.
    uint8_t* area = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Makes the parent use the check before the fork, so the child inherits whatever it remembers.
    // A child still asking with the parent's process id would be told about the parent's memory,
    // where the area is still mapped, and get 16.
    ASSERT_EQ(pspReadableBytes(area, 16), 16u);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        munmap(area, 4096);
        // The answer travels as the exit status, since a failed expectation in the child would not
        // reach the parent. _exit also keeps the child from running the test program's exit
        // handlers.
        _exit(pspReadableBytes(area, 16) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, for example by a fault in the check, fails the first condition.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    munmap(area, 4096);
}

// The function supplies the last part of each test's name. Any method other than processVmReadv is
// named pipeWrite, so a further one needs a name of its own: GoogleTest requires them to be
// unique.
INSTANTIATE_TEST_SUITE_P(BothMethods, MemcheckTest,
                         ::testing::Values(HostMemcheckMethod::processVmReadv, HostMemcheckMethod::pipeWrite),
                         [](const ::testing::TestParamInfo<HostMemcheckMethod>& info) {
                             return info.param == HostMemcheckMethod::processVmReadv ? "processVmReadv" : "pipeWrite";
                         });

}  // namespace
