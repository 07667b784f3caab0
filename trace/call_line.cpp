// Call lines and their argument decoders. The arguments are the traced program's words:
// what a pointer among them points to is never read in place but copied through the
// readability check, and the line is built from the copy, so memory that cannot be read (or
// is taken away meanwhile) cannot fault the traced program. The pointer arguments of a line
// that the check has to ask the system about are copied together, one question per line.
// Every line is cut at its buffer's last byte, which writeLine turns into its newline.
#include "trace/call_line.h"

#include "platform/pspmemcheck.h"
#include "platform/pspsysmem.h"
#include "platform/pspthreadman.h"
#include "trace/bytes.h"
#include "trace/hex_dump.h"
#include "trace/log_writer.h"
#include "trace/text.h"
#include "trace/thread_names.h"

namespace {

// Calls whose first argument is the log's descriptor, and calls whose first argument is a
// path, when they concern the log file itself.
const uint32_t nidIoWrite = 0x42EC03AC;
const uint32_t nidIoClose = 0x810C4BC3;
const uint32_t nidLogDescriptorCall = 0x747A373E;
const uint32_t nidIoOpen = 0x109F50BC;
const uint32_t nidLogPathCall = 0x7C8EFE7D;

// The module keeps eight argument words of a call.
const int32_t maximumArguments = 8;

const uint32_t decoderBlockBytes = 96;
const uint32_t yuvBlockBytes = 44;

const uint8_t* bytesAt(TraceWord address) {
    return reinterpret_cast<const uint8_t*>(address);
}

// A little-endian 32-bit word of the traced program's data, from a copy of it: its pointers
// need not be aligned. Pointers inside console data structures are such words.
uint32_t wordIn(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Bytes of a block that are copied at once: the largest fixed block, so that every fixed
// code and every part of the decoder block is one copy; a larger block is copied a piece of
// this size at a time as its dump lines are written.
const uint32_t blockPieceBytes = 384;
static_assert(blockPieceBytes % 16 == 0, "a dump line's group never spans two pieces");

// The copy of what a pointer argument points to is a range of the readability check's batch:
// copied bytes at its destination, as many as the argument's line can show.
uint8_t* copiedBytes(const PspReadableCopy& copy) {
    return static_cast<uint8_t*>(copy.destination);
}

// Where a line shows a string argument's text, and how many of its characters.
struct ShownText {
    const char* at;
    int32_t length;
};

// A string argument's copy: as many bytes as a call line can show.
struct CopiedString {
    uint32_t bytes;  // bytes copied, the string's zero included when it was reached
    const char* text;

    explicit CopiedString(const PspReadableCopy& copy)
        : bytes(copy.copied), text(static_cast<const char*>(copy.destination)) {}
    // True when the copy holds the string's zero.
    bool terminated() const { return bytes > 0 && text[bytes - 1] == 0; }
    // The characters copied, the zero not counted.
    int32_t length() const { return static_cast<int32_t>(terminated() ? bytes - 1 : bytes); }
};

// Bytes the copies of one line's pointer arguments share: the path's (a string) and the largest
// block, which is all most lines copy (strings, words, one block). The area lies on the traced
// thread's stack, which on the console is small: a line with more copies makes them in turns.
const uint32_t lineCopyBytes = TRACE_CALL_LINE_BYTES + blockPieceBytes;

// The copy of an argument that has none: nothing copied.
const PspReadableCopy noCopy = {nullptr, nullptr, 0, 0, 0};

// The copies of a line's pointer arguments, in one area. Each argument is copied when the line
// reaches it, alone while the readability check knows its memory; the first one the check has
// to ask the system about is copied together with the arguments behind it that fit the area,
// with one call of the check. An argument that did not fit is copied when the line reaches it,
// into the area afresh: the copies there have been shown by then. The log-file check's copy of
// a path comes first and serves the path shown.
struct LineCopies {
    const TraceWord* arguments;
    uint32_t argumentTypes;
    int32_t argumentCount;
    int32_t copiedUpTo;  // the arguments before it have their copies
    const PspReadableCopy* copyOf[maximumArguments];  // each argument's copy
    PspReadableCopy ranges[maximumArguments + 1];  // the arguments' and the path's
    uint32_t rangeCount;
    uint32_t used;  // bytes of the area taken
    bool askedSystem;  // a copy of the line asked the system
    ShownText shown;  // the text of the string argument the line shows; at is null while none
    uint8_t area[lineCopyBytes];
};

constexpr int32_t fixedBlockBytes(uint32_t code) {
    switch (code) {
        case argBlock264: return 264;
        case argBlock60: return 60;
        case argBlock16: return 16;
        case argBlock24: return 24;
        default: return 384;
    }
}

// The bytes an argument shows of what it points to, by its type code, all from one copy; 0
// when it shows none. A block longer than a piece shows its first piece from the copy; a block
// sized by the next argument takes its count from there.
const uint16_t bytesShownByCode[16] = {
    0, 0, TRACE_CALL_LINE_BYTES, 4, 8, blockPieceBytes, fixedBlockBytes(argBlock264), fixedBlockBytes(argBlock60),
    fixedBlockBytes(argBlock16), fixedBlockBytes(argBlock24), fixedBlockBytes(argBlock384), 8, 0, 0, 0, 0,
};
static_assert(argString == 2 && argBlock264 == 6 && argSocketAddress == 11, "the table's order");

uint32_t bytesShown(uint32_t code, bool hasNext, uint32_t next) {
    if (code != argBlockSizedByNext) {
        return bytesShownByCode[code];
    }
    int32_t count = hasNext ? static_cast<int32_t>(next) : 0;
    if (count <= 0) {
        return 0;
    }
    return static_cast<uint32_t>(count) < blockPieceBytes ? static_cast<uint32_t>(count) : blockPieceBytes;
}

// Adds the copy of bytes at address to the line's ranges. Null when the area has no room left
// for it.
PspReadableCopy* addRange(LineCopies& line, TraceWord address, uint32_t bytes, bool string) {
    if (bytes > lineCopyBytes - line.used) {
        return nullptr;
    }
    PspReadableCopy* range = &line.ranges[line.rangeCount++];
    *range = {line.area + line.used, bytesAt(address), bytes, string ? 1u : 0u, 0};
    line.used += bytes;
    return range;
}

// The same where a string copy of the batch from first on at the same address serves a string
// again. Ranges before first were copied alone and keep no source.
PspReadableCopy* addOrShareRange(LineCopies& line, const PspReadableCopy* first, TraceWord address, uint32_t bytes,
                                 bool string) {
    for (uint32_t index = static_cast<uint32_t>(first - line.ranges); string && index < line.rangeCount; ++index) {
        if (line.ranges[index].string != 0 && line.ranges[index].source == bytesAt(address)) {
            return &line.ranges[index];
        }
    }
    return addRange(line, address, bytes, string);
}

// Copies range, which the check cannot answer for alone, together with the arguments from
// gatherFrom on that fit the area: one call of the check, which asks the system once for all.
// The arguments before the one that does not fit have their copies then.
__attribute__((noinline)) void copyWithArgumentsBehind(LineCopies& line, PspReadableCopy* range, int32_t gatherFrom) {
    int32_t index = gatherFrom;
    for (; index < line.argumentCount; ++index) {
        uint32_t code = (line.argumentTypes >> (4 * index)) & 0xF;
        bool hasNext = index + 1 < line.argumentCount;
        uint32_t bytes = bytesShown(code, hasNext, hasNext ? lowWord(line.arguments[index + 1]) : 0);
        const PspReadableCopy* copy = &noCopy;
        if (bytes != 0 && line.arguments[index] != 0) {
            copy = addOrShareRange(line, range, line.arguments[index], bytes, code == argString);
            if (copy == nullptr) {
                break;  // copied afresh once the line has shown those before it
            }
        }
        line.copyOf[index] = copy;
    }
    line.copiedUpTo = index;
    line.askedSystem = true;
    pspCopyReadableBatch(range, static_cast<uint32_t>(&line.ranges[line.rangeCount] - range));
}

// The copy of bytes at address: made alone while the check knows its memory, or else with the
// arguments from gatherFrom on. A full area starts afresh: its copies have been shown. Inline:
// a line in known memory takes no more than this on the way to the check.
inline __attribute__((always_inline)) const PspReadableCopy& copyRange(LineCopies& line, TraceWord address,
                                                                       uint32_t bytes, bool string,
                                                                       int32_t gatherFrom) {
    if (bytes > lineCopyBytes - line.used) {
        line.rangeCount = 0;
        line.used = 0;
    }
    PspReadableCopy* range = &line.ranges[line.rangeCount++];
    uint8_t* destination = line.area + line.used;
    line.used += bytes;
    range->destination = destination;
    // A range copied alone keeps only what the line reads of it: where and how many bytes.
    range->copied = pspCopyReadableKnown(destination, bytesAt(address), bytes, string ? 1u : 0u);
    if (range->copied == pspCopyNotKnown) {
        range->source = bytesAt(address);
        range->size = bytes;
        range->string = string ? 1u : 0u;
        copyWithArgumentsBehind(line, range, gatherFrom);
    }
    return *range;
}

// The copy of argument index by its code, made when it has none yet. Inline, as copyRange.
inline __attribute__((always_inline)) const PspReadableCopy& argumentCopy(LineCopies& line, int32_t index,
                                                                          uint32_t code, bool hasNext, uint32_t next) {
    if (index < line.copiedUpTo) {
        return *line.copyOf[index];
    }
    uint32_t bytes = bytesShown(code, hasNext, next);
    TraceWord address = line.arguments[index];
    if (bytes == 0 || address == 0) {
        return noCopy;
    }
    line.copiedUpTo = index + 1;
    const PspReadableCopy& copy = copyRange(line, address, bytes, code == argString, index + 1);
    line.copyOf[index] = &copy;
    return copy;
}

// Bytes of traceSettings.logFileName with its zero: a path of another length is not the log's,
// and is not compared.
const uint32_t logFileNameBytes = sizeof TRACE_LOG_FILE_NAME;

// True for a path that is a readable string equal to the log file's path. The line shows the
// path from the same copy, which, when the system has to be asked, is made with the line's
// arguments.
bool namesLogFile(LineCopies& line) {
    if (line.arguments[0] == 0) {
        return false;
    }
    // The path's copy is the line's first range, and a string first argument's copy. Set before
    // the copy: a batch it needs goes from the first argument on and sets them again.
    line.copyOf[0] = &line.ranges[0];
    line.copiedUpTo = (line.argumentTypes & 0xF) == argString ? 1 : 0;
    const PspReadableCopy& path = copyRange(line, line.arguments[0], TRACE_CALL_LINE_BYTES, true, 0);
    CopiedString copied(path);
    return copied.bytes == logFileNameBytes && copied.terminated() &&
           compareStrings(copied.text, traceSettings.logFileName) == 0;
}

bool isLogPathCall(const TracedCall* record) {
    return record->nid == nidIoOpen || record->nid == nidLogPathCall;
}

// True for a call whose first argument is the log's descriptor.
bool isLogDescriptorCall(const TracedCall* record, const TraceWord* arguments) {
    uint32_t nid = record->nid;
    if (nid == nidIoWrite || nid == nidIoClose || nid == nidLogDescriptorCall) {
        // The writer may open or close the log meanwhile: which descriptor this sees depends
        // on timing either way, so a relaxed load does.
        int32_t logFd = __atomic_load_n(&loadCurrentState()->logFd, __ATOMIC_RELAXED);
        return static_cast<int32_t>(lowWord(arguments[0])) == logFd;
    }
    return false;
}

bool isLogFileCall(const TracedCall* record, const TraceWord* arguments, LineCopies& copies) {
    if (isLogPathCall(record)) {
        return namesLogFile(copies);
    }
    return isLogDescriptorCall(record, arguments);
}

// Out of line, as dumpDecoderBlock: their buffers stay out of the frame every call line takes.
__attribute__((noinline)) void logFreeMemoryLine() {
    ensureLineBuffer();
    SceSize maximum = sceKernelMaxFreeMemSize();
    SceSize total = sceKernelTotalFreeMemSize();
    char line[TRACE_FREE_MEMORY_LINE_BYTES];
    char* limit = line + sizeof line - 1;
    char* position = appendString(line, limit, "TotalFreeMem=");
    position = append0xHex(position, limit, total, 0);
    position = appendString(position, limit, ", MaxFreeMem=");
    position = append0xHex(position, limit, maximum, 0);
    writeLine(line, position);
}

// "('text')" behind the pointer when the text could be copied as far as the line shows it:
// to its zero, or to the line's limit where the text routines cut it.
char* appendStringArgument(char* position, char* limit, TraceWord address, const PspReadableCopy& copy,
                           ShownText& shown) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0) {
        return position;
    }
    CopiedString copied(copy);
    // What appendString takes behind "('": at most the bytes that fit before limit.
    char* textStart = (limit - position > 2) ? position + 2 : limit;
    uint32_t room = static_cast<uint32_t>(limit - textStart);
    bool terminated = copied.terminated() && copied.bytes <= room;
    if (!terminated && copied.bytes < room) {
        return position;
    }
    position = appendLiteral(position, limit, "('");
    shown.at = position;
    position = appendText(position, limit, copied.text, copied.length());
    shown.length = static_cast<int32_t>(position - shown.at);
    return appendLiteral(position, limit, "')");
}

