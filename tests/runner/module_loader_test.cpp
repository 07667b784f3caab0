// The loader on real module files: binding imports by identifier, finding exports by
// identifier, running module_start on a host thread, and refusing broken files clearly.
#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "host/module_file_check.h"
#include "host/module_loader.h"
#include "host/screen_text.h"
#include "platform/host/host_control.h"
#include "platform/pspctrl.h"
#include "tests/runner/modules/runner_test_module.h"
#include "tests/support/temporary_card.h"

namespace {

std::string modulePath(const std::string& name) {
    return std::string(RUNNER_TEST_MODULE_DIR) + "/" + name + ".so";
}

// A file that cannot be opened comes back as an empty string with no error, so tests that depend
// on the contents check the size first.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test loads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test a reset host layer and a card folder of its own. Broken module files are written
// to the folder itself, while what a module writes to its card lands below it in ms0.
class ModuleLoader : public ::testing::Test {
protected:
    TemporaryCard card;
    std::string directory;

    void SetUp() override {
        hostReset();
        ASSERT_TRUE(card.make("runner_loader", "ms0"));
        directory = card.folder();
    }

    void TearDown() override {
        card.remove();
    }

    // Loads a file that must be refused and returns the message. EXPECT is used because gtest's
    // ASSERT macros need a function returning void. A refused load must also leave the handle
    // null, so there is nothing for the caller to unload.
    std::string loadError(const std::string& path) {
        LoadedModule module;
        std::string error;
        EXPECT_FALSE(loadModule(path, module, error)) << path;
        EXPECT_EQ(module.handle, nullptr);
        return error;
    }
};

TEST_F(ModuleLoader, bindsEveryImportByIdentifierAndFindsExportsByIdentifier) {
    LoadedModule module;
    std::string error;
    ASSERT_TRUE(loadModule(modulePath("RunnerTestModule"), module, error)) << error;
    EXPECT_STREQ(module.info->name, "RunnerTestModule");
    EXPECT_EQ(module.info->majorVersion, 1);

    std::set<std::string> names;
    for (const ModuleImport& import : module.imports) {
        // The host's own table, searched by the same identifier, supplies the expected address,
        // name and library for what the loader recorded.
        const HostCall* call = hostFindCall(import.nid);
        ASSERT_NE(call, nullptr);
        // The slot is the cell the loader filled in, so it must hold the address of the host's
        // function.
        EXPECT_EQ(*import.slot, call->address) << import.name;
        EXPECT_EQ(import.name, call->name);
        EXPECT_EQ(import.library, call->library);
        names.insert(import.name);
    }
    for (const char* used : {"sceIoOpen", "sceIoWrite", "sceIoClose", "sceKernelCreateThread", "sceKernelStartThread",
                             "sceKernelExitGame", "sceCtrlReadBufferPositive", "sceDisplayWaitVblankStart",
                             "sceGeEdramGetAddr", "sceKernelRegisterExitCallback"}) {
        EXPECT_EQ(names.count(used), 1u) << used;
    }
    // The import list holds what this module asks for, not every function the host offers.
    EXPECT_EQ(names.count("sceIoRemove"), 0u);

    EXPECT_EQ(findModuleExport(module, PSP_NID_MODULE_INFO), module.info);
    const void* exported = findModuleExport(module, RUNNER_TEST_FUNCTION_NID);
    auto twicePlusOne = reinterpret_cast<int (*)(int)>(const_cast<void*>(exported));
    // Checked before the call through the pointer. The function returns twice its argument plus
    // one: 20 gives 41.
    ASSERT_NE(twicePlusOne, nullptr);
    EXPECT_EQ(twicePlusOne(20), 41);
    EXPECT_NE(findModuleExport(module, PSP_NID_MODULE_START), nullptr);
    EXPECT_EQ(findModuleExport(module, 0x12345678u), nullptr);
    // Comes last because the exports found above lie in the loaded module and must not be used
    // once it is gone.
    unloadModule(module);
}

// Runs the test module in this process: its imports call the host layer, its threads run
// on the host layer, and it ends the program through sceKernelExitGame.
TEST_F(ModuleLoader, startedModuleRunsOnTheHostLayerUntilItEndsTheProgram) {
    // The exit handler captures these locals by reference and runs on the module's threads, so
    // they must outlive those threads. The mutex guards exitCalls. The handler only counts and
    // returns, which lets the test go on after the module has "ended the program", and see it end
    // twice.
    std::mutex mutex;
    std::condition_variable exited;
    int exitCalls = 0;
    hostSetVblankMode(HostVblankMode::virtualFrames);
    hostSetExitHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++exitCalls;
        exited.notify_all();
    });
    LoadedModule module;
    std::string error;
    ASSERT_TRUE(loadModule(modulePath("RunnerTestModule"), module, error)) << error;
    char argument[] = "the/module/path";
    // The size includes the terminating zero: 15 characters make 16 bytes. The text comes back in
    // the "start" line of the file checked at the end.
    ASSERT_EQ(startModule(module, sizeof argument, argument), 0);

    // The title shows on the decoded screen, drawn with the console's font.
    bool titleShown = false;
    // Polls because the module draws on its own thread: up to 3000 tries with 10 ms between them,
    // so about 30 s before giving up.
    for (int attempt = 0; attempt < 3000 && !titleShown; ++attempt) {
        std::vector<uint32_t> pixels;
        // The && skips the decoding while there is no frame to copy yet.
        titleShown = hostCopyFrame(pixels) && screenLine(decodeScreen(pixels), 0) == RUNNER_TEST_TITLE;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(titleShown);

    // SELECT+START: the main thread ends the program itself.
    hostSetButtons(PSP_CTRL_SELECT | PSP_CTRL_START);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait releases the lock so that the handler can take it. The predicate is tested
        // before sleeping too, so a call that came before the wait is not missed.
        ASSERT_TRUE(exited.wait_for(lock, std::chrono::seconds(60), [&] { return exitCalls == 1; }));
    }
    // The quit request: the exit callback ends it too, on the exit-callback thread.
    ASSERT_TRUE(hostRequestQuit());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(exited.wait_for(lock, std::chrono::seconds(60), [&] { return exitCalls == 2; }));
    }
    // No module thread may still be running when the module is stopped and unloaded, or it would
    // be executing code that has been unmapped.
    ASSERT_TRUE(hostWaitThreadsIdle(60000));
    EXPECT_EQ(stopModule(module, 0, nullptr), 0);
    // Read after stopModule, since the "stop" line is written last. The file holds one "exit" line
    // although the exit handler ran twice.
    EXPECT_EQ(readFile(directory + "/ms0/runner_test.txt"), "start the/module/path\nexit\nstop\n");
    unloadModule(module);
}

