// Fuzzes the trace installer's configuration (host/trace_config.*, docs/trace-installer.md):
// any text through parseTraceConfig, with the calls the trace adaptors cover as the known
// ones, as the runner reads a configuration file.
//
// Checked:
// - a configuration that parses has its values within bounds: a buffer size of 4 to 16 MiB,
//   known calls, each hooked once, with 0 to 8 arguments, no type code beyond the argument
//   count and only known flags, on increasing lines of the text; written back out (every call
//   on its own line, then the three settings), it parses into the same configuration;
// - a configuration that does not parse is refused on its first bad line: the message is
//   "SOURCE:LINE: ..." with a line of the text, the lines before it parse, and those lines
//   with it fail with the same message.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/trace_adaptors.h"
#include "host/trace_config.h"
#include "trace/trace_records.h"

namespace {

const char* const sourceName = "fuzz.conf";

struct FlagName {
    const char* name;
    uint32_t bit;
};

const FlagName flagNames[] = {
    {"logBefore", logBefore},       {"logAfter", logAfter},   {"logFreeMemory", logFreeMemory},
    {"measureStack", measureStack}, {"autoFlush", autoFlush},
};

bool knownCall(const std::string& name) {
    return findTraceAdaptor(name) != nullptr;
}

bool parse(const std::string& text, TraceConfig& config, std::string& error) {
    std::istringstream stream(text);
    return parseTraceConfig(stream, sourceName, knownCall, config, error);
}

std::string flagText(uint32_t flags) {
    std::string text;
    for (const FlagName& flag : flagNames) {
        if (flags & flag.bit) {
            text += (text.empty() ? "" : "+") + std::string(flag.name);
        }
    }
    return text.empty() ? "0" : text;
}

std::string callLine(const TraceCallSetting& call) {
    std::string types;
    for (int32_t index = 0; index < call.argCount; ++index) {
        types += (index == 0 ? "" : ",") + std::to_string(call.argTypes >> (4 * index) & 0xF);
    }
    return "call " + call.name + " " + std::to_string(call.argCount) + " " + (types.empty() ? "-" : types) + " " +
           flagText(call.flags);
}

bool sameConfig(const TraceConfig& a, const TraceConfig& b) {
    if (a.bufferSize != b.bufferSize || a.bufferFirst != b.bufferFirst || a.keepLogOpen != b.keepLogOpen ||
        a.calls.size() != b.calls.size()) {
        return false;
    }
    for (size_t i = 0; i < a.calls.size(); ++i) {
        const TraceCallSetting& x = a.calls[i];
        const TraceCallSetting& y = b.calls[i];
        if (x.name != y.name || x.argCount != y.argCount || x.argTypes != y.argTypes || x.flags != y.flags ||
            x.line != y.line) {
            return false;
        }
    }
    return true;
}

void checkParsedConfig(const std::string& text, const TraceConfig& config) {
    fuzzCheck(config.bufferSize >= 4 && config.bufferSize <= 16 * 1024 * 1024, "a buffer size out of bounds");
    uint32_t everyFlag = 0;
    for (const FlagName& flag : flagNames) {
        everyFlag |= flag.bit;
    }
    const int lines = lineCount(text);
    int previousLine = 0;
    std::string rewritten;
    int rewrittenLines = 0;
    for (size_t i = 0; i < config.calls.size(); ++i) {
        const TraceCallSetting& call = config.calls[i];
        fuzzCheck(knownCall(call.name), "an unknown call is hooked");
        for (size_t j = 0; j < i; ++j) {
            fuzzCheck(config.calls[j].name != call.name, "a call is hooked twice");
        }
        fuzzCheck(call.argCount >= 0 && call.argCount <= 8, "an argument count out of bounds");
        fuzzCheck(call.argCount == 8 || call.argTypes >> (4 * call.argCount) == 0,
                  "a type code beyond the argument count");
        fuzzCheck((call.flags & ~everyFlag) == 0, "an unknown flag");
        fuzzCheck(call.line > previousLine && call.line <= lines, "a call on no line of the text");
        previousLine = call.line;
        for (; rewrittenLines < call.line - 1; ++rewrittenLines) {
            rewritten += "\n";
        }
        rewritten += callLine(call) + "\n";
        ++rewrittenLines;
    }
    rewritten += "bufferSize " + std::to_string(config.bufferSize) + "\nbufferFirst " +
                 std::to_string(config.bufferFirst ? 1 : 0) + "\nkeepLogOpen " + std::to_string(config.keepLogOpen ? 1 : 0) +
                 "\n";
    TraceConfig again;
    std::string error;
    fuzzCheck(parse(rewritten, again, error), "a configuration written back out does not parse");
    fuzzCheck(sameConfig(config, again), "a configuration written back out parses into another");
}

void checkRefusedConfig(const std::string& text, const std::string& error) {
    const int lines = lineCount(text);
    int line = 0;
    const std::string prefix = std::string(sourceName) + ":";
    fuzzCheck(error.rfind(prefix, 0) == 0 && std::sscanf(error.c_str() + prefix.size(), "%d", &line) == 1 &&
                  error.rfind(prefix + std::to_string(line) + ": ", 0) == 0,
              "a message that names no line");
    fuzzCheck(line >= 1 && line <= lines, "a message on no line of the text");
    TraceConfig config;
    std::string before;
    fuzzCheck(parse(firstLines(text, line - 1), config, before), "a line before the bad one is refused");
    std::string same;
    fuzzCheck(!parse(firstLines(text, line), config, same) && same == error,
              "the lines up to the bad one are not refused the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TraceConfig config;
    std::string error;
    if (parse(text, config, error)) {
        checkParsedConfig(text, config);
    } else {
        checkRefusedConfig(text, error);
    }
    return 0;
}
