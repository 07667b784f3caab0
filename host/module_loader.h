// Loads a module file in the host module file format, binds its imports to the host
// layer's table of calls by function identifier, and finds its exports by identifier,
// as the console's loader does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pspmodule.h"

// One bound import of a loaded module: the slot the loader wrote and what it wrote there.
struct ModuleImport {
    std::string library;
    std::string name;  // the host layer's name for the identifier
    uint32_t nid = 0;
    PspImportSlot* slot = nullptr;
};

struct LoadedModule {
    std::string path;
    void* handle = nullptr;  // dlopen handle
    const SceModuleInfo* info = nullptr;
    std::vector<ModuleImport> imports;
};

// Loads the file and binds every import. On failure returns false and puts a message
// for the user in error (a missing file, a file that is no module, a malformed table, an
// identifier the host layer does not know, named in hexadecimal with its library).
// The file's tables are checked before they are used: every table and every pointer in
// them must lie inside the loaded object, and every slot in a writable part of it.
bool loadModule(const std::string& path, LoadedModule& module, std::string& error);

// Closes the module's file (dlclose) and clears the record. Only once no thread runs its code.
void unloadModule(LoadedModule& module);

// Finds an exported function or variable of the nameless system library by identifier;
// null when the module does not export it.
const void* findModuleExport(const LoadedModule& module, uint32_t nid);

// Runs module_start (argLength, argPointer) on a new thread of the host layer, as the
// loader does (priority 32, 256 KiB stack), and returns its result, or a negative
// error when it cannot be run. The argument block is copied onto that thread's stack.
int startModule(const LoadedModule& module, SceSize argLength, void* argPointer);

// Runs module_stop the same way if the module exports it; 0 when it has none.
int stopModule(const LoadedModule& module, SceSize argLength, void* argPointer);

// Runs module_stop without arguments as stopModule does, but waits for it only until deadline:
// false when it has not returned by then (its thread goes on), true with its result (0 when the
// module has none) otherwise.
bool stopModuleBefore(const LoadedModule& module, std::chrono::steady_clock::time_point deadline, int& result);
