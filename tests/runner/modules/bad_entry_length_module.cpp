// A module whose hand-written import table gives an entry length one word short.
#include "platform/pspmodule.h"
#include "platform/pspthreadman.h"

extern "C" int module_start(SceSize, void*) {
    return 0;
}

PSP_MODULE_INFO("BadEntryLengthModule", PSP_MODULE_USER, 1, 0);

namespace {

const char libraryName[] = "ThreadManForUser";
const uint32_t nids[1] = {0x369ED59Du};  // sceKernelGetSystemTimeLow
PspImportSlot slots[1];

PSP_IMPORT_SECTION const SceLibraryStubTable imports = {libraryName, 0x0011, 0x4001, PSP_IMPORT_ENTRY_WORDS - 1, 0, 1, nids, slots};

}  // namespace