char* appendIntPointer(char* position, char* limit, TraceWord address, const PspReadableCopy& copy) {
    position = append0xHex(position, limit, address, 8);
    const uint8_t* bytes = copiedBytes(copy);
    if (address == 0 || copy.copied != 4) {
        return position;
    }
    position = appendString(position, limit, "(");
    position = append0xHex(position, limit, wordIn(bytes), 0);
    return appendString(position, limit, ")");
}

char* appendIntPairPointer(char* position, char* limit, TraceWord address, const PspReadableCopy& copy) {
    position = append0xHex(position, limit, address, 8);
    const uint8_t* bytes = copiedBytes(copy);
    if (address == 0 || copy.copied != 8) {
        return position;
    }
    position = appendString(position, limit, "(");
    position = append0xHex(position, limit, wordIn(bytes), 8);
    position = appendString(position, limit, " ");
    position = append0xHex(position, limit, wordIn(bytes + 4), 8);
    return appendString(position, limit, ")");
}

char* appendSocketAddress(char* position, char* limit, TraceWord address, const PspReadableCopy& copy) {
    position = append0xHex(position, limit, address, 8);
    const uint8_t* bytes = copiedBytes(copy);
    if (address == 0 || copy.copied != 8) {
        return position;
    }
    position = appendString(position, limit, "(len=");
    position = appendDecimal(position, limit, bytes[0], 0);
    position = appendString(position, limit, ", family=");
    position = appendDecimal(position, limit, bytes[1], 0);
    position = appendString(position, limit, ", port=");
    position = appendDecimal(position, limit, bytes[2] * 256 + bytes[3], 0);
    position = appendString(position, limit, ", addr=");
    for (int i = 4; i < 8; ++i) {
        if (i > 4) {
            position = appendString(position, limit, ".");
        }
        position = appendDecimal(position, limit, bytes[i], 0);
    }
    return appendString(position, limit, ")");
}

