// The plug-in file as a loader sees it: its identity, its one export table and imports of
// console calls only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/host/host_control.h"
#include "platform/pspmodule.h"
#include "trace/trace_records.h"

namespace {

// Loads the built plug-in afresh for each test, looks up its module_info symbol and checks the
// tables reachable from it. These tables lie inside the loaded object, so info and every pointer
// taken from it are valid only until TearDown closes the handle.
class ModuleFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        handle = dlopen(TRACE_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        info = static_cast<const SceModuleInfo*>(dlsym(handle, "module_info"));
        ASSERT_NE(info, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then there may be no handle to close.
        if (handle != nullptr) {
            dlclose(handle);
        }
    }

    void* handle = nullptr;
    const SceModuleInfo* info = nullptr;
};

TEST_F(ModuleFileTest, identifiesItselfAsAUserModule) {
    EXPECT_STREQ(info->name, "OmbrelTraceUser");
    EXPECT_EQ(info->attributes, PSP_MODULE_USER);
    EXPECT_EQ(info->majorVersion, 1);
    EXPECT_EQ(info->minorVersion, 0);
}

TEST_F(ModuleFileTest, exportsItsEntriesFromTheNamelessSystemLibraryOnly) {
    ASSERT_EQ(info->exportEnd - info->exportStart, 1);
    const SceLibraryEntryTable& library = *info->exportStart;
    EXPECT_EQ(library.libraryName, nullptr);
    EXPECT_EQ(library.attributes, PSP_LIBRARY_SYSTEM);
    EXPECT_EQ(library.entryLength, PSP_EXPORT_ENTRY_WORDS);
    // Both counts are asserted before the tables are indexed: three functions and one variable
    // make the four entries read below.
    ASSERT_EQ(library.functionCount, 3);
    ASSERT_EQ(library.variableCount, 1);
    const uint32_t* nids = static_cast<const uint32_t*>(library.entries);
    // The addresses follow the four identifiers at the next word boundary.
    const void* const* addresses = reinterpret_cast<const void* const*>(
        static_cast<const char*>(library.entries) + PSP_EXPORT_ADDRESSES_OFFSET(4));
    EXPECT_EQ(nids[0], PSP_NID_MODULE_START);
    EXPECT_EQ(nids[1], PSP_NID_MODULE_STOP);
    EXPECT_EQ(nids[2], TRACE_NID_TRACE_SYSCALL);
    EXPECT_EQ(nids[3], PSP_NID_MODULE_INFO);
    // Identifiers and addresses run in parallel, functions first. Entry 3 is the variable, and its
    // address must be the very structure that dlsym found.
    EXPECT_EQ(addresses[3], info);

    // Nothing has entered the plug-in yet: both entries only answer 0.
    auto moduleStart = reinterpret_cast<PspModuleEntry>(const_cast<void*>(addresses[0]));
    auto moduleStop = reinterpret_cast<PspModuleEntry>(const_cast<void*>(addresses[1]));
    EXPECT_EQ(moduleStart(0, nullptr), 0);
    EXPECT_EQ(moduleStop(0, nullptr), 0);
}

TEST_F(ModuleFileTest, importsOnlyConsoleCallsOfThreeLibraries) {
    const std::set<std::string> allowed = {"IoFileMgrForUser", "SysMemUserForUser", "ThreadManForUser"};
    // Without this an empty import table would skip the loop and pass.
    ASSERT_GT(info->importEnd - info->importStart, 0);
    for (const SceLibraryStubTable* library = info->importStart; library < info->importEnd; ++library) {
        EXPECT_EQ(allowed.count(library->libraryName), 1u) << library->libraryName;
        for (int i = 0; i < library->functionCount; ++i) {
            const HostCall* known = hostFindCall(library->nids[i]);
            // Stops here for an unknown identifier, because the next line reads through the
            // pointer.
            ASSERT_NE(known, nullptr) << std::hex << library->nids[i];
            EXPECT_STREQ(known->library, library->libraryName);
        }
    }
}

}  // namespace
