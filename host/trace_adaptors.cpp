/*
 * Builds the table of adaptors from the platform's call list, once on first use, and looks calls
 * up in it by name.
 */
#include "host/trace_adaptors.h"

#include "platform/pspcalls.h"

// Only name is used: CallAdaptor deduces the signature from the function's address.
#define TRACE_ADAPTOR_ENTRY(library, result, name, parameters, arguments)                                \
    {#name, &CallAdaptor<&name>::record, reinterpret_cast<PspImportSlot>(&CallAdaptor<&name>::adaptor), \
     &CallAdaptor<&name>::target, &CallAdaptor<&name>::timingIndex, CallAdaptor<&name>::resultKind},

const std::vector<TraceAdaptor>& traceAdaptors() {
    static const std::vector<TraceAdaptor> adaptors = {PSP_ALL_CALLS(TRACE_ADAPTOR_ENTRY)};
    return adaptors;
}

const TraceAdaptor* findTraceAdaptor(const std::string& name) {
    for (const TraceAdaptor& adaptor : traceAdaptors()) {
        if (name == adaptor.name) {
            return &adaptor;
        }
    }
    return nullptr;
}
