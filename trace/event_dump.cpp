// The pending-event dump: the installer's event entries written out as event lines, each
// followed by the hex dump of its data.
#include "trace/event_dump.h"

#include "trace/hex_dump.h"
#include "trace/log_writer.h"
#include "trace/text.h"

static const int32_t eventLineBytes = 200;
static const int32_t dumpLineBytes = 104;
// "$", two characters of the name, "=", "0x" and eight digits.
static const int32_t registerTextBytes = 14;

// Non-zero while a dump walks the event area; a dump entered meanwhile (through a direct
// write of its own lines) returns at once instead of walking the area a second time.
static int32_t dumpUnderWay;

void resetEventDump() {
    dumpUnderWay = 0;
}

void hexDump(const void* address, int32_t count) {
    char line[dumpLineBytes];
    char* limit = line + dumpLineBytes - 1;
    const uint8_t* bytes = static_cast<const uint8_t*>(address);
    if (bytes == 0) {
        count = 0;
    }
    // An event's data stands two blanks off its characters.
    writeLine(line, appendHexDump(line, line, limit, bytes, count, 0, "  >"));
}

// Writes the event at entry and gives the position of the next one. Nothing at or past end
// (eventWrite) is read: register words and data that an entry claims beyond it are left out.
static const uint8_t* dumpEvent(const TraceSettings* settings, const uint8_t* entry, const uint8_t* end) {
    const PendingEvent* event = reinterpret_cast<const PendingEvent*>(entry);
    const EventDescriptor* descriptor = event->descriptor;
    char line[eventLineBytes];
    char* limit = line + eventLineBytes - 1;
    char* position = line;
    if (settings->logTimestamps != 0) {
        position = appendTimestamp(position, limit, event->time);
        position = appendCharacter(position, limit, ' ');
    }
    position = appendString(position, limit, descriptor->libraryName);
    position = appendCharacter(position, limit, '.');
    position = appendString(position, limit, descriptor->functionName);
    position = appendString(position, limit, ": ");
    // A register goes on the line only whole ("$a0=0x00000004", behind ", " from the second
    // on); the line ends before the first one that does not fit. Every register word is read
    // past all the same.
    const uint32_t* registerWord = event->registers;
    bool lineFull = false;
    for (int32_t index = 0; index < 32; index++) {
        if ((descriptor->registerMask >> index & 1) == 0) {
            continue;
        }
        if (end - reinterpret_cast<const uint8_t*>(registerWord) < 4) {
            break;
        }
        bool first = registerWord == event->registers;
        uint32_t value = *registerWord++;
        lineFull = lineFull || limit - position < (first ? 0 : 2) + registerTextBytes;
        if (lineFull) {
            continue;
        }
        if (!first) {
            position = appendString(position, limit, ", ");
        }
        position = appendCharacter(position, limit, '$');
        position = appendCharacter(position, limit, settings->registerNames[2 * index]);
        position = appendCharacter(position, limit, settings->registerNames[2 * index + 1]);
        position = appendCharacter(position, limit, '=');
        position = append0xHex(position, limit, value, 8);
    }
    writeLine(line, position);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(registerWord);
    uint32_t dataSize = descriptor->dataSize;
    if (dataSize != 0) {
        // The dump shows the data rounded up to 4 bytes, as far as the area holds it.
        uint64_t paddedSize = (uint64_t{dataSize} + 3) & ~uint64_t{3};
        uint64_t room = static_cast<uint64_t>(end - data);
        hexDump(data, static_cast<int32_t>(paddedSize < room ? paddedSize : room));
    }
    // The next entry lies behind this one, rounded up to a whole number of words.
    uint64_t step = pendingEventBytes(static_cast<uint32_t>(__builtin_popcount(descriptor->registerMask)), dataSize);
    uint64_t left = static_cast<uint64_t>(end - entry);
    return step < left ? entry + step : end;
}

void dumpPendingEventsWith(const TraceSettings* settings) {
    TraceState* state = loadCurrentState();
    if (state == 0) {
        return;
    }
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&dumpUnderWay, &idle, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        return;
    }
    const uint8_t* position = state->eventStart;
    for (;;) {
        // eventWrite is read afresh before every entry, so entries the installer completes
        // during the dump are written by it too.
        uint8_t* end = __atomic_load_n(&state->eventWrite, __ATOMIC_ACQUIRE);
        if (position < end) {
            // An entry whose head does not fit before eventWrite, or without a descriptor, has
            // no known length: the walk ends there.
            const EventDescriptor* descriptor =
                end - position >= static_cast<ptrdiff_t>(offsetof(PendingEvent, registers))
                    ? reinterpret_cast<const PendingEvent*>(position)->descriptor
                    : 0;
            if (descriptor == 0) {
                position = end;
            } else {
                position = dumpEvent(settings, position, end);
            }
            continue;
        }
        // The reset only succeeds if nothing was appended since eventWrite was last read.
        if (__atomic_compare_exchange_n(&state->eventWrite, &end, state->eventStart, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            break;
        }
    }
    __atomic_store_n(&dumpUnderWay, 0, __ATOMIC_RELEASE);
}

void dumpPendingEvents() {
    dumpPendingEventsWith(&traceSettings);
}
