// Fuzzes one hooked call through traceSyscall: any TracedCall fields (identifier, argument
// count, type codes, flags, name), any log settings of the TraceState, and argument words
// that are raw numbers, null, or pointers anywhere into a fuzzer-filled memory region that
// ends right at an unreadable (PROT_NONE) page, so that strings without their zero and
// blocks of any size run into it. Words inside the region are patched the same way, for
// the decoder block's sub-buffers: 32-bit words, as in console data, so the region lies
// below 4 GiB as console memory does. The plug-in is linked with a readability check that
// knows only the region (below); the host's own check has its tests in tests/trace_calls.
//
// Checked: the hooked function gets the eight words unchanged, its 64-bit result comes back
// unchanged, and the log holds only whole lines of text; the sanitizers watch the rest.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/pspiofilemgr.h"
#include "platform/pspmemcheck.h"
#include "trace/log_writer.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

namespace {

const size_t regionBytes = 16384;

// The fuzzer's memory: regionBytes of data, then one page nobody may read.
struct Memory {
    uint8_t* region = nullptr;
    uint8_t* unreadable = nullptr;
};

const Memory& memory() {
    static const Memory mapped = [] {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t regionPages = (regionBytes + page - 1) / page * page;
        // The first free place above console memory and below 4 GiB.
        void* base = MAP_FAILED;
        for (uintptr_t hint = 0x50000000; base == MAP_FAILED && hint < 0xF0000000u; hint += 0x100000) {
            base = mmap(reinterpret_cast<void*>(hint), regionPages + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (base != MAP_FAILED && base != reinterpret_cast<void*>(hint)) {
                munmap(base, regionPages + page);
                base = MAP_FAILED;
            }
        }
        fuzzCheck(base != MAP_FAILED, "mapping the region below 4 GiB");
        Memory result;
        result.unreadable = static_cast<uint8_t*>(base) + regionPages;
        result.region = result.unreadable - regionBytes;
        fuzzCheck(mprotect(result.unreadable, page, PROT_NONE) == 0, "protecting the page");
        return result;
    }();
    return mapped;
}

TraceWord addressOf(const void* pointer) {
    return reinterpret_cast<TraceWord>(pointer);
}

// An argument word: a raw number (any word), null, a pointer into the region (any
// alignment), one just before the unreadable page, or one into it.
TraceWord chooseWord(FuzzedDataProvider& input) {
    const Memory& mem = memory();
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return input.ConsumeIntegral<TraceWord>();
        case 1:
            return 0;
        case 2:
            return addressOf(mem.region + input.ConsumeIntegralInRange<size_t>(0, regionBytes - 1));
        case 3:
            return addressOf(mem.unreadable - input.ConsumeIntegralInRange<size_t>(1, 64));
        default:
            return addressOf(mem.unreadable + input.ConsumeIntegralInRange<size_t>(0, 4095));
    }
}

// What the hooked function saw and what it answers.
struct TargetCall {
    TraceWord words[8];
    uint64_t result;
    int calls;
};
TargetCall targetCall;

uint64_t hookedFunction(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1, TraceWord t2,
                        TraceWord t3) {
    TraceWord seen[8] = {a0, a1, a2, a3, t0, t1, t2, t3};
    std::memcpy(targetCall.words, seen, sizeof seen);
    ++targetCall.calls;
    return targetCall.result;
}

const uint32_t interestingNids[] = {0x42EC03AC, 0x810C4BC3, 0x747A373E, 0x109F50BC, 0x7C8EFE7D, 0x6A638D83};

}  // namespace

// The readability check the plug-in is linked with here, in place of the host's: only the
// region is readable, up to the unreadable page. So the plug-in may follow any word the
// fuzzer makes up, and reads nothing of this process but the region: the rest of the
// address space holds the sanitizer's heap and shadow, which the kernel would call
// readable but whose redzones instrumented code reports.
uint32_t pspReadableBytes(const void* address, uint32_t size) {
    uintptr_t start = reinterpret_cast<uintptr_t>(address);
    uintptr_t regionStart = reinterpret_cast<uintptr_t>(memory().region);
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(memory().unreadable);
    if (start < regionStart || start >= regionEnd) {
        return 0;
    }
    return regionEnd - start < size ? static_cast<uint32_t>(regionEnd - start) : size;
}

uint32_t pspCopyReadable(void* destination, const void* source, uint32_t size) {
    uint32_t readable = pspReadableBytes(source, size);
    if (readable > 0) {
        std::memcpy(destination, source, readable);
    }
    return readable;
}

