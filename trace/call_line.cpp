// Call lines and their argument decoders. The arguments are the traced program's words:
// every pointer among them is checked for readability before anything behind it is read,
// and every line is cut at its buffer's last byte, which writeLine turns into its newline.
#include "trace/call_line.h"

#include "platform/pspmemcheck.h"
#include "platform/pspsysmem.h"
#include "platform/pspthreadman.h"
#include "trace/log_writer.h"
#include "trace/text.h"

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

bool readable(TraceWord address, uint32_t size) {
    return pspReadableBytes(bytesAt(address), size) == size;
}

// A little-endian 32-bit word of the traced program's data, read a byte at a time: its
// pointers need not be aligned. Pointers inside console data structures are such words.
uint32_t wordAt(TraceWord address) {
    const uint8_t* bytes = bytesAt(address);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The readable bytes found at one address while a line is built, so that a path checked for
// the log-file exclusion is not put to the check again when the line shows it.
struct KnownReadable {
    TraceWord address = 0;
    uint32_t bytes = 0;
};

// True for a path that is a readable string equal to the log file's path. Asks for as many
// bytes as a call line can show, and remembers the answer in known.
bool namesLogFile(TraceWord path, KnownReadable& known) {
    if (path == 0) {
        return false;
    }
    known.address = path;
    known.bytes = pspReadableBytes(bytesAt(path), TRACE_CALL_LINE_BYTES);
    const char* logFileName = traceSettings.logFileName;
    // An equal string has as many readable bytes as the log's path with its zero.
    uint32_t needed = static_cast<uint32_t>(stringLength(logFileName)) + 1;
    return known.bytes >= needed && compareStrings(reinterpret_cast<const char*>(bytesAt(path)), logFileName) == 0;
}

bool isLogFileCall(const TracedCall* record, const TraceWord* arguments, KnownReadable& known) {
    uint32_t nid = record->nid;
    if (nid == nidIoWrite || nid == nidIoClose || nid == nidLogDescriptorCall) {
        // The writer may open or close the log meanwhile: which descriptor this sees depends
        // on timing either way, so a relaxed load does.
        int32_t logFd = __atomic_load_n(&loadCurrentState()->logFd, __ATOMIC_RELAXED);
        return static_cast<int32_t>(lowWord(arguments[0])) == logFd;
    }
    if (nid == nidIoOpen || nid == nidLogPathCall) {
        return namesLogFile(arguments[0], known);
    }
    return false;
}

void logFreeMemoryLine() {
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

char* appendThreadName(char* position, char* limit) {
    SceKernelThreadInfo info;
    info.size = sizeof info;
    info.name[0] = 0;
    sceKernelReferThreadStatus(0, &info);
    info.name[sizeof info.name - 1] = 0;
    return appendString(position, limit, info.name);
}

// "('text')" behind the pointer when the text can be read as far as the line shows it:
// to its zero, or to the line's limit where the text routines cut it.
char* appendStringArgument(char* position, char* limit, TraceWord address, const KnownReadable& known) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0) {
        return position;
    }
    // What appendString reads behind "('": at most the bytes that fit before limit.
    char* textStart = (limit - position > 2) ? position + 2 : limit;
    uint32_t shown = static_cast<uint32_t>(limit - textStart);
    uint32_t available = address == known.address ? (known.bytes < shown ? known.bytes : shown)
                                                   : pspReadableBytes(bytesAt(address), shown);
    bool terminated = false;
    for (uint32_t i = 0; i < available && !terminated; ++i) {
        terminated = bytesAt(address)[i] == 0;
    }
    if (!terminated && available < shown) {
        return position;
    }
    position = appendString(position, limit, "('");
    position = appendString(position, limit, reinterpret_cast<const char*>(bytesAt(address)));
    return appendString(position, limit, "')");
}

char* appendIntPointer(char* position, char* limit, TraceWord address) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0 || !readable(address, 4)) {
        return position;
    }
    position = appendString(position, limit, "(");
    position = append0xHex(position, limit, wordAt(address), 0);
    return appendString(position, limit, ")");
}

