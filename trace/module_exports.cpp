// The module file's identity and its one export table: the nameless system library with
// module_start, module_stop, traceSyscall and the variable module_info.
#include "platform/pspmodule.h"
#include "trace/call_wrapper.h"
#include "trace/trace_records.h"

PSP_MODULE_INFO("OmbrelTraceUser", PSP_MODULE_USER, 1, 0);

namespace {

const PspLibraryEntries<4> systemLibraryEntries = {
    {PSP_NID_MODULE_START, PSP_NID_MODULE_STOP, TRACE_NID_TRACE_SYSCALL, PSP_NID_MODULE_INFO},
    {reinterpret_cast<const void*>(&module_start), reinterpret_cast<const void*>(&module_stop),
     reinterpret_cast<const void*>(&traceSyscall), &module_info}};

PSP_EXPORT_TABLE(systemLibrary, nullptr, PSP_LIBRARY_SYSTEM, 1, 3, systemLibraryEntries);

}  // namespace