uint32_t pspCopyReadableString(char* destination, const void* source, uint32_t size) {
    uint32_t readable = pspReadableBytes(source, size);
    if (readable == 0) {
        return 0;
    }
    const char* text = static_cast<const char*>(source);
    const void* zero = std::memchr(text, 0, readable);
    uint32_t length = zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - text) + 1 : readable;
    std::memcpy(destination, source, length);
    return length;
}

void pspCopyReadableBatch(PspReadableCopy* copies, uint32_t count) {
    for (uint32_t index = 0; index < count; ++index) {
        PspReadableCopy& copy = copies[index];
        char* destination = static_cast<char*>(copy.destination);
        copy.copied = copy.string != 0 ? pspCopyReadableString(destination, copy.source, copy.size)
                                       : pspCopyReadable(destination, copy.source, copy.size);
    }
}

// Every range is answered here without asking anyone.
uint32_t pspCopyReadableKnown(void* destination, const void* source, uint32_t size, uint32_t string) {
    PspReadableCopy copy = {destination, source, size, string, 0};
    pspCopyReadableBatch(&copy, 1);
    return copy.copied;
}

// The string there when the region holds its length characters and the zero behind them.
bool pspKnownStringEquals(const void* source, const char* text, uint32_t length) {
    if (length == UINT32_MAX || pspReadableBytes(source, length + 1) != length + 1) {
        return false;
    }
    const char* bytes = static_cast<const char*>(source);
    return std::memcmp(bytes, text, length) == 0 && bytes[length] == 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpHostWithCard();
    takeCardLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    resetTraceModule();

    TraceState state{};
    state.logFd = -1;
    state.bufferSize = input.ConsumeIntegralInRange<int32_t>(4, 8192);
    state.bufferFirst = input.ConsumeBool();
    state.startTime = input.ConsumeIntegral<uint32_t>();
    bool keepOpen = input.ConsumeBool();
    if (keepOpen) {
        state.keepLogOpen = 1;
        // An open log or, as when the installer's open failed, none at all.
        state.logFd = input.ConsumeBool() ? sceIoOpen(TRACE_LOG_FILE_NAME, traceLogOpenFlags, traceLogOpenMode) : -1;
    }

    std::string name = input.ConsumeRandomLengthString(300);
    TracedCall record{};
    record.target = hookedFunction;
    record.nid = input.ConsumeBool() ? input.PickValueInArray(interestingNids) : input.ConsumeIntegral<uint32_t>();
    record.argCount = input.ConsumeBool() ? input.ConsumeIntegralInRange<int32_t>(0, 8) : input.ConsumeIntegral<int32_t>();
    record.argTypes = input.ConsumeIntegral<uint32_t>();
    record.flags = input.ConsumeIntegral<uint32_t>();
    record.name = name.c_str();
    record.state = &state;

    TraceWord words[8];
    for (TraceWord& word : words) {
        word = chooseWord(input);
    }
    // The log's own descriptor as the first word, so that its calls are left out.
    if (input.ConsumeBool()) {
        words[0] = static_cast<uint32_t>(state.logFd);
    }
    targetCall = TargetCall{};
    targetCall.result = input.ConsumeIntegral<uint64_t>();

    struct Patch {
        size_t offset;
        uint32_t value;
    };
    Patch patches[16];
    int patchCount = input.ConsumeIntegralInRange<int>(0, 16);
    for (int i = 0; i < patchCount; ++i) {
        patches[i].offset = input.ConsumeIntegralInRange<size_t>(0, regionBytes - 4);
        // A word of console data: the low 32 bits, which hold the region's addresses whole.
        patches[i].value = lowWord(chooseWord(input));
    }

    // The rest of the input lies at the region's end, against the unreadable page; the
    // bytes before it are zero.
    const Memory& mem = memory();
    std::vector<uint8_t> content = input.ConsumeRemainingBytes<uint8_t>();
    size_t contentBytes = content.size() < regionBytes ? content.size() : regionBytes;
    std::memset(mem.region, 0, regionBytes - contentBytes);
    if (contentBytes > 0) {
        std::memcpy(mem.unreadable - contentBytes, content.data(), contentBytes);
    }
    for (int i = 0; i < patchCount; ++i) {
        std::memcpy(mem.region + patches[i].offset, &patches[i].value, 4);
    }

    uint64_t result = traceSyscall(words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7],
                                   &record, 0, 0, 0);

    fuzzCheck(result == targetCall.result, "the hooked call's result changed");
    fuzzCheck(targetCall.calls == 1, "the hooked function was not called exactly once");
    fuzzCheck(std::memcmp(targetCall.words, words, sizeof words) == 0, "the hooked call's arguments changed");

    if (state.logFd >= 0) {
        sceIoClose(state.logFd);
    }
    checkLogText(takeCardLog());
    resetHostForInput();
    return 0;
}
