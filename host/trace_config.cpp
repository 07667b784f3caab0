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

// Parses the words of a call line, whose count is right; false with a message.
bool parseCall(const std::vector<std::string>& words, bool (*knownCall)(const std::string&),
               TraceCallSetting& call, std::string& message) {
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

// One line of the configuration, split into words, the setting's name first.
struct Line {
    const std::vector<std::string>& words;
    int number;
    bool (*knownCall)(const std::string&);
};

// Applies a line whose word count is right; false with a message.
using SettingParser = bool (*)(const Line& line, TraceConfig& config, std::string& message);

bool parseCallLine(const Line& line, TraceConfig& config, std::string& message) {
    TraceCallSetting call;
    call.line = line.number;
    if (!parseCall(line.words, line.knownCall, call, message)) {
        return false;
    }
    config.calls.push_back(call);
    return true;
}

bool parseBufferSize(const Line& line, TraceConfig& config, std::string& message) {
    uint32_t size = 0;
    if (!parseNumber(line.words[1], UINT32_MAX, size)) {
        message = "bad number '" + line.words[1] + "'";
        return false;
    }
    if (size < static_cast<uint32_t>(minimumBufferSize)) {
        message = "bufferSize must be at least 4";
        return false;
    }
    if (size > static_cast<uint32_t>(maximumBufferSize)) {
        message = "bufferSize must be at most 16777216";
        return false;
    }
    config.bufferSize = static_cast<int32_t>(size);
    return true;
}

bool parseSwitchSetting(const Line& line, bool& value, std::string& message) {
    if (!parseSwitch(line.words[1], value)) {
        message = line.words[0] + " must be 0 or 1";
        return false;
    }
    return true;
}

bool parseBufferFirst(const Line& line, TraceConfig& config, std::string& message) {
    return parseSwitchSetting(line, config.bufferFirst, message);
}

bool parseKeepLogOpen(const Line& line, TraceConfig& config, std::string& message) {
    return parseSwitchSetting(line, config.keepLogOpen, message);
}

// What a line sets, for the check that nothing is set twice: the setting itself, or one call
// for each call line.
enum class SetOnce { perSetting, perCall };

struct SettingForm {
    const char* name;
    const char* takes;  // the words after the name, as the message for a wrong count shows them
    size_t wordCount;   // with the name
    SetOnce once;
    SettingParser parse;
};

const SettingForm settingForms[] = {
    {"call", "NAME ARGCOUNT TYPES FLAGS", 5, SetOnce::perCall, parseCallLine},
    {"bufferSize", "BYTES", 2, SetOnce::perSetting, parseBufferSize},
    {"bufferFirst", "0|1", 2, SetOnce::perSetting, parseBufferFirst},
    {"keepLogOpen", "0|1", 2, SetOnce::perSetting, parseKeepLogOpen},
};

const SettingForm* findSetting(const std::string& name) {
    for (const SettingForm& form : settingForms) {
        if (name == form.name) {
            return &form;
        }
    }
    return nullptr;
}

// Applies one line; false with a message. firstLineOf holds what earlier lines set.
bool parseSettingLine(const Line& line, TraceConfig& config, std::map<std::string, int>& firstLineOf,
                      std::string& message) {
    const std::string& name = line.words[0];
    const SettingForm* form = findSetting(name);
    if (form == nullptr) {
        message = "unknown setting '" + name + "'";
        return false;
    }
    if (line.words.size() != form->wordCount) {
        message = "expected '" + name + " " + form->takes + "'";
        return false;
    }
    if (!form->parse(line, config, message)) {
        return false;
    }
    const bool perCall = form->once == SetOnce::perCall;
    auto [previous, inserted] = firstLineOf.emplace(perCall ? name + " " + line.words[1] : name, line.number);
    if (!inserted) {
        message = (perCall ? line.words[1] + " is hooked" : name + " is set") + " twice (first on line " +
                  std::to_string(previous->second) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool parseTraceConfig(std::istream& text, const std::string& sourceName, bool (*knownCall)(const std::string&),
                      TraceConfig& config, std::string& error) {
    config = TraceConfig{};
    std::map<std::string, int> firstLineOf;  // settings and hooked calls seen so far
    int lineNumber = 0;
    for (std::string line; std::getline(text, line);) {
        ++lineNumber;
        const std::vector<std::string> words = splitWords(line.substr(0, line.find('#')));
        if (words.empty()) {
            continue;
        }
        std::string message;
        if (!parseSettingLine(Line{words, lineNumber, knownCall}, config, firstLineOf, message)) {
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
