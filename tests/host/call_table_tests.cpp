// The table of calls: every call the modules may import, under the console's identifiers.
#include <cstring>
#include <set>

#include "host_fixture.h"
#include "platform/pspcalls.h"
#include "trace/trace_records.h"

namespace {

// One row of the reference table. The name is the key of the lookup; library and nid are then
// compared with the entry found.
struct Expected {
    const char* name;
    const char* library;
    uint32_t nid;
};

// The reference is kept apart from the host's own table, and the test compares both contents and
// size. A call added to or dropped from hostCalls() therefore needs the same change here. The
// order of the rows has no meaning, since each is looked up by name.
const Expected kConsoleCalls[] = {
    {"sceIoOpen", "IoFileMgrForUser", 0x109F50BC},
    {"sceIoWrite", "IoFileMgrForUser", 0x42EC03AC},
    {"sceIoRead", "IoFileMgrForUser", 0x6A638D83},
    {"sceIoLseek", "IoFileMgrForUser", 0x27EB27B8},
    {"sceIoClose", "IoFileMgrForUser", 0x810C4BC3},
    {"sceIoRemove", "IoFileMgrForUser", 0xF27A9C51},
    {"sceIoSync", "IoFileMgrForUser", 0xAB96437F},
    {"sceKernelLibcGettimeofday", "UtilsForUser", 0x71EC4271},
    {"sceKernelGetSystemTimeLow", "ThreadManForUser", 0x369ED59D},
    {"sceCtrlSetSamplingCycle", "sceCtrl", 0x6A2774F3},
    {"sceCtrlSetSamplingMode", "sceCtrl", 0x1F4011E6},
    {"sceCtrlReadBufferPositive", "sceCtrl", 0x1F803938},
    {"sceGeEdramGetAddr", "sceGe_user", 0xE47E40E4},
    {"sceDisplaySetMode", "sceDisplay", 0x0E20F177},
    {"sceDisplaySetFrameBuf", "sceDisplay", 0x289D82FE},
    {"sceDisplayWaitVblankStart", "sceDisplay", 0x984C27E7},
    {"sceKernelCreateThread", "ThreadManForUser", 0x446D8DE6},
    {"sceKernelStartThread", "ThreadManForUser", 0xF475845D},
    {"sceKernelCreateCallback", "ThreadManForUser", 0xE81CAF8F},
    {"sceKernelSleepThreadCB", "ThreadManForUser", 0x82826F70},
    {"sceKernelReferThreadStatus", "ThreadManForUser", 0x17C1684E},
    {"sceKernelGetThreadId", "ThreadManForUser", 0x293B45B8},
    {"sceKernelRegisterExitCallback", "LoadExecForUser", 0x4AC57943},
    {"sceKernelExitGame", "LoadExecForUser", 0x05572A5F},
    {"sceKernelAllocPartitionMemory", "SysMemUserForUser", 0x237DBD4F},
    {"sceKernelGetBlockHeadAddr", "SysMemUserForUser", 0x9D9A5BA1},
    {"sceKernelTotalFreeMemSize", "SysMemUserForUser", 0xF919F628},
    {"sceKernelMaxFreeMemSize", "SysMemUserForUser", 0xA291F107},
};

}  // namespace

class CallTableTest : public HostTest {};

TEST_F(CallTableTest, everyConsoleCallIsThereUnderItsIdentifier) {
    for (const Expected& expected : kConsoleCalls) {
        SCOPED_TRACE(expected.name);
        const HostCall* byName = hostFindCallByName(expected.name);
        // A missing name ends the test here, because the next checks read through the pointer.
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName->nid, expected.nid);
        EXPECT_STREQ(byName->library, expected.library);
        EXPECT_NE(byName->address, nullptr);
        // Compares pointers, not contents: both lookups must lead to the very same entry.
        EXPECT_EQ(hostFindCall(expected.nid), byName);
    }
    // The loop shows that each listed call is present; the equal count then rules out calls that
    // are not listed here.
    EXPECT_EQ(hostCalls().size(), sizeof kConsoleCalls / sizeof kConsoleCalls[0]);
}

TEST_F(CallTableTest, entriesPointAtTheHostFunctions) {
    // The table keeps functions of different signatures under one plain pointer type, so the
    // expected function is cast to that type for the comparison.
    EXPECT_EQ(hostFindCall(0x109F50BC)->address, reinterpret_cast<void (*)()>(&sceIoOpen));
    EXPECT_EQ(hostFindCall(0x05572A5F)->address, reinterpret_cast<void (*)()>(&sceKernelExitGame));
    std::set<uint32_t> identifiers;
    std::set<void (*)()> addresses;
    for (const HostCall& call : hostCalls()) {
        identifiers.insert(call.nid);
        addresses.insert(call.address);
    }
    // A set drops duplicates, so equal sizes mean that no two entries share an identifier or a
    // function.
    EXPECT_EQ(identifiers.size(), hostCalls().size());
    EXPECT_EQ(addresses.size(), hostCalls().size());
    // Lookups that match nothing, a null name included, must give a null pointer.
    EXPECT_EQ(hostFindCall(TRACE_NID_TRACE_SYSCALL), nullptr);
    EXPECT_EQ(hostFindCallByName("sceIoDopen"), nullptr);
    EXPECT_EQ(hostFindCallByName(nullptr), nullptr);
}
