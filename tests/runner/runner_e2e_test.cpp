// End-to-end runs of psphost as a user runs it: with scripts, with broken module files,
// with ZELKOR, and in a terminal (under tmux).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "host/exit_status.h"
#include "host/module_loader.h"
#include "host/screen_text.h"
#include "tests/runner/modules/runner_test_module.h"
#include "tests/runner/modules/sandbox_probe.h"
#include "tests/runner/probe_report.h"
#include "tests/runner/psphost_command.h"
#include "tests/runner/run_process.h"
#include "platform/host/host_control.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

// The statuses are the runner's interface (docs/runner.md): the tests name them, and their numbers
// must not move.
static_assert(exitCode(ExitStatus::ended) == 0 && exitCode(ExitStatus::failed) == 1 &&
                  exitCode(ExitStatus::setupError) == 2 && exitCode(ExitStatus::scriptFailed) == 3 &&
                  exitCode(ExitStatus::timedOut) == 4 && exitCode(ExitStatus::moduleCrashed) == 5,
              "the exit statuses docs/runner.md lists");

const std::string zelkorTitle = "Zelkor  v1.0 ( Press X for help )";
// Every run is bounded, so that a hang fails the test (status 4) instead of blocking it.
const std::string runBound = "120";


std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Part of each one-line notice of a sandbox layer the system or the build does not offer: no
// Landlock, no system-call filter, no capability drop (qemu-user and the mipsel build have none).
const std::string sandboxNotice = "; the module runs with";

// Standard error without those notices, which come first: what the run itself printed.
std::string withoutSandboxNotice(std::string err) {
    while (firstLine(err).find(sandboxNotice) != std::string::npos) {
        err = err.substr(err.find('\n') + 1);
    }
    return err;
}

