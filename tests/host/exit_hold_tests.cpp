// The end of the program: once the quit request reaches the exit callback, or a thread calls
// sceKernelExitGame, every other thread the host layer created stops at its next platform
// call, while the ending thread, the threads it starts and threads of the host's own go on.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "host_fixture.h"
#include "platform/pspiofilemgr.h"
#include "platform/psploadexec.h"
#include "platform/pspthreadman.h"

namespace {

constexpr auto patience = std::chrono::seconds(30);

// Closed until opened once; then every wait passes.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Whether the condition comes true within the patience.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class Trigger { quitRequest, exitGame };
// How the end is over: the exit handler returns (only tests' handlers do), the exit callback
// returns without calling sceKernelExitGame, or the host layer is reset.
enum class Release { exitHandlerReturns, exitCallbackReturns, reset };

// What the threads of one test share.
struct Scene {
    Release release = Release::exitHandlerReturns;
    Gate mainGo;  // the main thread makes its platform call
    Gate endingMayReturn;  // the ending code returns, where the runner's would end the process
    std::atomic<bool> endingReached{false};
    std::atomic<bool> endingCallsPassed{false};
    // Under a lock rather than behind the atomic flags: helgrind and DRD see only locks.
    std::mutex endingThreadLock;
    std::string endingThreadName;
    std::atomic<bool> helperDone{false};
    std::atomic<bool> mainAtGate{false};
    std::atomic<bool> removeReturned{false};
    std::atomic<bool> mainLeft{false};
    std::atomic<int> threadsAlive{0};
};
Scene* scene = nullptr;

const char scratchFile[] = "ms0:/test.zelkor";

// Counts a thread out when its entry returns or the thread is ended.
struct LeavingMark {
    ~LeavingMark() { scene->threadsAlive--; }
};

SceUID startThread(const char* name, SceKernelThreadEntry entry, int priority) {
    SceUID thread = sceKernelCreateThread(name, entry, priority, 0x1000, PSP_THREAD_ATTR_USER, nullptr);
    if (thread < 0) {
        return thread;
    }
    scene->threadsAlive++;
    int started = sceKernelStartThread(thread, 0, nullptr);
    if (started < 0) {
        scene->threadsAlive--;
        return started;
    }
    return thread;
}

int statusOf(SceUID thread) {
    SceKernelThreadInfo info;
    return referThreadStatus(thread, info) == 0 ? info.status : -1;
}

bool writeCardFile(const char* path, const std::string& text) {
    SceUID file = sceIoOpen(path, PSP_O_WRONLY | PSP_O_CREAT | PSP_O_TRUNC, 0777);
    if (file < 0) {
        return false;
    }
    const bool whole = sceIoWrite(file, text.data(), static_cast<SceSize>(text.size())) ==
                       static_cast<int>(text.size());
    return sceIoClose(file) == 0 && whole;
}

bool hostFileExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Started by the ending thread, as the runner starts module_stop for the trace plug-in.
int helperThread(SceSize, void*) {
    LeavingMark leaving;
    scene->helperDone = writeCardFile("ms0:/helper.txt", "helped\n");
    return 0;
}

// What ends the program: platform calls of its own and a thread it starts, then it waits
// where the runner's exit handler ends the process.
void endTheProgram() {
    {
        const std::string name = callerName();
        std::lock_guard<std::mutex> guard(scene->endingThreadLock);
        scene->endingThreadName = name;
    }
    const bool written = writeCardFile("ms0:/ending.txt", "ending\n");
    const bool helperStarted = startThread("module_stop", helperThread, 32) > 0;
    scene->endingCallsPassed = written && helperStarted;
    scene->endingReached = true;
    scene->endingMayReturn.wait();
}

int exitCallback(int, int, void*) {
    if (scene->release == Release::exitCallbackReturns) {
        endTheProgram();
        return 0;
    }
    sceKernelExitGame();
    return 0;
}

// As the speed test's exit-callback thread does: register, then sleep for ever.
int exitCallbackThread(SceSize, void*) {
    LeavingMark leaving;
    SceUID callback = sceKernelCreateCallback("Exit Callback", exitCallback, nullptr);
    sceKernelRegisterExitCallback(callback);
    sceKernelSleepThreadCB();
    return 0;
}

// Registers the exit callback, then ends without ever sleeping in sceKernelSleepThreadCB.
int registerThenEnd(SceSize, void*) {
    LeavingMark leaving;
    sceKernelRegisterExitCallback(sceKernelCreateCallback("Exit Callback", exitCallback, nullptr));
    return 0;
}

int exitingThread(SceSize, void*) {
    LeavingMark leaving;
    sceKernelExitGame();
    return 0;
}

// As the speed test's main thread at the start of a write pass: it removes the scratch file.
int mainThread(SceSize, void*) {
    LeavingMark leaving;
    struct MainLeaves {
        ~MainLeaves() { scene->mainLeft = true; }
    } mainLeaves;
    scene->mainAtGate = true;
    scene->mainGo.wait();
    sceIoRemove(scratchFile);
    scene->removeReturned = true;
    return 0;
}

}  // namespace

class ExitHoldTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        state = std::make_unique<Scene>();
        scene = state.get();
        scratchPath = cardRoot + "/test.zelkor";
        std::ofstream(scratchPath) << "scratch";
        hostSetExitHandler([] { endTheProgram(); });
    }

    // Every thread of the scene leaves before the scene goes.
    void TearDown() override {
        scene->mainGo.open();
        scene->endingMayReturn.open();
        EXPECT_TRUE(hostWaitThreadsIdle(static_cast<int>(std::chrono::milliseconds(patience).count())));
        hostReset();
        EXPECT_TRUE(eventually([] { return scene->threadsAlive == 0; }));
        HostTest::TearDown();
        scene = nullptr;
    }

    std::unique_ptr<Scene> state;
    std::string scratchPath;
};

struct EndCase {
    const char* name;
    Trigger trigger;
    Release release;
};

void PrintTo(const EndCase& endCase, std::ostream* out) {
    *out << endCase.name;
}

class ExitHoldCases : public ExitHoldTest, public ::testing::WithParamInterface<EndCase> {
protected:
    void SetUp() override {
        ExitHoldTest::SetUp();
        scene->release = GetParam().release;
    }
};

TEST_P(ExitHoldCases, otherModuleThreadsStopAtTheirNextPlatformCall) {
    const EndCase& test = GetParam();
    if (test.trigger == Trigger::quitRequest) {
        ASSERT_GT(startThread("update_thread", exitCallbackThread, 17), 0);
        ASSERT_TRUE(hostWaitThreadsIdle(static_cast<int>(std::chrono::milliseconds(patience).count())));
    }
    const SceUID main = startThread("user_main", mainThread, 32);
    ASSERT_GT(main, 0);
    if (test.trigger == Trigger::quitRequest) {
        ASSERT_TRUE(hostRequestQuit());
    } else {
        ASSERT_GT(startThread("exiting", exitingThread, 32), 0);
    }

    // The ending thread's own calls pass, and so do those of the thread it starts.
    ASSERT_TRUE(eventually([] { return scene->endingReached.load(); }));
    EXPECT_TRUE(scene->endingCallsPassed);
    {
        std::lock_guard<std::mutex> guard(scene->endingThreadLock);
        EXPECT_EQ(scene->endingThreadName, test.trigger == Trigger::quitRequest ? "update_thread" : "exiting");
    }
    EXPECT_TRUE(eventually([] { return scene->helperDone.load(); }));
    EXPECT_EQ(readHostFile(cardRoot + "/ending.txt"), "ending\n");
    EXPECT_EQ(readHostFile(cardRoot + "/helper.txt"), "helped\n");

    // The main thread's next call is held: outranked, it stays ready and does not return.
    ASSERT_TRUE(eventually([] { return scene->mainAtGate.load(); }));
    scene->mainGo.open();
    ASSERT_TRUE(eventually([main] { return statusOf(main) == PSP_THREAD_READY; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(scene->removeReturned);
    EXPECT_TRUE(hostFileExists(scratchPath));
    // This test's own thread is none of the module's: its calls pass.
    EXPECT_TRUE(writeCardFile("ms0:/host.txt", "host\n"));

    if (test.release == Release::reset) {
        // The held thread ends without returning from its call.
        hostReset();
        EXPECT_TRUE(eventually([] { return scene->mainLeft.load(); }));
        EXPECT_FALSE(scene->removeReturned);
        EXPECT_TRUE(hostFileExists(scratchPath));
    } else {
        // The ending code returned: the end is over, and the held call goes on.
        scene->endingMayReturn.open();
        EXPECT_TRUE(eventually([] { return scene->removeReturned.load(); }));
        EXPECT_FALSE(hostFileExists(scratchPath));
        EXPECT_TRUE(eventually([main] { return statusOf(main) == PSP_THREAD_STOPPED; }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ExitHoldCases,
    ::testing::Values(EndCase{"quitThenExitHandlerReturns", Trigger::quitRequest, Release::exitHandlerReturns},
                      EndCase{"quitThenExitCallbackReturns", Trigger::quitRequest, Release::exitCallbackReturns},
                      EndCase{"quitThenReset", Trigger::quitRequest, Release::reset},
                      EndCase{"exitGameThenExitHandlerReturns", Trigger::exitGame, Release::exitHandlerReturns},
                      EndCase{"exitGameThenReset", Trigger::exitGame, Release::reset}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// A callback whose thread has ended never runs: the quit request ends nothing and holds nobody.
TEST_F(ExitHoldTest, aQuitForTheCallbackOfAnEndedThreadHoldsNobody) {
    ASSERT_GT(startThread("update_thread", registerThenEnd, 17), 0);
    ASSERT_TRUE(hostWaitThreadsIdle(static_cast<int>(std::chrono::milliseconds(patience).count())));
    ASSERT_TRUE(hostRequestQuit());
    ASSERT_GT(startThread("user_main", mainThread, 32), 0);
    scene->mainGo.open();
    EXPECT_TRUE(eventually([] { return scene->removeReturned.load(); }));
    EXPECT_FALSE(hostFileExists(scratchPath));
    EXPECT_FALSE(scene->endingReached);
}
