// The trace installer with the real plug-in: a stand-in module's import slots are redirected
// through traceSyscall, the calls still reach the host layer, the log shows them, and
// stopTrace puts the slots back after the stop line. Refused installs change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/module_loader.h"
#include "host/trace_installer.h"
#include "host/trace_log.h"
#include "platform/host/host_control.h"
#include "platform/pspcalls.h"
#include "trace/trace_records.h"
#include "tests/support/temporary_card.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A pointer as the call line shows it: at least eight digits, the whole address.
std::string hex8(const void* pointer) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// A module's import slots for three file calls, bound to the host layer as the loader binds them.
struct StandInModule {
    PspImportSlot openSlot = reinterpret_cast<PspImportSlot>(&sceIoOpen);
    PspImportSlot writeSlot = reinterpret_cast<PspImportSlot>(&sceIoWrite);
    PspImportSlot closeSlot = reinterpret_cast<PspImportSlot>(&sceIoClose);
    LoadedModule module;

    StandInModule() {
        module.path = "stand-in";
        module.imports = {importOf("sceIoOpen", &openSlot), importOf("sceIoWrite", &writeSlot),
                          importOf("sceIoClose", &closeSlot)};
    }

    static ModuleImport importOf(const char* name, PspImportSlot* slot) {
        ModuleImport import;
        import.library = "IoFileMgrForUser";
        import.name = name;
        import.nid = hostFindCallByName(name)->nid;
        import.slot = slot;
        return import;
    }

    SceUID open(const char* path, int flags) { return reinterpret_cast<decltype(&sceIoOpen)>(openSlot)(path, flags, 0777); }
    int write(SceUID fd, const char* text) {
        return reinterpret_cast<decltype(&sceIoWrite)>(writeSlot)(fd, text, static_cast<SceSize>(std::strlen(text)));
    }
    int close(SceUID fd) { return reinterpret_cast<decltype(&sceIoClose)>(closeSlot)(fd); }

    bool boundToHost() const {
        return openSlot == reinterpret_cast<PspImportSlot>(&sceIoOpen) &&
               writeSlot == reinterpret_cast<PspImportSlot>(&sceIoWrite) &&
               closeSlot == reinterpret_cast<PspImportSlot>(&sceIoClose);
    }
};

class TraceInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        ASSERT_TRUE(card.make("trace_installer", "ms0"));
        work = card.folder();
    }

    void TearDown() override {
        stopTrace();
        hostReset();
        card.remove();
    }

    std::string writeConfig(const std::string& text) {
        std::filesystem::path path = work / "trace.conf";
        std::ofstream(path) << text;
        return path.string();
    }

    // Expects log.txt to hold exactly the lines of opening path (giving fd) and closing it
    // as the calls configured by tracedCalls log them, then the stop line.
    void expectOpenAndCloseLogged(const char* path, SceUID fd) {
        std::string log = readFile(work / "ms0" / "log.txt");
        std::vector<std::string> lines = splitLines(log);
        ASSERT_EQ(lines.size(), 4u) << log;
        char fdText[16];
        std::snprintf(fdText, sizeof fdText, "0x%X", static_cast<unsigned>(fd));
        std::string call = "sceIoOpen " + hex8(path) + "('" + path + "'), 0x202, 0x1FF";
        EXPECT_TRUE(endsWith(lines[0], " - IN  " + call)) << lines[0];
        EXPECT_TRUE(endsWith(lines[1], " - OUT " + call + " = " + fdText)) << lines[1];
        EXPECT_TRUE(endsWith(lines[2], std::string(" - sceIoClose ") + fdText + " = 0x0")) << lines[2];
        EXPECT_EQ(lines[3], "OmbrelTrace - module_stop");
    }

    static constexpr const char* tracedCalls =
        "call sceIoOpen 3 2,0,0 logBefore+logAfter\n"
        "call sceIoClose 1 0 logAfter\n";

    TemporaryCard card;
    std::filesystem::path work;
    StandInModule standIn;
};