// The dump of count bytes at address whose first piece (min(count, blockPieceBytes) bytes)
// is already in piece, which the later pieces reuse: the header line, then the groups. A
// later piece the kernel can no longer copy (another thread unmapped the block after it was
// found readable) ends the dump there.
char* writeDump(char* lineStart, char* position, char* limit, TraceWord address, uint8_t* piece, int32_t count) {
    position = appendString(position, limit, ":");
    position = writeLine(lineStart, position);
    uint32_t total = count > 0 ? static_cast<uint32_t>(count) : 0;
    for (uint32_t done = 0; done < total; done += blockPieceBytes) {
        uint32_t remaining = total - done;
        uint32_t length = remaining < blockPieceBytes ? remaining : blockPieceBytes;
        if (done > 0 && pspCopyReadable(piece, bytesAt(address + done), length) != length) {
            return position;
        }
        // A block's bytes stand one blank off their characters.
        position = appendHexDump(lineStart, position, limit, piece, static_cast<int32_t>(length), remaining - length,
                                 " >");
    }
    return position;
}

// True when the whole block of count bytes at address can be read, given that piece holds
// the copied leading bytes of it, up to a piece: a block is dumped whole or not at all.
bool wholeBlockReadable(uint32_t copied, TraceWord address, int32_t count) {
    if (count <= 0) {
        return true;
    }
    uint32_t size = static_cast<uint32_t>(count);
    if (size <= blockPieceBytes) {
        return copied >= size;
    }
    return copied == blockPieceBytes && pspReadableBytes(bytesAt(address), size) == size;
}

