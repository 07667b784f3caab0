/*
 * Turns finished calls into lines of JSON text and appends them to one shared file. An event is
 * assembled piece by piece into a string by the append helpers, which touch no shared state, and
 * then goes to the file in a single locked write. Opening publishes the file, the process id and a
 * new session number; the session number makes a thread announce its name before its first event
 * in that timeline. Each line after the first begins with a comma, so no event needs to know
 * whether another follows and closing only has to add the bracket.
 */
#include "host/trace_timeline.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/error_names.h"
#include "platform/pspmemcheck.h"
#include "platform/pspthreadman.h"

namespace {

// Bytes of a string argument shown at most, as on a log line; a longer one ends in "...".
constexpr uint32_t stringBytesShown = 256;
// The stdio buffer in front of the file: events reach the file in blocks of this size.
constexpr size_t fileBufferBytes = 64 * 1024;
constexpr const char* wordNames[8] = {"a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3"};

// Held for the whole of opening and closing, but in an event only for the copy to the file, so
// lines of different threads never mix.
std::mutex writeLock;
FILE* file = nullptr;  // under writeLock
// Mirrors whether file is set, so that timelineOpen can answer without the lock. It is only a
// hint: the test of file under writeLock decides whether an event is written.
std::atomic<bool> writing{false};
// Counts the timelines opened, so that a thread names its track once in each.
std::atomic<uint32_t> session{0};
long processId = 0;

// The zero session matches no opened timeline, since opening the first one raises the counter to
// 1; a new thread therefore looks up its tid and writes its name.
struct ThreadTrack {
    uint32_t session = 0;
    long tid = 0;
};
thread_local ThreadTrack track;
// Kept per thread so that the string's storage can be reused from event to event.
thread_local std::string pendingLines;

// The console's name of the calling thread, as the plug-in shows it on its lines: empty for a
// thread the console does not know (the runner's own, running module_start).
std::string consoleThreadName() {
    SceKernelThreadInfo info;
    info.size = sizeof info;
    // The call's result is not looked at: an empty name set beforehand is what remains when
    // nothing is filled in.
    info.name[0] = 0;
    sceKernelReferThreadStatus(0, &info);
    // Guarantees an end within the array before the name is read as a C string.
    info.name[sizeof info.name - 1] = 0;
    return info.name;
}

// Bytes of the valid UTF-8 sequence at text (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF); 0 when the bytes there are not one.
size_t utf8SequenceLength(const unsigned char* text, size_t left) {
    // Needs at least one byte at text; the caller's loop condition ensures it.
    const unsigned char lead = text[0];
    size_t length = 0;
    // Some lead bytes narrow the range of the second byte. ED A0 80 would encode the surrogate
    // U+D800, so after ED the second byte may reach only 9F; E0 and F0 raise the lower bound to
    // shut out overlong forms, and F4 lowers the upper one to stay within U+10FFFF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        secondLow = lead == 0xE0 ? 0xA0 : 0x80;
        secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        secondLow = lead == 0xF0 ? 0x90 : 0x80;
        secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is rejected without
    // reading past it.
    if (left < length || text[1] < secondLow || text[1] > secondHigh) {
        return 0;
    }
    for (size_t index = 2; index < length; ++index) {
        if (text[index] < 0x80 || text[index] > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendFormatted(std::string& out, const char* format, unsigned long long value) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, format, value);
    // snprintf returns the length it wanted, or a negative value on failure; the clamp keeps the
    // count between 0 and the 31 characters the array can hold.
    out.append(text, static_cast<size_t>(std::max(0, std::min<int>(length, sizeof text - 1))));
}

void appendSigned(std::string& out, long long value) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lld", value);
    out.append(text, static_cast<size_t>(std::max(0, std::min<int>(length, sizeof text - 1))));
}

// Nanoseconds as microseconds with three decimals.
void appendMicroseconds(std::string& out, uint64_t nanoseconds) {
    char text[32];
    // Integer arithmetic keeps every nanosecond, and the padding keeps the decimals in place:
    // 1234567 gives 1234.567 and 5 gives 0.005.
    const int length = std::snprintf(text, sizeof text, "%llu.%03llu",
                                     static_cast<unsigned long long>(nanoseconds / 1000),
                                     static_cast<unsigned long long>(nanoseconds % 1000));
    out.append(text, static_cast<size_t>(std::max(0, std::min<int>(length, sizeof text - 1))));
}

// Quoted because JSON has no hexadecimal numbers.
void appendHexString(std::string& out, uint64_t value) {
    out += '"';
    appendFormatted(out, "0x%llX", value);
    out += '"';
}

// A string argument: its text when it can be read to its zero or to the shown bound,
// otherwise its address.
void appendStringArgument(std::string& out, TraceWord address) {
    if (address == 0) {
        appendHexString(out, 0);
        return;
    }
    char copy[stringBytesShown];
    const uint32_t copied = pspCopyReadableString(copy, reinterpret_cast<const void*>(address), sizeof copy);
    // The count includes the terminating zero, which is left out of the JSON. This test must
    // precede the one for a full buffer: 255 characters and their zero also fill all 256 bytes,
    // yet are a whole string and get no dots.
    if (copied > 0 && copy[copied - 1] == 0) {
        appendJsonString(out, copy, copied - 1);
    } else if (copied == sizeof copy) {
        std::string cut(copy, copied);
        cut += "...";
        appendJsonString(out, cut.data(), cut.size());
    } else {
        appendHexString(out, address);
    }
}

void appendArgument(std::string& out, uint32_t code, TraceWord word) {
    switch (code) {
    case argDecimal:
        // Written as a bare JSON number, with the low word taken as signed: 0xFFFFFFFF becomes -1.
        appendSigned(out, static_cast<int32_t>(lowWord(word)));
        break;
    case argString:
        appendStringArgument(out, word);
        break;
    default:
        // Hex, and the pointer of every block: the log's dump lines show the blocks' bytes.
        appendHexString(out, word);
        break;
    }
}

void appendResult(std::string& out, CallResultKind kind, uint64_t result) {
    const uint32_t low = static_cast<uint32_t>(result);
    // A 64-bit result counts as an error only when its upper half is all ones, as in a
    // sign-extended negative int. 0x0000000180010002 is thus shown as a plain value, whatever its
    // low half means.
    const bool errorWord = isConsoleErrorWord(low) && (kind == CallResultKind::signedWord ||
                                                       (kind == CallResultKind::doubleWord && result >> 32 == 0xFFFFFFFFu));
    if (errorWord) {
        const std::string text = describeResultWord(low);
        appendJsonString(out, text.data(), text.size());
    } else {
        appendHexString(out, result);
    }
}

}  // namespace

