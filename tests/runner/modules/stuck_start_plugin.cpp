// A trace plug-in whose module_start never returns: it sleeps for good. The runner's --timeout
// must still end a run that installs it, although the runner's main thread waits for it.
#include "platform/pspmodule.h"
#include "platform/pspthreadman.h"
#include "trace/trace_records.h"

extern "C" int module_start(SceSize, void*) {
    for (;;) {
        sceKernelSleepThreadCB();
    }
}

namespace {

// What the installer finds under traceSyscall's identifier; module_start never returns, so no
// hooked call ever gets here.
uint64_t noTrace() {
    return 0;
}

}  // namespace

PSP_MODULE_INFO("StuckStartPlugin", PSP_MODULE_USER, 1, 0);

namespace {

const PspLibraryEntries<3> systemExports = {
    {PSP_NID_MODULE_START, TRACE_NID_TRACE_SYSCALL, PSP_NID_MODULE_INFO},
    {reinterpret_cast<const void*>(&module_start), reinterpret_cast<const void*>(&noTrace), &module_info},
};

PSP_EXPORT_TABLE(systemLibrary, nullptr, PSP_LIBRARY_SYSTEM, 1, 2, systemExports);

}  // namespace
