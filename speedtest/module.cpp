// The module's identity, its exports and the runtime start-up: module_start starts the
// main thread, whose routine hands the argument block to main as a list of strings.
#include "platform/pspmodule.h"
#include "speedtest/startup.h"

int main(int argc, char** argv);

extern "C" int module_start(SceSize argLength, void* argPointer);

PSP_MODULE_INFO("ZELKOR", PSP_MODULE_USER, 1, 1);

namespace {

const PspLibraryEntries<2> systemExports = {
    {PSP_NID_MODULE_START, PSP_NID_MODULE_INFO},
    {reinterpret_cast<const void*>(&module_start), &module_info},
};

PSP_EXPORT_TABLE(systemLibrary, nullptr, PSP_LIBRARY_SYSTEM, 1, 1, systemExports);

// The runtime's thread routine: main's arguments are the strings of the block that the
// platform copied onto this thread's stack.
int userMainThread(SceSize argLength, void* argPointer) {
    char* argv[MAX_MAIN_ARGUMENTS + 1];
    int argc = splitArguments(argLength, static_cast<char*>(argPointer), argv, MAX_MAIN_ARGUMENTS);
    return main(argc, argv);
}

}  // namespace

extern "C" int module_start(SceSize argLength, void* argPointer) {
    startMainThread(argLength, argPointer, userMainThread);
    return 0;
}
