// A module whose module_info, written by hand, puts its export tables at an address
// outside the module.
#include "platform/pspmodule.h"

extern "C" __attribute__((visibility("default"))) const SceModuleInfo module_info = {
    PSP_MODULE_USER, 0, 1, "OutsideTablesModule", nullptr,
    reinterpret_cast<const SceLibraryEntryTable*>(0x1000),
    reinterpret_cast<const SceLibraryEntryTable*>(0x1000 + sizeof(SceLibraryEntryTable)),
    nullptr, nullptr};