TEST_F(ModuleLoader, startModuleGivesTheErrorWhenItsThreadCannotBeCreated) {
    LoadedModule module;
    std::string error;
    ASSERT_TRUE(loadModule(modulePath("RunnerTestModuleNoCallback"), module, error)) << error;
    // Set after the load, so that the one failure falls on the thread startModule creates. The hit
    // count below shows that the error came from this fault and not from something earlier.
    hostInjectFault(HostFault::threadCreate, 1, HostFaultRepeat::once);
    EXPECT_LT(startModule(module, 0, nullptr), 0);
    EXPECT_EQ(hostFaultsHit(HostFault::threadCreate), 1);
    unloadModule(module);
}

TEST_F(ModuleLoader, refusesAnUnknownIdentifierNamingItAndItsLibrary) {
    // Compares the whole message, unlike the broken-file cases, which look for a part of it.
    EXPECT_EQ(loadError(modulePath("UnknownImportModule")),
              "'" + modulePath("UnknownImportModule") +
                  "' imports the unknown function 0xDEADBEEF from library 'NoSuchLibrary': the module cannot be "
                  "loaded");
}

TEST_F(ModuleLoader, brokenFilesGetClearMessages) {
    const std::string good = readFile(modulePath("RunnerTestModule"));
    // Catches a module that could not be read, and makes the cuts below meaningful: two thirds of
    // more than 4096 bytes is at least 2731, far past the ELF header, so truncated.so must fail on
    // what its header describes, not on its header's size.
    ASSERT_GT(good.size(), 4096u);
    writeFile(directory + "/text.so", "This is not a module.\n");
    writeFile(directory + "/empty.so", "");
    writeFile(directory + "/truncated.so", good.substr(0, good.size() * 2 / 3));
    // 20 bytes hold the 16 identification bytes but not the whole header, which takes 52 bytes in
    // a 32-bit file and 64 in a 64-bit one.
    writeFile(directory + "/header_only.so", good.substr(0, 20));
    // An ELF header of the other word size than this build's.
    const bool host64 = sizeof(void*) == 8;
    // 64 bytes are enough for a header of either word size, so the file is refused for its class
    // and not for being short.
    std::string otherClass(64, '\0');
    // After the magic come the class byte (1 is 32-bit, 2 is 64-bit) and the data byte (1 is
    // little-endian). The literal is split after \x7f because E is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    otherClass.replace(0, 6, host64 ? std::string("\x7f" "ELF\x01\x01") : std::string("\x7f" "ELF\x02\x01"));
    writeFile(directory + "/other_class.so", otherClass);
    const std::string ownClass = host64 ? "64-bit" : "32-bit";
    const std::string importEntryWords = std::to_string(PSP_IMPORT_ENTRY_WORDS);
    const std::string shortEntryWords = std::to_string(PSP_IMPORT_ENTRY_WORDS - 1);

    // Each message is the part that identifies the fault. The truncated file's entry stops at
    // "its", because which end is reported first, and at which byte, depends on how the module was
    // built. The words that depend on the word size are chosen with host64.
    const std::pair<std::string, std::string> cases[] = {
        {directory + "/missing.so", "cannot read the module file '" + directory + "/missing.so': No such file"},
        {directory, "the module file '" + directory + "' is a folder"},
        {directory + "/empty.so", "is not a module file: it is not an ELF file"},
        {directory + "/text.so", "is not a module file: it is not an ELF file"},
        {directory + "/other_class.so", "is not a module file: not a " + ownClass + " little-endian ELF file"},
        {directory + "/header_only.so", "is truncated: 20 bytes, shorter than an ELF header"},
        {directory + "/truncated.so", "is truncated: its"},
        {modulePath("NoModuleInfo"), "is not a module file: it exports no module_info"},
        {modulePath("BadEntryLengthModule"),
         "import table 0 ('ThreadManForUser') has an entry length of " + shortEntryWords + " words, not " +
             importEntryWords},
        {modulePath("OverlappingSlotsModule"), "import table 0's slots overlap import table 0's identifiers"},
        {modulePath("OutsideTablesModule"),
         std::string("malformed module_info: the export tables (0x00001000 to ") +
             (host64 ? "0x00001018" : "0x00001010") + ") lie outside the module"},
    };
    for (const auto& [path, message] : cases) {
        const std::string error = loadError(path);
        EXPECT_NE(error.find(message), std::string::npos) << path << " gave: " << error;
    }
}

