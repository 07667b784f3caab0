// A module whose hand-written import table has its slots on its own identifier list: binding
// the slots would overwrite the identifiers.
#include "platform/pspmodule.h"

extern "C" int module_start(SceSize, void*) {
    return 0;
}

PSP_MODULE_INFO("OverlappingSlotsModule", PSP_MODULE_USER, 1, 0);

namespace {

const char libraryName[] = "ThreadManForUser";
uint32_t nids[1] = {0x369ED59Du};  // sceKernelGetSystemTimeLow

PSP_IMPORT_SECTION const SceLibraryStubTable imports = {
    libraryName, 0x0011, 0x4001, PSP_IMPORT_ENTRY_WORDS, 0, 1, nids, reinterpret_cast<PspImportSlot*>(nids)};

}  // namespace