// Standard error without the line qemu-user prints when the process it runs dies of a signal: the
// emulator's, not psphost's.
std::string withoutEmulatorNotice(const std::string& err) {
    const std::string notice = "qemu: uncaught target signal";
    std::string kept;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(notice, 0) != 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

// The Landlock ABI version this system offers psphost; 0 for none.
int landlockAbi() {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return version > 0 ? static_cast<int>(version) : 0;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The screen text of a PNG screenshot, read back with stb_image and the runner's decoder.
std::string pngScreenText(const std::string& path) {
    int width = 0;
    int height = 0;
    int channels = 0;
    unsigned char* rgb = stbi_load(path.c_str(), &width, &height, &channels, 3);
    EXPECT_NE(rgb, nullptr) << path;
    if (rgb == nullptr) {
        return "";
    }
    EXPECT_EQ(width, screenWidth);
    EXPECT_EQ(height, screenHeight);
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    for (size_t index = 0; index < pixels.size(); ++index) {
        pixels[index] = 0xFF000000u | rgb[3 * index] | (rgb[3 * index + 1] << 8) | (rgb[3 * index + 2] << 16);
    }
    stbi_image_free(rgb);
    return screenText(decodeScreen(pixels));
}

class Runner : public ::testing::Test {
protected:
    // The card folder ms0 exists beforehand, so that standard error holds only what the run printed.
    Runner() { mkdir(file("ms0").c_str(), 0755); }

    TemporaryDirectory directory;

    std::string file(const std::string& name) const {
        return directory.path() + "/" + name;
    }

    // Runs psphost with a script on the module, on the card folder ms0; extra options go before
    // the module file.
    ProcessResult runScript(const std::string& module, const std::string& script,
                            std::vector<std::string> options = {}) {
        writeTextFile(file("script.txt"), script);
        std::vector<std::string> arguments = psphostCommand();
        arguments.insert(arguments.end(),
                         {"--card", file("ms0"), "--timeout", runBound, "--script", file("script.txt")});
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(module);
        return runProcess(arguments, directory.path());
    }

    ProcessResult run(const std::vector<std::string>& options) {
        std::vector<std::string> arguments = psphostCommand();
        arguments.insert(arguments.end(), options.begin(), options.end());
        return runProcess(arguments, directory.path());
    }
};

TEST_F(Runner, aScriptDrivesTheModuleAndQuitEndsItThroughTheExitCallback) {
    const std::string module = testModule("RunnerTestModule");
    const ProcessResult result = runScript(module,
                                           "wait-text " RUNNER_TEST_TITLE " 600\n"
                                           "press CROSS 3    # hold for three frames\n"
                                           "wait-text Buttons 0x4000 100\n"
                                           "wait-text Buttons 0x0000 100\n"
                                           "screen\n"
                                           "hold L+R\n"
                                           "wait-text Buttons 0x0300 100\n"
                                           "screen\n"
                                           "quit\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
    EXPECT_EQ(withoutSandboxNotice(result.err), "");
    const std::string screen = RUNNER_TEST_TITLE "\nButtons 0x0000\n" + std::string(32, '\n');
    const std::string held = RUNNER_TEST_TITLE "\nButtons 0x0300\n" + std::string(32, '\n');
    EXPECT_EQ(result.out, screen + held);
    // module_start got the module's path as its argument, as on the console.
    EXPECT_EQ(readTextFile(file("ms0/runner_test.txt")), "start " + module + "\n");
}

TEST_F(Runner, theModuleEndingTheProgramItselfPrintsTheScreenWithScreen) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "wait-text " RUNNER_TEST_TITLE "\n"
                                           "hold SELECT+START\n"
                                           "wait 100000\n",
                                           {"--screen"});
    EXPECT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
    EXPECT_EQ(result.out, RUNNER_TEST_TITLE "\nButtons 0x0009\n" + std::string(32, '\n'));
    EXPECT_NE(readTextFile(file("ms0/runner_test.txt")).find("exit\n"), std::string::npos);
}

TEST_F(Runner, withoutAnExitCallbackTheRunnerEndsTheProgramOnQuit) {
    const ProcessResult result =
        runScript(testModule("RunnerTestModuleNoCallback"), "wait-text " RUNNER_TEST_TITLE "\nquit\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::ended));
    EXPECT_NE(result.err.find("the module has registered no exit callback: the runner ends the program"),
              std::string::npos)
        << result.err;
}

TEST_F(Runner, whenEveryModuleThreadIsIdleTheRestOfTheScriptRunsAtOnce) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "wait-text " RUNNER_TEST_TITLE "\n"
                                           "press TRIANGLE\n"
                                           "wait 100000000\n"
                                           "wait-text Sleeping\n"
                                           "screen\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
    EXPECT_EQ(result.out, RUNNER_TEST_TITLE "\nButtons 0x1000\nSleeping\n" + std::string(31, '\n'));
}

TEST_F(Runner, aWaitTextNotSeenInTimeExitsWith3AndTheScreenOnStandardError) {
    const ProcessResult result =
        runScript(testModule("RunnerTestModule"), "wait 5\nwait-text Never shown 30\nquit\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::scriptFailed));
    EXPECT_NE(result.err.find("script line 2: the screen did not show \"Never shown\" within 30 frames"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(RUNNER_TEST_TITLE "\nButtons 0x0000\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(Runner, aScriptErrorExitsWith2NamingTheLineBeforeTheModuleStarts) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"), "wait 1\n\nprss CROSS\nquit\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("line 3: unknown command 'prss'"), std::string::npos) << result.err;
    EXPECT_FALSE(exists(file("ms0/runner_test.txt")));
}

TEST_F(Runner, screenshotsDecodeToTheScreenText) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "hold CIRCLE\n"
                                           "wait-text Buttons 0x2000\n"
                                           "screenshot " + file("during.png") + "\n"
                                           "quit\n",
                                           {"--screen", "--screenshot", file("end.png")});
    ASSERT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
    EXPECT_EQ(firstLine(result.out), RUNNER_TEST_TITLE);
    EXPECT_EQ(pngScreenText(file("end.png")), result.out);
    EXPECT_EQ(pngScreenText(file("during.png")), result.out);
}

TEST_F(Runner, theTimeoutEndsTheRunWith4AndTheScreenOnStandardError) {
    const ProcessResult result =
        runScript(testModule("RunnerTestModule"), "wait-text " RUNNER_TEST_TITLE "\nwait 100000000\n",
                  {"--vblank", "real", "--timeout", "1"});
    EXPECT_EQ(result.status, exitCode(ExitStatus::timedOut));
    EXPECT_NE(result.err.find("timed out after 1 seconds"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(RUNNER_TEST_TITLE), std::string::npos) << result.err;
}

TEST_F(Runner, brokenModuleFilesExitWith1AndAClearMessage) {
    writeTextFile(file("text.so"), "not a module\n");
    const std::string good = readTextFile(testModule("RunnerTestModule"));
    writeTextFile(file("truncated.so"), good.substr(0, good.size() / 2));
    const std::pair<std::string, std::string> cases[] = {
        {file("missing.so"), "cannot read the module file '" + file("missing.so") + "': No such file"},
        {file("text.so"), "is not a module file: it is not an ELF file"},
        {file("truncated.so"), "is truncated"},
        {testModule("NoModuleInfo"), "it exports no module_info"},
        {testModule("UnknownImportModule"), "imports the unknown function 0xDEADBEEF from library 'NoSuchLibrary'"},
    };
    for (const auto& [module, message] : cases) {
        const ProcessResult result = runScript(module, "quit\n");
        EXPECT_EQ(result.status, exitCode(ExitStatus::failed)) << module;
        EXPECT_EQ(result.err.rfind("psphost: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
}

// psphost's command bounded from outside: a runner that ignores its own --timeout is killed
// (status 128 + 9) instead of holding up the test.
std::vector<std::string> boundedPsphostCommand() {
    std::vector<std::string> command = {"timeout", "-s", "KILL", "60"};
    const std::vector<std::string> psphost = psphostCommand();
    command.insert(command.end(), psphost.begin(), psphost.end());
    return command;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Files that are no regular file, made in a test's folder: what psphost must refuse in place of
// a file it reads or writes, and the word its message uses.
struct OddFile {
    const char* kind;
    std::string (*make)(const std::string& directory);
};

const OddFile oddFiles[] = {
    {"a named pipe",
     [](const std::string& directory) {
         const std::string path = directory + "/fifo";
         EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
         return path;
     }},
    {"a folder",
     [](const std::string& directory) {
         const std::string path = directory + "/folder";
         EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
         return path;
     }},
    {"a character device", [](const std::string&) { return std::string("/dev/null"); }},
    {"a socket",
     [](const std::string& directory) {
         const std::string path = directory + "/socket";
         const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
         close(listener);
         return path;
     }},
};

// Where a file the user names goes, how psphost's messages name it, and the status its refusal
// gives. The other files of the run are good ones.
struct FileRole {
    const char* name;
    ExitStatus status;
    std::vector<std::string> (*options)(const std::string& odd, const std::string& directory);
};

const FileRole fileRoles[] = {
    {"the module file", ExitStatus::failed,
     [](const std::string& odd, const std::string&) { return std::vector<std::string>{odd}; }},
    {"the script", ExitStatus::setupError,
     [](const std::string& odd, const std::string&) {
         return std::vector<std::string>{"--script", odd, testModule("RunnerTestModule")};
     }},
    {"the trace configuration", ExitStatus::setupError,
     [](const std::string& odd, const std::string& directory) {
         return std::vector<std::string>{"--script", directory + "/script.txt", "--trace", odd,
                                         testModule("RunnerTestModule")};
     }},
    {"the trace plug-in", ExitStatus::setupError,
     [](const std::string& odd, const std::string& directory) {
         return std::vector<std::string>{"--script",       directory + "/script.txt", "--trace", directory + "/trace.conf",
                                         "--trace-plugin", odd,                        testModule("RunnerTestModule")};
     }},
    {"the screenshot", ExitStatus::failed,
     [](const std::string& odd, const std::string& directory) {
         return std::vector<std::string>{"--script", directory + "/script.txt", "--screenshot", odd,
                                         testModule("RunnerTestModule")};
     }},
};

// Each file a run opens for the user, replaced by each kind of file that is no regular file: the
// run ends at once, before the module starts, with one line that names the file and what it is.
TEST_F(Runner, filesThatAreNoRegularFileAreRefusedAtOnce) {
    writeTextFile(file("script.txt"), "wait-text " RUNNER_TEST_TITLE " 600\nquit\n");
    writeTextFile(file("trace.conf"), "call sceIoOpen 3 2,0,0 logBefore+logAfter\n");
    for (const FileRole& role : fileRoles) {
        for (const OddFile& odd : oddFiles) {
            SCOPED_TRACE(std::string(role.name) + " is " + odd.kind);
            TemporaryDirectory place;
            const std::string path = odd.make(place.path());
            std::vector<std::string> arguments = boundedPsphostCommand();
            arguments.insert(arguments.end(), {"--card", file("ms0"), "--timeout", "5"});
            const std::vector<std::string> options = role.options(path, directory.path());
            arguments.insert(arguments.end(), options.begin(), options.end());
            const auto start = std::chrono::steady_clock::now();
            const ProcessResult result = runProcess(arguments, directory.path());
            EXPECT_LT(secondsSince(start), 4.0);
            EXPECT_EQ(result.status, exitCode(role.status)) << result.err;
            EXPECT_EQ(result.err, "psphost: " + std::string(role.name) + " '" + path + "' is " + odd.kind + "\n");
            EXPECT_FALSE(exists(file("ms0/runner_test.txt")));
            EXPECT_TRUE(path == "/dev/null" || exists(path));
        }
    }
}

// A screenshot command of the script whose file is no regular file fails the script at that
// command, at once.
TEST_F(Runner, aScreenshotCommandOnAFileThatIsNoRegularFileEndsTheRunWith3) {
    for (const OddFile& odd : oddFiles) {
        SCOPED_TRACE(odd.kind);
        TemporaryDirectory place;
        const std::string path = odd.make(place.path());
        writeTextFile(file("script.txt"), "wait-text " RUNNER_TEST_TITLE " 600\nscreenshot " + path + "\nquit\n");
        std::vector<std::string> arguments = boundedPsphostCommand();
        arguments.insert(arguments.end(), {"--card", file("ms0"), "--timeout", "30", "--script", file("script.txt"),
                                           testModule("RunnerTestModule")});
        const ProcessResult result = runProcess(arguments, directory.path());
        EXPECT_EQ(result.status, exitCode(ExitStatus::scriptFailed)) << result.err;
        EXPECT_EQ(firstLine(withoutSandboxNotice(result.err)),
                  "psphost: script line 2: the screenshot '" + path + "' is " + odd.kind + "; the screen:");
    }
}

// Values of --timeout that no deadline can hold are usage errors; before, 1e10 wrapped the
// deadline into the past and ended the run at once.
TEST_F(Runner, timeoutsThatCannotBeADeadlineAreUsageErrors) {
    for (const char* value : {"1e10", "inf", "nan", "-1", "1e300"}) {
        SCOPED_TRACE(value);
        const ProcessResult result = run({"--timeout", value, testModule("RunnerTestModule")});
        EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
        EXPECT_EQ(firstLine(result.err), "psphost: --timeout takes a number of seconds from 0 (no bound) to "
                                         "315360000 (ten years), not '" + std::string(value) + "'");
        EXPECT_FALSE(exists(file("ms0/runner_test.txt")));
    }
}

// Damage to a module file that the runner's checks do not look at but the dynamic loader trips
// over: it crashes on the first two, and gives up with its own message on the third.
enum class LoaderTrap { dynamicSegmentFarAway, relocationFarAway, relocationEntrySize };

// Reads and writes the file's header fields in its own word size (ELF classes 32 and 64).
template <typename Header, typename ProgramHeader, typename Dynamic, typename Relocation>
bool damageForLoader(std::string& bytes, LoaderTrap trap) {
    auto at = [&bytes](uint64_t offset, auto& field) {
        EXPECT_LE(offset + sizeof field, bytes.size());
        return reinterpret_cast<std::remove_reference_t<decltype(field)>*>(&bytes[offset]);
    };
    Header header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Half the address space past the load address: never mapped for a user process.
    const uint64_t farAway = uint64_t{1} << (8 * sizeof(header.e_entry) - 1);
    ProgramHeader* dynamicSegment = nullptr;
    std::vector<ProgramHeader*> loaded;
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ProgramHeader program;
        auto* place = at(header.e_phoff + uint64_t{index} * header.e_phentsize, program);
        if (place->p_type == PT_DYNAMIC) {
            dynamicSegment = place;
        } else if (place->p_type == PT_LOAD) {
            loaded.push_back(place);
        }
    }
    if (dynamicSegment == nullptr) {
        return false;
    }
    if (trap == LoaderTrap::dynamicSegmentFarAway) {
        dynamicSegment->p_vaddr = static_cast<decltype(dynamicSegment->p_vaddr)>(farAway);
        return true;
    }
    // The relocation table (RELA or REL, whichever the processor uses), its size and entry size.
    Dynamic* table = nullptr;
    Dynamic* tableSize = nullptr;
    Dynamic* entrySize = nullptr;
    const uint64_t dynamicEnd = dynamicSegment->p_offset + dynamicSegment->p_filesz;
    for (uint64_t offset = dynamicSegment->p_offset; offset + sizeof(Dynamic) <= dynamicEnd; offset += sizeof(Dynamic)) {
        Dynamic entry;
        auto* place = at(offset, entry);
        if (place->d_tag == DT_RELA || place->d_tag == DT_REL) {
            table = place;
        } else if (place->d_tag == DT_RELASZ || place->d_tag == DT_RELSZ) {
            tableSize = place;
        } else if (place->d_tag == DT_RELAENT || place->d_tag == DT_RELENT) {
            entrySize = place;
        }
    }
    if (table == nullptr || tableSize == nullptr || entrySize == nullptr) {
        return false;
    }
    if (trap == LoaderTrap::relocationEntrySize) {
        entrySize->d_un.d_val = 0x12345;
        return true;
    }
    // The last relocation (the first may be one that does nothing), to be applied far away.
    const uint64_t lastEntry = table->d_un.d_ptr + tableSize->d_un.d_val - entrySize->d_un.d_val;
    for (ProgramHeader* segment : loaded) {
        if (lastEntry >= segment->p_vaddr && lastEntry + sizeof(Relocation) <= segment->p_vaddr + segment->p_filesz) {
            Relocation relocation;
            at(segment->p_offset + (lastEntry - segment->p_vaddr), relocation)->r_offset =
                static_cast<decltype(relocation.r_offset)>(farAway);
            return true;
        }
    }
    return false;
}

// A copy of the module file with the damage; false when the file has not what it needs.
bool writeLoaderTrap(const std::string& module, LoaderTrap trap, const std::string& path) {
    std::string bytes = readTextFile(module);
    const bool wide = bytes.size() > EI_CLASS && bytes[EI_CLASS] == ELFCLASS64;
    const bool damaged = wide ? damageForLoader<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn, Elf64_Rel>(bytes, trap)
                              : damageForLoader<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn, Elf32_Rel>(bytes, trap);
    writeTextFile(path, bytes);
    return damaged;
}

TEST_F(Runner, aModuleFileTheDynamicLoaderCannotTakeExitsWith1AndOneLine) {
    const struct {
        LoaderTrap trap;
        const char* name;
        std::string reason;
    } cases[] = {
        {LoaderTrap::dynamicSegmentFarAway, "far-dynamic.so", "the dynamic loader crashed on it (SIGSEGV)"},
        {LoaderTrap::relocationFarAway, "far-relocation.so", "the dynamic loader crashed on it (SIGSEGV)"},
        {LoaderTrap::relocationEntrySize, "relocation-size.so", "the dynamic loader refused it as inconsistent"},
    };
    for (const auto& damaged : cases) {
        SCOPED_TRACE(damaged.name);
        const std::string module = file(damaged.name);
        ASSERT_TRUE(writeLoaderTrap(testModule("RunnerTestModule"), damaged.trap, module));
        const ProcessResult result = runScript(module, "quit\n");
        EXPECT_EQ(result.status, exitCode(ExitStatus::failed));
        // The one line, and nothing of the dynamic loader's own.
        EXPECT_EQ(withoutSandboxNotice(result.err),
                  "psphost: cannot load module file '" + module + "': " + damaged.reason + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(exists(file("ms0/runner_test.txt")));
    }
}

// The timeout ends the run within about a second of its deadline even while the runner's main
// thread waits for module code that never returns: here the trace plug-in's module_start.
TEST_F(Runner, theTimeoutEndsARunWhoseTracePlugInNeverStarts) {
    writeTextFile(file("trace.conf"), "call sceIoOpen 3 2,0,0 logBefore+logAfter\n");
    writeTextFile(file("script.txt"), "quit\n");
    const double timeout = 2;
    std::vector<std::string> arguments = boundedPsphostCommand();
    arguments.insert(arguments.end(), {"--card", file("ms0"), "--timeout", "2", "--script", file("script.txt"),
                                       "--trace", file("trace.conf"), "--trace-plugin",
                                       testModule("StuckStartPlugin"), testModule("RunnerTestModule")});
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = runProcess(arguments, directory.path());
    const double elapsed = secondsSince(start);
    EXPECT_EQ(result.status, exitCode(ExitStatus::timedOut)) << result.err;
    EXPECT_NE(result.err.find("psphost: timed out after 2 seconds"), std::string::npos) << result.err;
    EXPECT_GE(elapsed, timeout);
    EXPECT_LT(elapsed, timeout + 1.5);
    EXPECT_FALSE(exists(file("ms0/runner_test.txt")));
}

// A screenshot that cannot be written whole fails the run, naming the file and the system's
// reason: at the end with status 1, from a script command with 3. The file lies on a tmpfs of one
// page, mounted in a mount namespace of the run's own, so that the write stops short with ENOSPC
// (the screenshot is larger than a page); how much of it was written is read in that namespace.
TEST_F(Runner, aScreenshotThatCannotBeWrittenWholeFailsTheRun) {
    if (runProcess({"unshare", "-m", "true"}, directory.path()).status != 0) {
        GTEST_SKIP() << "no mount namespace can be made here (unshare -m needs CAP_SYS_ADMIN)";
    }
    ASSERT_EQ(mkdir(file("full").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> options;
        ExitStatus status;
        std::string message;
    };
    const std::string png = file("full/shot.png");
    const Case cases[] = {
        {"--screenshot at the end", "wait-text " RUNNER_TEST_TITLE " 600\nquit\n", {"--screenshot", png},
         ExitStatus::failed, "psphost: cannot write the screenshot '" + png + "': No space left on device\n"},
        {"screenshot command", "wait-text " RUNNER_TEST_TITLE " 600\nscreenshot " + png + "\nquit\n", {},
         ExitStatus::scriptFailed,
         "psphost: script line 2: cannot write the screenshot '" + png + "': No space left on device; the screen:\n"},
    };
    for (const Case& write : cases) {
        SCOPED_TRACE(write.name);
        writeTextFile(file("script.txt"), write.script);
        std::vector<std::string> arguments = {
            "unshare", "-m", "sh", "-c",
            "mount -t tmpfs -o size=4k psphost-test \"$0/full\" || exit 99; \"$@\"; status=$?; "
            "wc -c < \"$0/full/shot.png\" > \"$0/written\"; exit $status",
            directory.path()};
        const std::vector<std::string> psphost = boundedPsphostCommand();
        arguments.insert(arguments.end(), psphost.begin(), psphost.end());
        arguments.insert(arguments.end(), {"--card", file("ms0"), "--timeout", "30", "--script", file("script.txt")});
        arguments.insert(arguments.end(), write.options.begin(), write.options.end());
        arguments.push_back(testModule("RunnerTestModule"));
        const ProcessResult result = runProcess(arguments, directory.path());
        EXPECT_EQ(result.status, exitCode(write.status)) << result.err;
        EXPECT_EQ(withoutSandboxNotice(result.err).substr(0, write.message.size()), write.message);
        // A page went in before the write stopped short.
        EXPECT_EQ(readTextFile(file("written")), "4096\n");
    }
}

// Where the test module's crashing function lies in its file: its address less the load bias.
uintptr_t crashFunctionOffset() {
    hostReset();
    LoadedModule module;
    std::string error;
    EXPECT_TRUE(loadModule(testModule("RunnerTestModule"), module, error)) << error;
    const void* function = findModuleExport(module, RUNNER_TEST_CRASH_NID);
    Dl_info object{};
    EXPECT_NE(dladdr(function, &object), 0);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(object.dli_fbase);
    unloadModule(module);
    return offset;
}

TEST_F(Runner, aModuleThatCrashesIsReportedWithItsPlaceAndTheScreenAndExitsWith5) {
    const ProcessResult result = runScript(testModule("RunnerTestModule"),
                                           "wait-text " RUNNER_TEST_TITLE " 600\n"
                                           "press SQUARE\n"
                                           "wait 100000\n",
                                           {"--screen", "--screenshot", file("crash.png")});
    EXPECT_EQ(result.status, exitCode(ExitStatus::moduleCrashed)) << result.err;
    EXPECT_EQ(result.out, "");
    const std::string err = withoutSandboxNotice(withoutEmulatorNotice(result.err));
    const std::regex crashLine(
        "psphost: the module crashed: SIGSEGV at RunnerTestModule\\.so\\+0x([0-9a-f]+) \\(bad address 0x10\\);"
        " the screen:");
    std::smatch match;
    const std::string first = firstLine(err);
    ASSERT_TRUE(std::regex_match(first, match, crashLine)) << err;
    // The place is inside the function that wrote to the unmapped address: a store and a return,
    // a few hundred bytes at most even with the sanitizers' checks around them.
    const uintptr_t place = std::stoull(match[1].str(), nullptr, 16);
    const uintptr_t function = crashFunctionOffset();
    EXPECT_GE(place, function);
    EXPECT_LT(place, function + 256);
    const std::string screen = RUNNER_TEST_TITLE "\nButtons 0x8000\n" + std::string(32, '\n');
    EXPECT_EQ(err.substr(first.size() + 1), screen);
    EXPECT_EQ(pngScreenText(file("crash.png")), screen);
}

TEST_F(Runner, aModuleProcessThatDoesNotEndIsKilledAtTheTimeoutBackstop) {
    writeTextFile(file("script.txt"), "wait 100000000\n");
    std::string runner;
    for (const std::string& word : psphostCommand()) {
        runner += "'" + word + "' ";
    }
    // The module's process is stopped as soon as it exists, so that its own watchdog never runs.
    const std::string script =
        runner + "--card ms0 --timeout 2 --script script.txt '" + testModule("RunnerTestModule") + "' &\n"
        "supervisor=$!\n"
        "until child=$(pgrep -P $supervisor); do sleep 0.05; done\n"
        "echo $child > child\n"
        "kill -STOP $child\n"
        "wait $supervisor\n";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = runProcess({"sh", "-c", script}, directory.path());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.status, exitCode(ExitStatus::timedOut)) << result.err;
    EXPECT_GE(seconds, 5.0);  // the deadline and the backstop's 3 seconds
    // The screen is blank: the stopped child never shared its frame.
    EXPECT_EQ(withoutSandboxNotice(result.err),
              "psphost: timed out after 2 seconds; the screen:\n" + std::string(34, '\n'));
    // The supervisor killed and reaped its child.
    const pid_t child = std::stoi(readTextFile(file("child")));
    EXPECT_EQ(kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Standard output is a pipe that is never read: the module's process blocks writing its flood of
// text, and so would a supervisor that passed it on without a bound. The run still ends by the
// backstop.
TEST_F(Runner, anOutputThatIsNeverReadDoesNotHoldTheRunPastTheTimeoutBackstop) {
    writeTextFile(file(SANDBOX_PROBE_FLOOD_FILE), "");
    std::string runner;
    for (const std::string& word : psphostCommand()) {
        runner += "'" + word + "' ";
    }
    const std::string script = "mkfifo out\n"
                               "sleep 60 < out &\n"
                               "reader=$!\n" +
                               runner + "--card ms0 --timeout 1 '" + testModule("SandboxProbeModule") + "' > out\n"
                               "echo $? > status\n"
                               "kill $reader\n";
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = runProcess({"timeout", "-s", "KILL", "60", "sh", "-c", script}, directory.path());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(readTextFile(file("status")), std::to_string(exitCode(ExitStatus::timedOut)) + "\n") << result.err;
    EXPECT_LT(seconds, 1 + 3 + 2.0);  // the deadline, the backstop's 3 seconds, some slack
    // Said once, by the module's process's watchdog.
    const std::string err = withoutSandboxNotice(result.err);
    const std::string line = "psphost: timed out after 1 seconds; the screen:\n";
    EXPECT_EQ(err.substr(0, line.size()), line);
    EXPECT_EQ(err.find(line, 1), std::string::npos);
}

TEST_F(Runner, theSandboxKeepsAModuleToItsCardAndOffTcp) {
    const int abi = landlockAbi();
    writeTextFile(file(SANDBOX_PROBE_OUTSIDE_FILE), "outside the card\n");
    // The probe connects to this socket; the kernel completes the connection with no accept.
    int port = 0;
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    writeTextFile(file(SANDBOX_PROBE_PORT_FILE), std::to_string(port) + "\n");

    struct Case {
        std::vector<std::string> options;
        bool filesDenied;
        int tcpError;
    };
    // The system-call filter refuses every socket; without it, Landlock's TCP rules came with ABI 4.
    const Case cases[] = {
        {{}, abi >= 1, PSPHOST_FILTERED ? EPERM : abi >= 4 ? EACCES : 0},
        {{"--no-sandbox"}, false, 0},
    };
    for (const Case& probe : cases) {
        SCOPED_TRACE(probe.options.empty() ? "sandboxed, Landlock ABI " + std::to_string(abi) : probe.options[0]);
        std::remove(file(SANDBOX_PROBE_CREATED_FILE).c_str());
        std::remove(file(SANDBOX_PROBE_REPORT_FILE).c_str());
        std::vector<std::string> options = {"--card", file("ms0"), "--timeout", runBound};
        options.insert(options.end(), probe.options.begin(), probe.options.end());
        options.push_back(testModule("SandboxProbeModule"));
        const ProcessResult result = run(options);
        EXPECT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
        const bool noticeWanted = probe.options.empty() && (abi == 0 || !PSPHOST_FILTERED);
        EXPECT_EQ(result.err.find(sandboxNotice) != std::string::npos, noticeWanted) << result.err;
        EXPECT_EQ(withoutSandboxNotice(result.err), "");

        const int fileError = probe.filesDenied ? EACCES : 0;
        const int tcpError = probe.tcpError;
        const std::map<std::string, int> expected = {
            {"initialiser-read-outside", fileError},
            {"read-outside", fileError},
            {"create-outside", fileError},
            {"list-outside", fileError},
            {"read-inside", 0},
            {"tcp-bind", tcpError},
            {"tcp-connect", tcpError},
        };
        EXPECT_EQ(probeReport(file(SANDBOX_PROBE_REPORT_FILE)), expected);
        EXPECT_EQ(exists(file(SANDBOX_PROBE_CREATED_FILE)), !probe.filesDenied);
    }
    close(listener);
}

// Exit statuses of the command line: --help and --version 0 on standard output, every usage
// error 2 with its message and the pointer to --help on standard error, before anything runs.
TEST_F(Runner, commandLineExitStatuses) {
    struct Case {
        std::vector<std::string> options;
        ExitStatus status;
        std::string out;  // the start of standard output
        std::string err;  // a part of standard error
    };
    const Case cases[] = {
        {{"--help"}, ExitStatus::ended, "Usage: psphost [options] [--] MODULE_FILE\n", ""},
        {{"-h", "--card", file("not-made")}, ExitStatus::ended, "Usage: psphost", ""},
        {{"--version"}, ExitStatus::ended, "psphost " + std::string(PSPHOST_VERSION) + "\n", ""},
        {{}, ExitStatus::setupError, "", "psphost: no module file given\nTry 'psphost --help'.\n"},
        {{"-v", "M"}, ExitStatus::setupError, "", "psphost: unknown option '-v'\n"},
        {{"--scr", "x", "a.so"}, ExitStatus::setupError, "", "it could be --script, --screen or --screenshot"},
        {{"--vblank", "sometimes", testModule("RunnerTestModule")},
         ExitStatus::setupError,
         "",
         "--vblank takes 'real' or 'virtual'"},
        {{"-t", "nan", testModule("RunnerTestModule")},
         ExitStatus::setupError,
         "",
         "--timeout takes a number of seconds from 0"},
        {{"--", "-odd-name.so"}, ExitStatus::failed, "", "cannot read the module file '-odd-name.so'"},
    };
    for (const Case& line : cases) {
        SCOPED_TRACE(line.options.empty() ? "no arguments" : line.options[0]);
        const ProcessResult result = run(line.options);
        EXPECT_EQ(result.status, exitCode(line.status)) << result.err;
        EXPECT_EQ(result.out.rfind(line.out, 0), 0u) << result.out;
        EXPECT_NE(result.err.find(line.err), std::string::npos) << result.err;
        if (line.status != ExitStatus::failed) {
            EXPECT_FALSE(exists(file("not-made")));
        }
    }
}

TEST_F(Runner, setUpErrorsNameTheFileAndTheReason) {
    ProcessResult result = run({"--script", file("none.txt"), testModule("RunnerTestModule")});
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("cannot read the script '" + file("none.txt") + "': No such file or directory"),
              std::string::npos)
        << result.err;
    result = runScript(testModule("RunnerTestModule"), "quit\n", {"--trace", file("no-such-trace.conf")});
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("cannot read the trace configuration '" + file("no-such-trace.conf") +
                              "': No such file or directory"),
              std::string::npos)
        << result.err;
    writeTextFile(file("calls.conf"), "call sceIoOpen 3 2,0,0 logBefore\n");
    result = runScript(testModule("RunnerTestModule"), "quit\n",
                       {"--trace", file("calls.conf"), "--trace-plugin", file("none.so")});
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("cannot read the trace plug-in '" + file("none.so") + "': No such file or directory"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(exists(file("ms0/runner_test.txt")));

    result = runScript(testModule("RunnerTestModule"), "quit\n", {"--screenshot", file("no-folder/end.png")});
    EXPECT_EQ(result.status, exitCode(ExitStatus::failed));
    EXPECT_NE(result.err.find("cannot write the screenshot '" + file("no-folder/end.png") + "': No such file or directory"),
              std::string::npos)
        << result.err;
}

// A missing card folder is created only in an existing folder, and the runner says so.
TEST_F(Runner, theCardFolderIsCreatedOnlyWhereItsParentExists) {
    const std::string module = testModule("RunnerTestModule");
    ProcessResult result = run({"--card", file("typo/ms0"), "--script", "-", module});
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("psphost: cannot create the card folder '" + file("typo/ms0") + "': its parent folder '" +
                              file("typo") + "' does not exist"),
              std::string::npos)
        << result.err;
    EXPECT_FALSE(exists(file("typo")));

    writeTextFile(file("plain"), "a file\n");
    result = run({"--card", file("plain"), "--script", "-", module});
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("psphost: cannot use '" + file("plain") + "' as the card: Not a directory"),
              std::string::npos)
        << result.err;

    const std::string created = "psphost: created the card folder '" + file("card") + "'\n";
    writeTextFile(file("script.txt"), "quit\n");
    for (const bool made : {true, false}) {
        result = run({"--card", file("card"), "--script", file("script.txt"), "--timeout", runBound, module});
        EXPECT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
        EXPECT_EQ(result.err.find(created) != std::string::npos, made) << result.err;
        EXPECT_TRUE(exists(file("card/runner_test.txt")));
    }
}

// A traced run whose log cannot be written stops before the module starts, with status 2 and
// the log's host path and the reason: a folder in the log's place, and a read-only card (as
// root a read-only bind mount in a mount namespace of its own, since root passes every mode
// check; as a user a card without write permission).
TEST_F(Runner, aTraceLogThatCannotBeWrittenStopsTheRunBeforeTheStart) {
    const std::string module = testModule("RunnerTestModule");
    writeTextFile(file("calls.conf"), "call sceIoOpen 3 2,0,0 logBefore\n");
    writeTextFile(file("script.txt"), "quit\n");
    ASSERT_EQ(mkdir(file("folder-card").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("folder-card/log.txt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(file("read-only-card").c_str(), 0755), 0);

    std::vector<std::string> psphost = psphostCommand();
    const std::vector<std::string> options = {"--timeout", runBound, "--script", file("script.txt"), "--trace",
                                              file("calls.conf")};
    auto traced = [&](const std::string& card, std::vector<std::string> prefix) {
        prefix.insert(prefix.end(), psphost.begin(), psphost.end());
        prefix.insert(prefix.end(), {"--card", card});
        prefix.insert(prefix.end(), options.begin(), options.end());
        prefix.push_back(module);
        return runProcess(prefix, directory.path());
    };
    const std::string readOnly = file("read-only-card");
    std::vector<std::string> readOnlyPrefix;
    std::string readOnlyReason = "permission denied";
    if (geteuid() == 0) {
        readOnlyPrefix = {"unshare", "-m", "sh", "-c",
                          "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" \"$0\" && shift && exec \"$@\"",
                          readOnly, "-"};
        readOnlyReason = "read-only file system";
    } else {
        ASSERT_EQ(chmod(readOnly.c_str(), 0555), 0);
    }

    struct Case {
        std::string card;
        std::vector<std::string> prefix;
        std::string reason;
    };
    const Case cases[] = {
        {file("folder-card"), {}, "is a directory"},
        {readOnly, readOnlyPrefix, readOnlyReason},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.card);
        const ProcessResult result = traced(test.card, test.prefix);
        if (result.err.find("mount: ") != std::string::npos || result.err.find("unshare: ") != std::string::npos) {
            ADD_FAILURE() << "no read-only bind mount could be made here: " << result.err;
            continue;
        }
        EXPECT_EQ(result.status, exitCode(ExitStatus::setupError)) << result.err;
        EXPECT_NE(result.err.find("psphost: cannot write the trace log '" + test.card + "/log.txt': " + test.reason),
                  std::string::npos)
            << result.err;
        EXPECT_FALSE(exists(test.card + "/runner_test.txt")) << "the module started";
    }
    EXPECT_TRUE(std::filesystem::is_directory(file("folder-card/log.txt")));
    EXPECT_FALSE(exists(readOnly + "/log.txt"));
    chmod(readOnly.c_str(), 0755);
}

TEST_F(Runner, zelkorShowsItsTitleAndQuitsThroughItsExitCallback) {
    const ProcessResult result = runScript(ZELKOR_PATH, "wait-text " + zelkorTitle + " 600\nscreen\nquit\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
    EXPECT_EQ(withoutSandboxNotice(result.err), "");
    EXPECT_EQ(firstLine(result.out), zelkorTitle);
}

TEST_F(Runner, zelkorHelpScreenAndScreenshot) {
    const ProcessResult result = runScript(ZELKOR_PATH,
                                           "wait-text " + zelkorTitle + "\n"
                                           "press CROSS\n"
                                           "wait-text Zelkor v1.0 ( HELP Menu ) 300\n"
                                           "quit\n",
                                           {"--screen", "--screenshot", file("help.png")});
    ASSERT_EQ(result.status, exitCode(ExitStatus::ended)) << result.err;
    EXPECT_EQ(firstLine(result.out), "Zelkor v1.0 ( HELP Menu )");
    EXPECT_NE(result.out.find("START         - Start the tests\n"), std::string::npos) << result.out;
    EXPECT_EQ(pngScreenText(file("help.png")), result.out);
}

TEST_F(Runner, zelkorFailedWaitTextAndScriptError) {
    ProcessResult result = runScript(ZELKOR_PATH, "wait-text Write average 60\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::scriptFailed));
    EXPECT_NE(result.err.find("script line 1: the screen did not show \"Write average\" within 60 frames"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(zelkorTitle), std::string::npos) << result.err;

    result = runScript(ZELKOR_PATH, "wait-text " + zelkorTitle + "\npress CROSS+CIRCLE+BOGUS\n");
    EXPECT_EQ(result.status, exitCode(ExitStatus::setupError));
    EXPECT_NE(result.err.find("line 2: unknown button 'BOGUS'"), std::string::npos) << result.err;
}

// The interactive mode in a real terminal: tmux runs psphost with ZELKOR, the test reads the
// drawn pane, presses keys, and checks that the terminal comes back as it was.
// How the interactive run is ended: a tmux key, or a signal to psphost (its supervisor) or to the
// module's process; and its status.
struct InteractiveEnd {
    const char* keys;    // for tmux send-keys; null: send the signal
    int signalNumber;
    bool toModuleProcess;  // the signal goes to the supervisor's child
    const char* status;    // as the shell's $? shows it
};

void PrintTo(const InteractiveEnd& end, std::ostream* out) {
    *out << (end.keys != nullptr ? std::string("keys ") + end.keys : "signal " + std::to_string(end.signalNumber));
}

class InteractiveRunner : public ::testing::TestWithParam<InteractiveEnd> {
protected:
    TemporaryDirectory directory;
    std::string tmux;

    void SetUp() override {
        tmux = "tmux -L psphost_test_" + std::to_string(getpid()) + " -f /dev/null";
    }

    void TearDown() override {
        std::system((tmux + " kill-server 2>/dev/null").c_str());
    }

    std::string command(const std::string& text) {
        std::string output;
        FILE* pipe = popen(text.c_str(), "r");
        if (pipe == nullptr) {
            return output;
        }
        char buffer[4096];
        size_t count = 0;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, count);
        }
        pclose(pipe);
        return output;
    }

    // Waits (bounded, so a failure cannot hang) until the pane shows the text.
    bool paneShows(const std::string& text) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            if (command(tmux + " capture-pane -p -t runner 2>/dev/null").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    bool fileAppears(const std::string& path) {
        for (int attempt = 0; attempt < 600 && !exists(path); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return exists(path);
    }
};

TEST_P(InteractiveRunner, keysDriveTheModuleAndTheTerminalIsRestored) {
    const std::string dir = directory.path();
    std::string runner;
    for (const std::string& word : psphostCommand()) {
        runner += "'" + word + "' ";
    }
    writeTextFile(dir + "/run.sh",
                  "cd '" + dir + "'\n"
                  "stty -g > before\n" +
                  runner + "--card ms0 --timeout " + runBound + " '" ZELKOR_PATH "'\n"
                  "echo $? > status\n"
                  "stty -g > after\n"
                  "tmux display-message -p '#{alternate_on} #{cursor_flag}' > modes.tmp\n"
                  "mv modes.tmp modes\n"
                  "sleep 60\n");
    ASSERT_EQ(std::system((tmux + " new-session -d -s runner -x 100 -y 40 'sh " + dir + "/run.sh'").c_str()), 0);
    ASSERT_TRUE(paneShows(zelkorTitle));
    EXPECT_TRUE(paneShows("q quit"));
    std::system((tmux + " send-keys -t runner x").c_str());
    EXPECT_TRUE(paneShows("Zelkor v1.0 ( HELP Menu )"));
    const InteractiveEnd end = GetParam();
    if (end.keys != nullptr) {
        std::system((tmux + " send-keys -t runner " + end.keys).c_str());
    } else {
        // psphost's supervisor (or the emulator running it) is the only child of the pane's shell,
        // and the module's process the only child of the supervisor.
        const std::string shell = command(tmux + " display-message -p -t runner '#{pane_pid}'");
        const std::string supervisor = command("pgrep -P " + std::to_string(std::stoi(shell)));
        ASSERT_FALSE(supervisor.empty());
        std::string target = supervisor;
        if (end.toModuleProcess) {
            target = command("pgrep -P " + std::to_string(std::stoi(supervisor)));
            ASSERT_FALSE(target.empty());
        }
        ASSERT_EQ(kill(std::stoi(target), end.signalNumber), 0);
    }
    ASSERT_TRUE(fileAppears(dir + "/modes"));
    EXPECT_EQ(readTextFile(dir + "/status"), std::string(end.status) + "\n");
    EXPECT_EQ(readTextFile(dir + "/after"), readTextFile(dir + "/before"));
    EXPECT_EQ(readTextFile(dir + "/modes"), "0 1\n");  // main screen, cursor shown
}

const InteractiveEnd interactiveEnds[] = {
    {"q", 0, false, "0"},
    {"C-c", 0, false, "0"},
    {nullptr, SIGTERM, false, "143"},
    {nullptr, SIGHUP, false, "129"},
    // Killed outright, the module's process restores nothing: the supervisor does.
    {nullptr, SIGKILL, true, "5"},
};

std::string interactiveEndName(const ::testing::TestParamInfo<InteractiveEnd>& info) {
    const char* const names[] = {"quitKey", "controlC", "sigterm", "sighup", "sigkillOfTheModuleProcess"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Ends, InteractiveRunner, ::testing::ValuesIn(interactiveEnds), interactiveEndName);

}  // namespace