// Offsets and counts of the headers near the top of their range: the check's arithmetic must
// not wrap to a small end inside the file. Each case edits one field of a good module's header or
// of its first program header.
TEST(ModuleFileCheck, offsetsAndCountsNearTheTopOfTheirRangeAreRefused) {
    const std::string good = readFile(modulePath("RunnerTestModule"));
    ElfW(Ehdr) header;
    ASSERT_GE(good.size(), sizeof header);
    // Copied out, because a string's bytes need not be aligned for the header type.
    std::memcpy(&header, good.data(), sizeof header);
    const std::string name = "'module.so'";
    std::string error;
    // The unedited module must pass, otherwise a refusal below would prove nothing about the edit.
    ASSERT_TRUE(checkModuleFile(reinterpret_cast<const unsigned char*>(good.data()), good.size(), name, error))
        << error;

    using Field = std::function<void(ElfW(Ehdr)&, ElfW(Phdr)&)>;
    // All ones in the width of the file's offsets: 2^64 - 1 or 2^32 - 1.
    const ElfW(Off) top = ~ElfW(Off){0};
    // A 64-bit file's fields can reach past 2^64, which the check must see without wrapping; a
    // 32-bit file's end past 2^32 is an ordinary end of 4294... in the check's 64-bit arithmetic.
    const auto pastTop = [](const std::string& what) {
        // 2^32 is 4294967296, so an end shortly past it starts with the digits 4294.
        return what + (sizeof(ElfW(Off)) == 8 ? " beyond byte 2^64" : " at byte 4294");
    };
    // In a 64-bit file top - 63 is 2^64 - 64, so a single 64-byte section header ends exactly at
    // 2^64, which wrapping arithmetic would take for 0. The cases with good.size() start a table
    // right at the end of the file, where even its first entry does not fit.
    const std::pair<Field, std::string> cases[] = {
        {[&](ElfW(Ehdr)& h, ElfW(Phdr)&) { h.e_shoff = top - 63; }, pastTop("its section headers end")},
        {[&](ElfW(Ehdr)& h, ElfW(Phdr)&) { h.e_shoff = top - h.e_shentsize + 1; },
         pastTop("its section headers end")},
        {[&](ElfW(Ehdr)& h, ElfW(Phdr)&) { h.e_shoff = good.size(); }, "its section headers end at byte"},
        {[&](ElfW(Ehdr)& h, ElfW(Phdr)&) { h.e_phoff = top - 7; }, pastTop("its program headers end")},
        {[&](ElfW(Ehdr)& h, ElfW(Phdr)&) { h.e_phoff = good.size(); }, "its program headers end at byte"},
        {[&](ElfW(Ehdr)&, ElfW(Phdr)& p) {
             // 2^64 - 2 plus 2 is exactly 2^64, which would wrap to 0.
             p.p_offset = top - 1;
             p.p_filesz = 2;
         },
         pastTop("its segment 0 ends")},
        {[&](ElfW(Ehdr)&, ElfW(Phdr)& p) {
             // 64 plus 2^64 - 1 would wrap to 63, an end that looks well inside the file.
             p.p_offset = 64;
             p.p_filesz = top;
         },
         pastTop("its segment 0 ends")},
        {[&](ElfW(Ehdr)&, ElfW(Phdr)& p) {
             // The smallest overshoot, one byte past the end, with no wrapping involved.
             p.p_offset = 1;
             p.p_filesz = good.size();
         },
         "its segment 0 ends at byte " + std::to_string(good.size() + 1)},
    };
    for (const auto& [edit, message] : cases) {
        SCOPED_TRACE(message);
        std::string bytes = good;
        ElfW(Ehdr) edited = header;
        ElfW(Phdr) segment;
        // Taken from the good file for every case, so edits do not add up from one case to the
        // next.
        std::memcpy(&segment, good.data() + header.e_phoff, sizeof segment);
        edit(edited, segment);
        std::memcpy(&bytes[0], &edited, sizeof edited);
        // Written at the original header's e_phoff, not the edited one, which in some cases points
        // far outside the string.
        std::memcpy(&bytes[header.e_phoff], &segment, sizeof segment);
        EXPECT_FALSE(checkModuleFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), name, error));
        // rfind from position 0 matches only at the start, so the message must begin with the name
        // exactly as it was passed in, quotes included.
        EXPECT_EQ(error.rfind(name + " is truncated: ", 0), 0u) << error;
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
}

}  // namespace