TEST_F(TraceInstallerTest, hookedCallsAreLoggedAndSlotsComeBack) {
    std::string config = writeConfig(std::string("bufferFirst 0\n") + tracedCalls);
    std::string error;
    ASSERT_TRUE(installTrace(config, "", standIn.module, error)) << error;
    EXPECT_NE(standIn.openSlot, reinterpret_cast<PspImportSlot>(&sceIoOpen));
    EXPECT_NE(standIn.closeSlot, reinterpret_cast<PspImportSlot>(&sceIoClose));
    EXPECT_EQ(standIn.writeSlot, reinterpret_cast<PspImportSlot>(&sceIoWrite)) << "only hooked calls are redirected";

    std::string again;
    EXPECT_FALSE(installTrace(config, "", standIn.module, again));
    EXPECT_EQ(again, "a trace is already installed");

    const char* path = "ms0:/data.bin";
    SceUID fd = standIn.open(path, PSP_O_WRONLY | PSP_O_CREAT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(standIn.write(fd, "hello"), 5);
    EXPECT_EQ(standIn.close(fd), 0);
    EXPECT_EQ(readFile(work / "ms0" / "data.bin"), "hello") << "the hooked calls reached the host layer";

    stopTrace();
    EXPECT_TRUE(standIn.boundToHost());
    SceUID later = standIn.open(path, PSP_O_RDONLY);
    ASSERT_GE(later, 0);
    EXPECT_EQ(standIn.close(later), 0);
    expectOpenAndCloseLogged(path, fd);
}

TEST_F(TraceInstallerTest, bufferedTextReachesTheLogEvenWithUserMemoryTaken) {
    // As ZELKOR's heap does at start-up: nothing is left for the plug-in to take its buffer from.
    SceUID everything = sceKernelAllocPartitionMemory(2, "block", 0, sceKernelMaxFreeMemSize(), nullptr);
    ASSERT_GE(everything, 0);
    const char* const modes[] = {
        "",                              // the buffer first, the stop line left in it
        "keepLogOpen 1\nbufferFirst 0\n",  // no log descriptor: every write fails into the buffer
    };
    for (const char* mode : modes) {
        std::filesystem::remove(work / "ms0" / "log.txt");
        std::string config = writeConfig(std::string(mode) + tracedCalls);
        std::string error;
        ASSERT_TRUE(installTrace(config, "", standIn.module, error)) << error;
        const char* path = "ms0:/data.bin";
        SceUID fd = standIn.open(path, PSP_O_WRONLY | PSP_O_CREAT);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(standIn.close(fd), 0);
        stopTrace();
        SCOPED_TRACE(mode);
        expectOpenAndCloseLogged(path, fd);
    }
}

TEST_F(TraceInstallerTest, badConfigurationChangesNothing) {
    std::string config = writeConfig("call sceIoOpen 3 2,0,0 logBefore\n\nbufferSize 2\n");
    std::string error;
    EXPECT_FALSE(installTrace(config, "", standIn.module, error));
    EXPECT_EQ(error, config + ":3: bufferSize must be at least 4");
    EXPECT_TRUE(standIn.boundToHost());
    EXPECT_FALSE(std::filesystem::exists(work / "ms0" / "log.txt"));
}

TEST_F(TraceInstallerTest, unusablePluginChangesNothing) {
    std::string config = writeConfig("call sceIoOpen 3 2,0,0 logBefore\n");
    std::string error;
    EXPECT_FALSE(installTrace(config, (work / "none.so").string(), standIn.module, error));
    EXPECT_EQ(error, "cannot read the trace plug-in '" + (work / "none.so").string() + "': No such file or directory");
    EXPECT_TRUE(standIn.boundToHost());

    EXPECT_FALSE(installTrace(config, ZELKOR_FILE, standIn.module, error));
    // The identifier's text as the number gives it, so the shared text is checked too.
    char nid[16];
    std::snprintf(nid, sizeof nid, "0x%08X", TRACE_NID_TRACE_SYSCALL);
    EXPECT_EQ(error, std::string(ZELKOR_FILE) + ": the trace plug-in exports no traceSyscall (" + nid + ")");
    EXPECT_TRUE(standIn.boundToHost());
}

// A log that cannot be written while the program runs is reported once the trace stops, naming
// its host path and the first failure: the plug-in's own writes (a full card cuts the first
// line short) as well as the installer's last write of the buffer (a folder in the log's place).
TEST_F(TraceInstallerTest, aLogThatFailsDuringTheRunIsReportedAtTheStop) {
    const std::string log = (work / "ms0" / "log.txt").string();
    struct Case {
        const char* name;
        const char* mode;
        std::function<void()> fault;
        std::string message;  // empty: the log was written
    };
    const Case cases[] = {
        {"written", "bufferFirst 0\n", [] {}, ""},
        {"card full", "bufferFirst 0\n", [] { hostSetCardFreeBytes(0); },
         "the trace log '" + log + "' could not be written: no space left on device"},
        {"card nearly full", "bufferFirst 0\n", [] { hostSetCardFreeBytes(20); },
         "the trace log '" + log + "' could not be written whole: the card is full"},
        {"folder in the log's place", "", [&] { std::filesystem::create_directory(log); },
         "the trace log '" + log + "' could not be written: is a directory"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(log);
        hostSetCardFreeBytes(-1);
        std::string error;
        ASSERT_TRUE(installTrace(writeConfig(std::string(test.mode) + tracedCalls), "", standIn.module, error))
            << error;
        test.fault();
        SceUID fd = standIn.open("ms0:/data.bin", PSP_O_WRONLY | PSP_O_CREAT);
        standIn.close(fd);
        stopTrace();
        std::string message;
        EXPECT_EQ(traceLogIncomplete(message), !test.message.empty());
        EXPECT_EQ(message, test.message);
    }
}

// The run line goes ahead of the plug-in's lines; a log that cannot be opened for appending
// refuses the run, naming the log's host path and the reason.
TEST_F(TraceInstallerTest, theRunLineOpensTheLogOrRefusesTheRun) {
    const std::filesystem::path log = work / "ms0" / "log.txt";
    std::string error;
    ASSERT_TRUE(startTraceLog("M.so", "t.conf", error)) << error;
    const std::string line = readFile(log);
    EXPECT_EQ(line.rfind("psphost - run ", 0), 0u) << line;
    EXPECT_TRUE(endsWith(line, "Z - module 'M.so' - trace configuration 't.conf'\n")) << line;
    EXPECT_EQ(line.size(), traceRunLine("M.so", "t.conf").size());
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

    std::filesystem::remove(log);
    std::filesystem::create_directory(log);
    EXPECT_FALSE(startTraceLog("M.so", "t.conf", error));
    EXPECT_EQ(error, "cannot write the trace log '" + log.string() + "': is a directory");

    std::filesystem::remove(log);
    hostSetCardFreeBytes(0);
    EXPECT_FALSE(startTraceLog("M.so", "t.conf", error));
    EXPECT_EQ(error, "cannot write the trace log '" + log.string() + "': no space left on device");
}

TEST_F(TraceInstallerTest, defaultPluginIsTheBuildsOwn) {
    EXPECT_EQ(defaultTracePlugin(), TRACE_PLUGIN_FILE);
    EXPECT_TRUE(std::filesystem::exists(defaultTracePlugin()));
}

}  // namespace