// Takes the size word and the block behind it from one copy of a piece where the block is not
// larger than a piece.
char* appendSizedBlock(char* lineStart, char* position, char* limit, TraceWord address, const PspReadableCopy& copy) {
    uint32_t copied = address == 0 ? 0 : copy.copied;
    if (copied < 4) {
        return append0xHex(position, limit, address, 8);
    }
    int32_t count = static_cast<int32_t>(wordIn(copiedBytes(copy)));
    position = append0xHex(position, limit, address, 8);
    if (!wholeBlockReadable(copied, address, count)) {
        return position;
    }
    return writeDump(lineStart, position, limit, address, copiedBytes(copy), count);
}

// dumpIntoLine's dump from the copy of the block's first piece (copied bytes in piece).
char* dumpCopiedBlock(char* lineStart, char* position, char* limit, TraceWord address, int32_t count, uint8_t* piece,
                      uint32_t copied) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0 || !wholeBlockReadable(copied, address, count)) {
        return position;
    }
    return writeDump(lineStart, position, limit, address, piece, count);
}

// One decoder dump line group: label, then the block as dumpIntoLine shows it.
void dumpLabeled(char* line, char* limit, const char* label, TraceWord address, int32_t count) {
    char* position = appendString(line, limit, label);
    position = dumpIntoLine(line, position, limit, address, count);
    writeLine(line, position);
}