char* appendIntPairPointer(char* position, char* limit, TraceWord address) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0 || !readable(address, 8)) {
        return position;
    }
    position = appendString(position, limit, "(");
    position = append0xHex(position, limit, wordAt(address), 8);
    position = appendString(position, limit, " ");
    position = append0xHex(position, limit, wordAt(address + 4), 8);
    return appendString(position, limit, ")");
}

char* appendSocketAddress(char* position, char* limit, TraceWord address) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0 || !readable(address, 8)) {
        return position;
    }
    const uint8_t* bytes = bytesAt(address);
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

char* appendSizedBlock(char* lineStart, char* position, char* limit, TraceWord address) {
    if (address == 0 || !readable(address, 4)) {
        return append0xHex(position, limit, address, 8);
    }
    return dumpIntoLine(lineStart, position, limit, address, static_cast<int32_t>(wordAt(address)));
}

int32_t fixedBlockBytes(uint32_t code) {
    switch (code) {
        case argBlock264: return 264;
        case argBlock60: return 60;
        case argBlock16: return 16;
        case argBlock24: return 24;
        default: return 384;
    }
}

// One decoder dump line group: label, then the block as dumpIntoLine shows it.
void dumpLabeled(char* line, char* limit, const char* label, TraceWord address, int32_t count) {
    char* position = appendString(line, limit, label);
    position = dumpIntoLine(line, position, limit, address, count);
    writeLine(line, position);
}

// The video decoder block at address and, when the argument after it was 0, the buffers it
// points to. A block that cannot be read is left alone, as a null one is.
void dumpDecoderBlock(char* line, char* limit, TraceWord address, bool nextIsZero) {
    if (!readable(address, decoderBlockBytes)) {
        return;
    }
    dumpLabeled(line, limit, "", address, decoderBlockBytes);
    uint32_t buffer2 = wordAt(address + 16);
    if (buffer2 != 0) {
        dumpLabeled(line, limit, "Buffer2 Offset 16 ", buffer2, 40);
    }
    if (!nextIsZero) {
        return;
    }
    uint32_t yuv = wordAt(address + 44);
    if (yuv != 0) {
        dumpLabeled(line, limit, "Yuv Offset 44 ", yuv, yuvBlockBytes);
        if (readable(yuv, yuvBlockBytes)) {
            uint32_t yuvBuffer1 = wordAt(yuv + 36);
            if (yuvBuffer1 != 0) {
                dumpLabeled(line, limit, "Yuv.buffer1 Offset 36 ", yuvBuffer1, 36);
            }
            uint32_t yuvBuffer2 = wordAt(yuv + 40);
            if (yuvBuffer2 != 0) {
                dumpLabeled(line, limit, "Yuv.buffer2 Offset 40 ", yuvBuffer2, 32);
            }
        }
    }
    uint32_t buffer3 = wordAt(address + 48);
    if (buffer3 != 0) {
        dumpLabeled(line, limit, "Buffer3 Offset 48 ", buffer3, 40);
    }
    uint32_t decodeSei = wordAt(address + 80);
    if (decodeSei != 0) {
        dumpLabeled(line, limit, "DecodeSEI Offset 80 ", decodeSei, 36);
    }
}

}  // namespace

int32_t compareStrings(const char* first, const char* second) {
    const uint8_t* left = reinterpret_cast<const uint8_t*>(first);
    const uint8_t* right = reinterpret_cast<const uint8_t*>(second);
    while (*left != 0 && *left == *right) {
        ++left;
        ++right;
    }
    return static_cast<int32_t>(*left) - static_cast<int32_t>(*right);
}

