// A module whose hand-written import table names a function the host layer does not have:
// the loader must refuse it, naming the identifier and its library.
#include "platform/pspmodule.h"
#include "tests/runner/modules/runner_test_module.h"

extern "C" int module_start(SceSize, void*) {
    return 0;
}

PSP_MODULE_INFO("UnknownImportModule", PSP_MODULE_USER, 1, 0);

namespace {

const PspLibraryEntries<2> systemExports = {
    {PSP_NID_MODULE_START, PSP_NID_MODULE_INFO},
    {reinterpret_cast<const void*>(&module_start), &module_info},
};

PSP_EXPORT_TABLE(systemLibrary, nullptr, PSP_LIBRARY_SYSTEM, 1, 1, systemExports);

const char libraryName[] = "NoSuchLibrary";
const uint32_t nids[1] = {RUNNER_TEST_UNKNOWN_NID};
PspImportSlot slots[1];

PSP_IMPORT_SECTION const SceLibraryStubTable imports = {libraryName, 0x0011, 0x4001, PSP_IMPORT_ENTRY_WORDS, 0, 1, nids, slots};

}  // namespace