// The same from a copy of the block already made.
void dumpLabeledCopy(char* line, char* limit, const char* label, TraceWord address, uint8_t* bytes, int32_t count) {
    char* position = appendString(line, limit, label);
    position = append0xHex(position, limit, address, 8);
    position = writeDump(line, position, limit, address, bytes, count);
    writeLine(line, position);
}

// The video decoder block at address and, when the argument after it was 0, the buffers it
// points to. A block that cannot be read is left alone, as a null one is. Out of line: its
// copies of the blocks stay out of the frame every call line takes.
__attribute__((noinline)) void dumpDecoderBlock(char* line, char* limit, TraceWord address, bool nextIsZero) {
    uint8_t block[decoderBlockBytes];
    if (pspCopyReadable(block, bytesAt(address), decoderBlockBytes) != decoderBlockBytes) {
        return;
    }
    dumpLabeledCopy(line, limit, "", address, block, decoderBlockBytes);
    uint32_t buffer2 = wordIn(block + 16);
    if (buffer2 != 0) {
        dumpLabeled(line, limit, "Buffer2 Offset 16 ", buffer2, 40);
    }
    if (!nextIsZero) {
        return;
    }
    uint32_t yuv = wordIn(block + 44);
    if (yuv != 0) {
        uint8_t yuvBlock[yuvBlockBytes];
        if (pspCopyReadable(yuvBlock, bytesAt(yuv), yuvBlockBytes) != yuvBlockBytes) {
            char* position = appendString(line, limit, "Yuv Offset 44 ");
            writeLine(line, append0xHex(position, limit, yuv, 8));
        } else {
            dumpLabeledCopy(line, limit, "Yuv Offset 44 ", yuv, yuvBlock, yuvBlockBytes);
            uint32_t yuvBuffer1 = wordIn(yuvBlock + 36);
            if (yuvBuffer1 != 0) {
                dumpLabeled(line, limit, "Yuv.buffer1 Offset 36 ", yuvBuffer1, 36);
            }
            uint32_t yuvBuffer2 = wordIn(yuvBlock + 40);
            if (yuvBuffer2 != 0) {
                dumpLabeled(line, limit, "Yuv.buffer2 Offset 40 ", yuvBuffer2, 32);
            }
        }
    }
    uint32_t buffer3 = wordIn(block + 48);
    if (buffer3 != 0) {
        dumpLabeled(line, limit, "Buffer3 Offset 48 ", buffer3, 40);
    }
    uint32_t decodeSei = wordIn(block + 80);
    if (decodeSei != 0) {
        dumpLabeled(line, limit, "DecodeSEI Offset 80 ", decodeSei, 36);
    }
}

// The call line's start: the time stamp and the thread's name as the settings ask, the phase's
// marker (at marker), the call's name. stamp is the time stamp's count of milliseconds
// (timestampMilliseconds), 0 without time stamps. With thread names, the head is the one kept
// for the thread when it was made for the same call and phase in the same millisecond, and is
// kept otherwise.
char* appendLineHead(char* line, char* limit, const TracedCall* record, int32_t phase, char*& marker, uint32_t& stamp) {
    uint32_t time = 0;
    if (traceSettings.logTimestamps != 0) {
        time = sceKernelGetSystemTimeLow();
        stamp = timestampMilliseconds(time);
    }
    SceUID thread = 0;
    if (traceSettings.logThreadNames != 0) {
        thread = sceKernelGetThreadId();
        static_assert(TRACE_CALL_LINE_BYTES - 1 >= keptHeadBytes, "a kept head fits the line");
        int32_t markerAt = 0;
        int32_t length = copyKeptHead(thread, record, record->name, phase, stamp, line, markerAt);
        if (length >= 0) {
            marker = line + markerAt;
            line[length] = 0;
            return line + length;
        }
    }
    char* position = line;
    if (traceSettings.logTimestamps != 0) {
        position = appendTimestamp(position, limit, time);
        position = appendLiteral(position, limit, " ");
    }
    if (traceSettings.logThreadNames != 0) {
        position = appendNameOfThread(thread, position, limit);
        position = appendLiteral(position, limit, " - ");
    }
    marker = position;
    if (phase < 0) {
        position = appendLiteral(position, limit, "IN  ");
    } else if (phase > 0) {
        position = appendLiteral(position, limit, "OUT ");
    }
    if (record->name != nullptr) {
        position = appendString(position, limit, record->name);
    }
    if (traceSettings.logThreadNames != 0 && position < limit) {
        keepHead(thread, record, record->name, phase, stamp, line, static_cast<int32_t>(position - line),
                 static_cast<int32_t>(marker - line));
    }
    return position;
}

