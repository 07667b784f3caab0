#include "host/trace_config.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "host/input_file.h"
#include "host/trace_adaptors.h"
#include "trace/trace_records.h"

namespace {

constexpr int32_t maximumArguments = 8;
constexpr int32_t minimumBufferSize = 4;
// The installer allocates the log buffer in the runner's 32-bit address space; the bound keeps a
// mistyped size from taking most of it.
constexpr int32_t maximumBufferSize = 16 * 1024 * 1024;
constexpr uint32_t maximumTypeCode = 15;

struct FlagName {
    const char* name;
    uint32_t bit;
};

constexpr FlagName flagNames[] = {
    {"logBefore", logBefore},         {"logAfter", logAfter},   {"logFreeMemory", logFreeMemory},
    {"measureStack", measureStack},   {"autoFlush", autoFlush},
};

// Reads a whole word as an unsigned number, decimal or 0x-prefixed hexadecimal, no sign.
bool parseNumber(const std::string& word, uint32_t maximum, uint32_t& value) {
    bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (word.empty() || word.find_first_not_of(digits, hex ? 2 : 0) != std::string::npos) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(word.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || parsed > maximum) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

// The blank-separated words of a line.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// The parts between separators, empty ones included ("a," gives "a" and "").
std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t found; (found = text.find(separator, start)) != std::string::npos; start = found + 1) {
        parts.push_back(text.substr(start, found - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Parses a 0|1 switch value.
bool parseSwitch(const std::string& word, bool& value) {
    if (word != "0" && word != "1") {
        return false;
    }
    value = word == "1";
    return true;
}

// Parses one call line's words after "call"; false with a message.
bool parseCall(const std::vector<std::string>& words, bool (*knownCall)(const std::string&),
               TraceCallSetting& call, std::string& message) {
    if (words.size() != 5) {
        message = "expected 'call NAME ARGCOUNT TYPES FLAGS'";
        return false;
    }
    call.name = words[1];
    if (!knownCall(call.name)) {
        message = "unknown call '" + call.name + "'";
        return false;
    }
    uint32_t count = 0;
    if (!parseNumber(words[2], UINT32_MAX, count)) {
        message = "bad argument count '" + words[2] + "'";
        return false;
    }
    if (count > static_cast<uint32_t>(maximumArguments)) {
        message = "argument count " + words[2] + " is above 8";
        return false;
    }
    call.argCount = static_cast<int32_t>(count);

    std::vector<std::string> codes;
    if (words[3] != "-") {
        codes = splitOn(words[3], ',');
    }
    if (codes.size() != count) {
        message = std::to_string(codes.size()) + " type codes for " + std::to_string(count) + " arguments";
        return false;
    }
    call.argTypes = 0;
    for (size_t index = 0; index < codes.size(); ++index) {
        uint32_t code = 0;
        if (!parseNumber(codes[index], maximumTypeCode, code)) {
            message = "bad type code '" + codes[index] + "' (0 to 15)";
            return false;
        }
        call.argTypes |= code << (4 * index);
    }

    call.flags = 0;
    if (words[4] != "0") {
        for (const std::string& part : splitOn(words[4], '+')) {
            bool found = false;
            for (const FlagName& flag : flagNames) {
                if (part == flag.name) {
                    call.flags |= flag.bit;
                    found = true;
                }
            }
            if (!found) {
                message = "unknown flag '" + part + "'";
                return false;
            }
        }
    }
    return true;
}

// A call can be hooked when the installer has an adaptor for it.
bool knownAdaptor(const std::string& name) {
    return findTraceAdaptor(name) != nullptr;
}

}  // namespace

bool parseTraceConfig(std::istream& text, const std::string& sourceName, bool (*knownCall)(const std::string&),
                      TraceConfig& config, std::string& error) {
    config = TraceConfig{};
    std::map<std::string, int> firstLineOf;  // settings and hooked calls seen so far
    int lineNumber = 0;
    for (std::string line; std::getline(text, line);) {
        ++lineNumber;
        std::vector<std::string> words = splitWords(line.substr(0, line.find('#')));
        if (words.empty()) {
            continue;
        }
        std::string message;
        const std::string& setting = words[0];
        std::string key = setting;
        if (setting == "call") {
            TraceCallSetting call;
            call.line = lineNumber;
            if (parseCall(words, knownCall, call, message)) {
                key = "call " + call.name;
                config.calls.push_back(call);
            }
        } else if (setting == "bufferSize" || setting == "bufferFirst" || setting == "keepLogOpen") {
            uint32_t size = 0;
            if (words.size() != 2) {
                message = "expected '" + setting + (setting == "bufferSize" ? " BYTES'" : " 0|1'");
            } else if (setting == "bufferSize" && !parseNumber(words[1], UINT32_MAX, size)) {
                message = "bad number '" + words[1] + "'";
            } else if (setting == "bufferSize" && size < static_cast<uint32_t>(minimumBufferSize)) {
                message = "bufferSize must be at least 4";
            } else if (setting == "bufferSize" && size > static_cast<uint32_t>(maximumBufferSize)) {
                message = "bufferSize must be at most 16777216";
            } else if (setting == "bufferSize") {
                config.bufferSize = static_cast<int32_t>(size);
            } else if (!parseSwitch(words[1], setting == "bufferFirst" ? config.bufferFirst : config.keepLogOpen)) {
                message = setting + " must be 0 or 1";
            }
        } else {
            message = "unknown setting '" + setting + "'";
        }
        if (message.empty()) {
            auto [previous, inserted] = firstLineOf.emplace(key, lineNumber);
            if (!inserted) {
                message = (setting == "call" ? words[1] + " is hooked" : setting + " is set") + " twice (first on line " +
                          std::to_string(previous->second) + ")";
            }
        }
        if (!message.empty()) {
            error = sourceName + ":" + std::to_string(lineNumber) + ": " + message;
            return false;
        }
    }
    return true;
}

bool readTraceConfig(const std::string& path, TraceConfig& config, std::string& error) {
    std::vector<char> bytes;
    if (!readUserFile(path, traceConfigRole, bytes, error)) {
        return false;
    }
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    return parseTraceConfig(text, path, knownAdaptor, config, error);
}