char* dumpIntoLine(char* lineStart, char* position, char* limit, TraceWord address, int32_t count) {
    position = append0xHex(position, limit, address, 8);
    if (address == 0 || (count > 0 && !readable(address, static_cast<uint32_t>(count)))) {
        return position;
    }
    position = appendString(position, limit, ":");
    position = writeLine(lineStart, position);
    const uint8_t* bytes = bytesAt(address);
    for (int32_t j = 0; j < count; ++j) {
        if (j > 0 && j % 16 != 0) {
            position = appendString(position, limit, " ");
        }
        if (j > 0 && j % 16 == 0) {
            char characters[17];
            for (int k = 0; k < 16; ++k) {
                uint8_t byte = bytes[j - 16 + k];
                characters[k] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
            }
            characters[16] = 0;
            position = appendString(position, limit, " >");
            position = appendString(position, limit, characters);
            position = appendString(position, limit, "<");
            position = writeLine(lineStart, position);
        }
        position = appendHex(position, limit, bytes[j], 2);
    }
    return position;
}

void logCall(const TracedCall* record, int32_t phase, const TraceWord* arguments, uint32_t result) {
    KnownReadable known;
    if (isLogFileCall(record, arguments, known)) {
        return;
    }
    if (readCallFlags(record) & logFreeMemory) {
        logFreeMemoryLine();
    }

    char line[TRACE_CALL_LINE_BYTES];
    char* limit = line + sizeof line - 1;
    char* position = line;
    if (traceSettings.logTimestamps != 0) {
        position = appendTimestamp(position, limit, sceKernelGetSystemTimeLow());
        position = appendString(position, limit, " ");
    }
    if (traceSettings.logThreadNames != 0) {
        position = appendThreadName(position, limit);
        position = appendString(position, limit, " - ");
    }
    if (phase < 0) {
        position = appendString(position, limit, "IN  ");
    } else if (phase > 0) {
        position = appendString(position, limit, "OUT ");
    }
    if (record->name != nullptr) {
        position = appendString(position, limit, record->name);
    }

    int32_t argumentCount = record->argCount;
    if (argumentCount < 0) {
        argumentCount = 0;
    } else if (argumentCount > maximumArguments) {
        argumentCount = maximumArguments;
    }
    uint32_t argumentTypes = record->argTypes;
    TraceWord decoderBlock = 0;
    bool decoderNextIsZero = false;
    for (int32_t i = 0; i < argumentCount; ++i) {
        if (i > 0) {
            position = appendString(position, limit, ",");
        }
        position = appendString(position, limit, " ");
        uint32_t code = (argumentTypes >> (4 * i)) & 0xF;
        TraceWord value = arguments[i];
        bool hasNext = i + 1 < argumentCount;
        uint32_t next = hasNext ? lowWord(arguments[i + 1]) : 0;
        switch (code) {
            case argHex:
                position = append0xHex(position, limit, value, 0);
                break;
            case argDecimal:
                position = appendDecimal(position, limit, static_cast<int32_t>(lowWord(value)), 0);
                break;
            case argString:
                position = appendStringArgument(position, limit, value, known);
                break;
            case argIntPointer:
                position = appendIntPointer(position, limit, value);
                break;
            case argIntPairPointer:
                position = appendIntPairPointer(position, limit, value);
                break;
            case argSizedBlock:
                position = appendSizedBlock(line, position, limit, value);
                break;
            case argBlock264:
            case argBlock60:
            case argBlock16:
            case argBlock24:
            case argBlock384:
                position = dumpIntoLine(line, position, limit, value, fixedBlockBytes(code));
                break;
            case argSocketAddress:
                position = appendSocketAddress(position, limit, value);
                break;
            case argBlockSizedByNext:
                if (hasNext) {
                    position = dumpIntoLine(line, position, limit, value, static_cast<int32_t>(next));
                }
                break;
            case argDecoderBlock:
                position = append0xHex(position, limit, value, 8);
                decoderBlock = value;
                decoderNextIsZero = hasNext && next == 0;
                break;
            default:
                break;
        }
    }
    if (phase >= 0) {
        position = appendString(position, limit, " = ");
        position = append0xHex(position, limit, result, 0);
    }
    writeLine(line, position);

    if (decoderBlock != 0) {
        dumpDecoderBlock(line, limit, decoderBlock, decoderNextIsZero);
    }
}