void appendJsonString(std::string& out, const char* text, size_t length) {
    static const char hexDigits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    out += '"';
    size_t index = 0;
    while (index < length) {
        const unsigned char byte = bytes[index];
        if (byte >= 0x80) {
            const size_t sequence = utf8SequenceLength(bytes + index, length - index);
            if (sequence == 0) {
                out += "\\ufffd";
                // Only one byte is skipped, so decoding resumes at the very next one: C3 41 gives
                // one replacement character and then "A".
                ++index;
            } else {
                out.append(text + index, sequence);
                index += sequence;
            }
            continue;
        }
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\u00";
                out += hexDigits[byte >> 4];
                out += hexDigits[byte & 0xF];
            } else {
                out += static_cast<char>(byte);
            }
        }
        ++index;
    }
    out += '"';
}

std::string callEventJson(const FinishedCall& call, const TickScale& scale, long pid, long tid) {
    std::string out = "{\"name\":";
    const char* name = call.record->name != nullptr ? call.record->name : "";
    appendJsonString(out, name, std::strlen(name));
    out += ",\"cat\":\"call\",\"ph\":\"X\",\"ts\":";
    appendMicroseconds(out, scale.nanosecondsSinceOrigin(call.start));
    out += ",\"dur\":";
    // An end that is not after the start gives a duration of 0, so the scale is never handed a
    // negative difference.
    appendMicroseconds(out, call.end > call.start ? scale.nanoseconds(call.end - call.start) : 0);
    out += ",\"pid\":";
    appendSigned(out, pid);
    out += ",\"tid\":";
    appendSigned(out, tid);
    out += ",\"args\":{";
    // Eight is the limit of wordNames and also of the four-bit codes that fit in 32 bits.
    const int32_t count = std::clamp<int32_t>(call.record->argCount, 0, 8);
    bool first = true;
    for (int32_t index = 0; index < count; ++index) {
        // The lowest four bits belong to a0: with argTypes 0x21, a0 has code 1 and a1 has code 2.
        // A skipped word does not rename those after it.
        const uint32_t code = (call.record->argTypes >> (4 * index)) & 0xF;
        if (code == 14 || code == 15) {
            continue;  // shown as nothing
        }
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        out += wordNames[index];
        out += "\":";
        appendArgument(out, code, call.words[index]);
    }
    if (call.resultKind != CallResultKind::none) {
        // With no argument shown, the result is the first member and must not follow a comma.
        out += first ? "\"result\":" : ",\"result\":";
        appendResult(out, call.resultKind, call.result);
    }
    out += "}}";
    return out;
}

