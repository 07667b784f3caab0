// Fuzzes the pending-event dump: any event area contents (times, register words, data),
// descriptors with any register masks, data sizes and names of any length, and an
// eventWrite anywhere in the area, entries cut short by it included. Pointers stay inside
// the fuzzer's memory: descriptors point into a table, names into a zero-terminated blob.
// The event area is a heap block that ends exactly at eventWrite, so that the address
// sanitizer reports any read past it.
//
// The dump runs the three ways it is reached: inside a direct write (writeDepth taken),
// from a flush with no write under way (its event lines then take the direct path and
// re-enter the dump), and from a direct write of a line of text.
//
// Checked: the area is empty after every flush and the log holds only whole lines of text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/trace_core/pending_events.h"
#include "trace/event_dump.h"
#include "trace/log_writer.h"
#include "trace/module_reset.h"
#include "trace/trace_records.h"

namespace {

const int maximumDescriptors = 8;
const int maximumEvents = 24;
const uint32_t maximumDataBytes = 2048;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpHostWithCard();
    takeCardLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    resetTraceModule();

    std::string names = input.ConsumeRandomLengthString(600);
    // Each name starts anywhere in the blob and ends at the next zero, the blob's own at the latest.
    auto chooseName = [&]() { return names.c_str() + input.ConsumeIntegralInRange<size_t>(0, names.size()); };

    int descriptorCount = input.ConsumeIntegralInRange<int>(1, maximumDescriptors);
    std::vector<EventDescriptor> descriptors(static_cast<size_t>(descriptorCount));
    for (EventDescriptor& descriptor : descriptors) {
        descriptor.libraryName = chooseName();
        descriptor.functionName = chooseName();
        descriptor.registerMask = input.ConsumeIntegral<uint32_t>();
        descriptor.dataSize = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 40)
                                                  : input.ConsumeIntegral<uint32_t>();
    }

    // Entries back to back; an entry whose data the input cannot supply in full is the last.
    std::vector<uint8_t> area;
    int eventCount = input.ConsumeIntegralInRange<int>(0, maximumEvents);
    for (int event = 0; event < eventCount && input.remaining_bytes() > 0; ++event) {
        const EventDescriptor& descriptor = descriptors[input.ConsumeIntegralInRange<size_t>(0, descriptors.size() - 1)];
        appendEventHead(area, &descriptor, input.ConsumeIntegral<uint32_t>());
        for (int bit = 0; bit < 32; ++bit) {
            if (descriptor.registerMask >> bit & 1) {
                appendEventRegister(area, input.ConsumeIntegral<uint32_t>());
            }
        }
        uint32_t dataBytes = descriptor.dataSize > maximumDataBytes ? maximumDataBytes + 1 : descriptor.dataSize;
        std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(dataBytes > maximumDataBytes ? maximumDataBytes
                                                                                             : dataBytes);
        area.insert(area.end(), bytes.begin(), bytes.end());
        if (bytes.size() < dataBytes) {
            break;
        }
        padEventToWord(area);
    }
    // eventWrite at the end of the entries or anywhere before it, aligned or not.
    size_t written = input.ConsumeBool() ? area.size() : input.ConsumeIntegralInRange<size_t>(0, area.size());

    TraceState state{};
    state.logFd = -1;
    state.bufferSize = input.ConsumeIntegralInRange<int32_t>(4, 16384);
    state.bufferFirst = input.ConsumeBool();
    state.startTime = input.ConsumeIntegral<uint32_t>();
    int way = input.ConsumeIntegralInRange<int>(0, 2);

    // The block ends at eventWrite; an empty area still gets a block of its own.
    uint8_t* block = static_cast<uint8_t*>(std::malloc(written > 0 ? written : 1));
    if (written > 0) {
        std::memcpy(block, area.data(), written);
    }
    state.eventStart = block;
    state.eventWrite = block + written;
    state.eventLimit = block + written;
    state.eventAreaSize = static_cast<uint32_t>(written);
    currentState = &state;

    if (way == 0) {
        state.writeDepth = 1;
        dumpPendingEvents();
        state.writeDepth = 0;
        openLog();
        flushLog();
    } else if (way == 1) {
        flushLog();
    } else {
        logString("a line of text\n");
    }
    // A line that waits in the buffer (bufferFirst with room) flushes nothing.
    bool flushed = way != 2 || state.bufferFirst == 0;
    fuzzCheck(!flushed || state.eventWrite == state.eventStart, "the event area was not emptied");

    std::free(block);
    if (state.logFd >= 0) {
        closeLog();
    }
    checkLogText(takeCardLog());
    resetHostForInput();
    return 0;
}
