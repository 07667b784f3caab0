// Placeholder until the trace installer lands: tracing is refused with a clear message.
#include "host/trace_installer.h"

bool installTrace(const std::string&, const std::string&, LoadedModule&, std::string& error) {
    error = "tracing is not available in this build";
    return false;
}

void stopTrace() {}