// The decoder block a call line names, dumped once the line is written.
struct DecoderDump {
    TraceWord block = 0;
    bool nextIsZero = false;  // the argument after the block's was 0
};

// A value argument (argHex or argDecimal): its word alone, nothing copied.
char* appendValue(char* position, char* limit, uint32_t code, TraceWord value) {
    if (code == argHex) {
        return append0xHex(position, limit, value, 0);
    }
    return appendDecimal(position, limit, static_cast<int32_t>(lowWord(value)), 0);
}

// One pointer argument by its type code: value, and next, the low word of the argument after it
// when hasNext; copy holds what value points to, as far as the code shows it. Where a string's
// text stands goes to shown. Dumps go out as lines from line; a decoder block is noted in decoder.
char* appendArgument(char* line, char* position, char* limit, uint32_t code, TraceWord value, bool hasNext,
                     uint32_t next, const PspReadableCopy& copy, ShownText& shown, DecoderDump& decoder) {
    switch (code) {
        case argString:
            return appendStringArgument(position, limit, value, copy, shown);
        case argIntPointer:
            return appendIntPointer(position, limit, value, copy);
        case argIntPairPointer:
            return appendIntPairPointer(position, limit, value, copy);
        case argSizedBlock:
            return appendSizedBlock(line, position, limit, value, copy);
        case argBlock264:
        case argBlock60:
        case argBlock16:
        case argBlock24:
        case argBlock384:
            return dumpCopiedBlock(line, position, limit, value, fixedBlockBytes(code), copiedBytes(copy), copy.copied);
        case argSocketAddress:
            return appendSocketAddress(position, limit, value, copy);
        case argBlockSizedByNext:
            if (!hasNext) {
                return position;
            }
            return dumpCopiedBlock(line, position, limit, value, static_cast<int32_t>(next), copiedBytes(copy),
                                   copy.copied);
        case argDecoderBlock:
            decoder.block = value;
            decoder.nextIsZero = hasNext && next == 0;
            return append0xHex(position, limit, value, 8);
        default:
            return position;
    }
}

// The arguments behind the call's name, each by its four bits of argTypes, from the copies.
char* appendArguments(char* line, char* position, char* limit, const TraceWord* arguments, LineCopies& copies,
                      DecoderDump& decoder) {
    int32_t argumentCount = copies.argumentCount;
    // Argument i's four bits lowest.
    uint32_t codes = copies.argumentTypes;
    for (int32_t i = 0; i < argumentCount; ++i, codes >>= 4) {
        position = i > 0 ? appendLiteral(position, limit, ", ") : appendLiteral(position, limit, " ");
        uint32_t code = codes & 0xF;
        if (code <= argDecimal) {
            position = appendValue(position, limit, code, arguments[i]);
            continue;
        }
        bool hasNext = i + 1 < argumentCount;
        uint32_t next = hasNext ? lowWord(arguments[i + 1]) : 0;
        const PspReadableCopy& copy = argumentCopy(copies, i, code, hasNext, next);
        position = appendArgument(line, position, limit, code, arguments[i], hasNext, next, copy, copies.shown, decoder);
    }
    return position;
}

// The arguments a line shows: argCount, taken as 0 to maximumArguments.
int32_t shownArgumentCount(int32_t argCount) {
    if (argCount < 0) {
        return 0;
    }
    return argCount > maximumArguments ? maximumArguments : argCount;
}

// A line's copies, none made yet.
void startCopies(LineCopies& copies, const TracedCall* record, const TraceWord* arguments) {
    copies.arguments = arguments;
    copies.argumentTypes = record->argTypes;
    copies.argumentCount = shownArgumentCount(record->argCount);
    copies.copiedUpTo = 0;
    copies.rangeCount = 0;
    copies.used = 0;
    copies.askedSystem = false;
    copies.shown.at = nullptr;
}

}  // namespace