std::string threadNameJson(long pid, long tid, const std::string& name) {
    std::string out = "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":";
    appendSigned(out, pid);
    out += ",\"tid\":";
    appendSigned(out, tid);
    out += ",\"args\":{\"name\":";
    appendJsonString(out, name.data(), name.size());
    out += "}}";
    return out;
}

bool openTimeline(const std::string& path, const std::string& processName, std::string& error) {
    std::lock_guard<std::mutex> lock(writeLock);
    if (file != nullptr) {
        error = "a timeline is already open";
        return false;
    }
    FILE* opened = std::fopen(path.c_str(), "w");
    if (opened == nullptr) {
        error = "cannot write the timeline '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Must come before any other operation on the stream; with a null buffer the library allocates
    // its own.
    std::setvbuf(opened, nullptr, _IOFBF, fileBufferBytes);
    processId = static_cast<long>(getpid());
    std::string head = "[{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":";
    appendSigned(head, processId);
    head += ",\"args\":{\"name\":";
    appendJsonString(head, processName.data(), processName.size());
    head += "}}\n";
    // A failure here is not reported at once: it stays in the stream's error flag, which
    // closeTimeline reads.
    std::fwrite(head.data(), 1, head.size(), opened);
    file = opened;
    // Raised after processId is set, so a thread that sees the new session also sees the id it
    // belongs with.
    session.fetch_add(1);
    writing = true;
    return true;
}

bool timelineOpen() {
    return writing.load(std::memory_order_relaxed);
}

void writeTimelineEvent(const FinishedCall& call) {
    // The line is built outside the lock; the lock covers the copy into the file's buffer.
    pendingLines.clear();
    const uint32_t current = session.load();
    if (track.session != current) {
        track.session = current;
        track.tid = static_cast<long>(syscall(SYS_gettid));
        // The name line shares the string with the event, so both reach the file in one write and
        // no other thread's line falls between them.
        pendingLines += ',';
        pendingLines += threadNameJson(processId, track.tid, consoleThreadName());
        pendingLines += '\n';
    }
    pendingLines += ',';
    pendingLines += callEventJson(call, tickScaleFor(call.end), processId, track.tid);
    pendingLines += '\n';
    std::lock_guard<std::mutex> lock(writeLock);
    if (file != nullptr) {
        std::fwrite(pendingLines.data(), 1, pendingLines.size(), file);
    }
}

bool closeTimeline(std::string& error) {
    std::lock_guard<std::mutex> lock(writeLock);
    if (file == nullptr) {
        return true;
    }
    writing = false;
    std::fputs("]\n", file);
    // Read before fclose, after which the stream may no longer be used. fclose flushes what is
    // still buffered, so its own result has to be checked as well.
    const bool written = std::ferror(file) == 0;
    const bool closed = std::fclose(file) == 0;
    // Cleared on failure too: the stream is gone either way, and a new timeline can then be
    // opened.
    file = nullptr;
    if (!written || !closed) {
        error = "the timeline could not be written whole";
        return false;
    }
    return true;
}
