// The trace installer's configuration file: which platform calls to hook, how their call
// lines look, and how the plug-in's log writer is set up. The format is described in
// docs/trace-installer.md.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// One `call` line: a platform call to hook and what its TracedCall gets.
struct TraceCallSetting {
    std::string name;
    int32_t argCount = 0;
    uint32_t argTypes = 0;  // 4 bits per argument, the first in bits 0 to 3
    uint32_t flags = 0;
    int line = 0;
};

struct TraceConfig {
    int32_t bufferSize = 65536;
    bool bufferFirst = true;
    bool keepLogOpen = false;
    std::vector<TraceCallSetting> calls;  // in the order of the file
};

// Parses a configuration from text; sourceName prefixes every message. A call name is
// accepted when knownCall(name) is true. On the first bad line returns false with
// "SOURCE:LINE: message" in error; config is then unspecified.
bool parseTraceConfig(std::istream& text, const std::string& sourceName, bool (*knownCall)(const std::string&),
                      TraceConfig& config, std::string& error);

// Reads and parses the file at path, accepting the calls the trace adaptors cover. False with
// the reason when it cannot be read or is no regular file (host/input_file.h), or as
// parseTraceConfig.
bool readTraceConfig(const std::string& path, TraceConfig& config, std::string& error);