char* dumpIntoLine(char* lineStart, char* position, char* limit, TraceWord address, int32_t count) {
    uint8_t piece[blockPieceBytes];
    uint32_t copied = 0;
    if (address != 0 && count > 0) {
        uint32_t first = static_cast<uint32_t>(count) < blockPieceBytes ? static_cast<uint32_t>(count) : blockPieceBytes;
        copied = pspCopyReadable(piece, bytesAt(address), first);
    }
    return dumpCopiedBlock(lineStart, position, limit, address, count, piece, copied);
}

namespace {

// Keeps the IN line just written in kept when its arguments are numbers and at most one string
// whose whole text it shows (or a null string pointer): their text after the call is then known
// from their words and the string's copy alone.
void keepLine(KeptCallLine& kept, const TracedCall* record, const LineCopies& copies, uint32_t stamp,
              const char* marker, const char* end) {
    static_assert(argHex == 0 && argDecimal == 1 && argString == 2, "the codes a kept line may show");
    int32_t argumentCount = copies.argumentCount;
    uint32_t codes = record->argTypes;
    if (argumentCount < maximumArguments) {
        codes &= (1u << (4 * argumentCount)) - 1;
    }
    // Codes 0 to 2 only: none with bit 2 or 3 set, none with bits 0 and 1 both set.
    if ((codes & 0xCCCCCCCCu) != 0 || (codes & (codes >> 1) & 0x11111111u) != 0) {
        return;
    }
    // Bit 4 * i for a string at argument i: at most one.
    uint32_t strings = (codes >> 1) & 0x11111111u;
    if ((strings & (strings - 1)) != 0) {
        return;
    }
    int32_t textArgument = strings == 0 ? -1 : __builtin_ctz(strings) / 4;
    if (textArgument >= 0 && copies.arguments[textArgument] == 0) {
        textArgument = -1;
    }
    if (textArgument >= 0) {
        // The line has copied every argument it shows, the string's among them.
        if (textArgument >= copies.copiedUpTo || copies.shown.at == nullptr) {
            return;
        }
        CopiedString copied(*copies.copyOf[textArgument]);
        if (!copied.terminated() || copies.shown.length != copied.length()) {
            return;
        }
        kept.textAt = static_cast<int32_t>(copies.shown.at - kept.line);
        kept.textLength = copies.shown.length;
        kept.textKnown = copies.askedSystem ? 0 : 1;
    }
    kept.textArgument = textArgument;
    kept.record = record;
    kept.name = record->name;
    kept.argTypes = record->argTypes;
    kept.argCount = record->argCount;
    kept.stampMilliseconds = stamp;
    kept.markerAt = static_cast<int32_t>(marker - kept.line);
    kept.end = static_cast<int32_t>(end - kept.line);
}

// True when a line is kept for record's call as it stands: the same record, name and codes.
bool keptForCall(const KeptCallLine& kept, const TracedCall* record) {
    return kept.end != 0 && kept.record == record && kept.name == record->name && kept.argTypes == record->argTypes &&
           kept.argCount == record->argCount;
}

// True when the line kept for record is what this line would show up to its result, told
// without copying: the string the kept line shows, compared where it lies, is still there. For a
// call on a path that string is the path, so the log-file check would judge it as it judged the
// kept line, which was logged; the descriptor calls' check is the caller's. False when it cannot
// be told so: the line is then made as any line is.
bool keptLineStands(const KeptCallLine& kept, const TracedCall* record, const TraceWord* arguments) {
    if (!keptForCall(kept, record)) {
        return false;
    }
    int32_t index = kept.textArgument;
    if (isLogPathCall(record) && index != 0 && arguments[0] != 0) {
        return false;  // a path the line does not show as its kept text
    }
    if (index < 0) {
        return true;
    }
    return kept.textKnown != 0 &&
           pspKnownStringEquals(bytesAt(arguments[index]), kept.line + kept.textAt,
                                static_cast<uint32_t>(kept.textLength));
}

// True when the line kept for record is what this line would show up to its result: the same
// record, name and codes, and the string argument's copy the same as the one the kept line
// shows. Copies that string among the line's copies, as the line would.
bool keptLineRepeats(const KeptCallLine& kept, const TracedCall* record, LineCopies& copies) {
    if (!keptForCall(kept, record)) {
        return false;
    }
    if (kept.textArgument < 0) {
        return true;
    }
    int32_t index = kept.textArgument;
    bool hasNext = index + 1 < copies.argumentCount;
    uint32_t next = hasNext ? lowWord(copies.arguments[index + 1]) : 0;
    CopiedString copied(argumentCopy(copies, index, argString, hasNext, next));
    // Terminated with the same length: its zero stands right behind the kept text's length.
    uint32_t bytes = static_cast<uint32_t>(kept.textLength) + 1;
    return copied.bytes == bytes && copied.text[bytes - 1] == 0 &&
           sameBytes(copied.text, kept.line + kept.textAt, kept.textLength);
}

// The OUT line from the kept IN line: its time stamp and marker written over, the result behind
// its arguments.
inline __attribute__((always_inline)) void writeKeptLineAgain(KeptCallLine& kept, uint32_t result) {
    char* line = kept.line;
    char* limit = line + sizeof kept.line - 1;
    if (traceSettings.logTimestamps != 0) {
        // The time stamp has the same length on every line, so what follows it stays in place;
        // in the same millisecond it is the same text.
        uint32_t time = sceKernelGetSystemTimeLow();
        if (timestampMilliseconds(time) != kept.stampMilliseconds) {
            char* stamped = appendTimestamp(line, limit, time);
            *stamped = ' ';
        }
    }
    char* marker = line + kept.markerAt;
    marker[0] = 'O';
    marker[1] = 'U';
    marker[2] = 'T';
    marker[3] = ' ';
    char* position = appendLiteral(line + kept.end, limit, " = ");
    position = append0xHex(position, limit, result, 0);
    kept.end = 0;
    writeLine(line, position);
}

// The line made from its copies. Out of line: the OUT line from the kept line takes none of its
// frame or saved registers.
__attribute__((noinline)) void logCopiedCall(const TracedCall* record, int32_t phase, const TraceWord* arguments,
                                             uint32_t result, KeptCallLine& kept) {
    LineCopies copies;
    startCopies(copies, record, arguments);
    if (isLogFileCall(record, arguments, copies)) {
        return;
    }
    if (readCallFlags(record) & logFreeMemory) {
        logFreeMemoryLine();
    }
    if (phase > 0 && keptLineRepeats(kept, record, copies)) {
        writeKeptLineAgain(kept, result);
        return;
    }
    kept.end = 0;

    char* line = kept.line;
    char* limit = line + sizeof kept.line - 1;
    char* marker = line;
    uint32_t stamp = 0;
    char* position = appendLineHead(line, limit, record, phase, marker, stamp);
    DecoderDump decoder;
    position = appendArguments(line, position, limit, arguments, copies, decoder);
    char* argumentsEnd = position;
    if (phase >= 0) {
        position = appendLiteral(position, limit, " = ");
        position = append0xHex(position, limit, result, 0);
    }
    writeLine(line, position);

    if (decoder.block != 0) {
        dumpDecoderBlock(line, limit, decoder.block, decoder.nextIsZero);
    } else if (phase < 0) {
        keepLine(kept, record, copies, stamp, marker, argumentsEnd);
    }
}

// The OUT line from the kept line when it stands (keptLineStands), or nothing, for a call on the
// log; false when the line is to be made from copies.
bool logKeptLineIfItStands(const TracedCall* record, const TraceWord* arguments, uint32_t result,
                           KeptCallLine& kept) {
    if (!keptLineStands(kept, record, arguments)) {
        return false;
    }
    if (isLogDescriptorCall(record, arguments)) {
        return true;
    }
    if (readCallFlags(record) & logFreeMemory) {
        logFreeMemoryLine();
    }
    writeKeptLineAgain(kept, result);
    return true;
}

// The OUT line where a line is kept: from the kept line when it stands, else from copies. Out
// of line, as logCopiedCall: the other lines pass through logCallKeeping without its frame.
__attribute__((noinline)) void logKeptOrCopiedCall(const TracedCall* record, int32_t phase, const TraceWord* arguments,
                                                   uint32_t result, KeptCallLine& kept) {
    if (!logKeptLineIfItStands(record, arguments, result, kept)) {
        logCopiedCall(record, phase, arguments, result, kept);
    }
}

}  // namespace

void logCallKeeping(const TracedCall* record, int32_t phase, const TraceWord* arguments, uint32_t result,
                    KeptCallLine& kept) {
    if (phase > 0 && kept.end != 0) {
        logKeptOrCopiedCall(record, phase, arguments, result, kept);
        return;
    }
    logCopiedCall(record, phase, arguments, result, kept);
}

void logCall(const TracedCall* record, int32_t phase, const TraceWord* arguments, uint32_t result) {
    KeptCallLine kept;
    kept.end = 0;
    logCallKeeping(record, phase, arguments, result, kept);
}
