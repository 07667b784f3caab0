// Threads, thread status, callbacks, the quit request and the end of the program.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "platform/psploadexec.h"
#include "platform/pspthreadman.h"

namespace {

// Set once by one thread, awaited by another: a mutex and a condition, which helgrind and
// DRD follow (a future waits on a futex they cannot see). The condition is set up with
// pthread_cond_init, so that DRD knows it even if nobody waits on it.
class Signal {
public:
    // The condition uses the monotonic clock because waitFor() calculates its deadline on that
    // clock; the two must match. A change of the system time then neither shortens nor prolongs a
    // wait.
    Signal() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&change, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    // No thread may still be waiting here: destroying a condition that has waiters is undefined.
    ~Signal() { pthread_cond_destroy(&change); }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void set() {
        // The flag changes under the lock, so a waiter cannot check it, miss the broadcast and
        // then go to sleep for good.
        std::lock_guard<std::mutex> guard(lock);
        isSet = true;
        pthread_cond_broadcast(&change);
    }

    void wait() {
        std::unique_lock<std::mutex> guard(lock);
        // The flag decides, not the wake-up: a condition can wake without a broadcast, and a
        // signal set before the call must not block at all.
        while (!isSet) {
            // The wait releases the mutex and holds it again on return, so the guard still owns
            // it, both in the loop and when it unlocks.
            pthread_cond_wait(&change, lock.native_handle());
        }
    }

    bool waitFor(int seconds) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // The deadline is a point in time, fixed once before the loop, so early wake-ups do not
        // extend the total wait.
        deadline.tv_sec += seconds;
        std::unique_lock<std::mutex> guard(lock);
        while (!isSet) {
            if (pthread_cond_timedwait(&change, lock.native_handle(), &deadline) == ETIMEDOUT) {
                // The signal may have been set just as the time ran out. The mutex is held again
                // here, so the flag gives the true answer.
                return isSet;
            }
        }
        return true;
    }

private:
    std::mutex lock;
    pthread_cond_t change;
    // Guarded by lock, and never cleared: a Signal serves for one event.
    bool isSet = false;
};

// What thread entries and callbacks saw, for the test to check afterwards.
struct Observed {
    // Guards notifyCount for countingCallback and the test that reads it. The results of the other
    // functions need no lock, as the test reads them only after done was set.
    std::mutex lock;
    Signal done;
    Signal gate;  // a blocked thread waits for it
    SceKernelThreadInfo info;
    int referResult = 0;
    SceSize argLength = 0;
    void* argPointer = nullptr;
    std::string arguments;
    int notifyCount = 0;
    // Starts at a value other than the 0 the test expects, so a callback that never ran cannot
    // pass.
    int notifyArgument = -1;
    void* common = nullptr;
    bool exitHandlerRan = false;
    std::string exitThreadName;
};
// Thread entries and the exit handler, a lambda without captures, reach the current test's record
// through this pointer. ThreadTest sets it before each test and clears it afterwards.
Observed* observed = nullptr;

int referOwnStatus(SceSize, void*) {
    // The fill makes fields that the call leaves alone stand out. The size has to be written after
    // it, or the fill would overwrite it.
    std::memset(&observed->info, 0xEE, sizeof observed->info);
    observed->info.size = sizeof observed->info;
    // Id 0 asks for the calling thread itself.
    observed->referResult = sceKernelReferThreadStatus(0, &observed->info);
    observed->done.set();
    return 0;
}

int keepArguments(SceSize argLength, void* argPointer) {
    observed->argLength = argLength;
    observed->argPointer = argPointer;
    if (argPointer != nullptr) {
        // Copied by length, not as a C string, because the arguments can contain zero bytes.
        observed->arguments.assign(static_cast<const char*>(argPointer), argLength);
    }
    observed->done.set();
    return 0;
}

// Keeps its thread busy until the test sets the gate. A test that starts it must open the gate
// itself, or the thread never ends.
int waitAtGate(SceSize, void*) {
    observed->gate.wait();
    return 0;
}

int recordingExitCallback(int count, int argument, void* common) {
    observed->notifyCount = count;
    observed->notifyArgument = argument;
    observed->common = common;
    // This runs the handler set with hostSetExitHandler(), which sets done, so the fields above
    // must be filled before the call.
    sceKernelExitGame();
    return 0;
}

// As the speed test's exit-callback thread does: register, then sleep for ever.
int recordingExitCallbackThread(SceSize, void*) {
    // The address of info serves only as a recognisable value for the callback's common pointer;
    // nothing is read through it.
    SceUID callback = sceKernelCreateCallback("Exit Callback", recordingExitCallback, &observed->info);
    sceKernelRegisterExitCallback(callback);
    sceKernelSleepThreadCB();
    return 0;
}

int countingCallback(int count, int, void*) {
    std::lock_guard<std::mutex> guard(observed->lock);
    observed->notifyCount += count;
    return 0;
}

}  // namespace

class ThreadTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        state = std::make_unique<Observed>();
        observed = state.get();
    }

    void TearDown() override {
        // The base class goes first, while observed still points to the record, so whatever still
        // runs during its teardown finds it. The record itself lives as long as the fixture.
        HostTest::TearDown();
        observed = nullptr;
    }

    void waitDone() {
        // A failed ASSERT returns from this helper only; the calling test goes on with its next
        // line.
        ASSERT_TRUE(observed->done.waitFor(30));
    }

    std::unique_ptr<Observed> state;
};

TEST_F(ThreadTest, aThreadReadsItsOwnNameRightAfterTheSizeWord) {
    SceUID thread = sceKernelCreateThread("a thread name longer than 31 characters", referOwnStatus, 17, 4000,
                                          PSP_THREAD_ATTR_USER | PSP_THREAD_ATTR_VFPU, nullptr);
    ASSERT_GT(thread, 0);
    ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
    waitDone();
    const SceKernelThreadInfo& info = observed->info;
    EXPECT_EQ(observed->referResult, 0);
    EXPECT_EQ(info.size, sizeof(SceKernelThreadInfo));
    const char* bytes = reinterpret_cast<const char*>(&info);
    // Read by byte offset, so that it checks the layout as well: the name starts right behind the
    // 4-byte size and keeps 31 characters.
    EXPECT_STREQ(bytes + 4, "a thread name longer than 31 ch");
    EXPECT_EQ(info.attr, PSP_THREAD_ATTR_USER | PSP_THREAD_ATTR_VFPU);
    EXPECT_EQ(info.status, PSP_THREAD_RUNNING);
    EXPECT_EQ(info.entry, &referOwnStatus);
    EXPECT_EQ(info.stackSize, 4096);  // rounded up to 0x100
    EXPECT_NE(info.stack, nullptr);
    EXPECT_EQ(info.initPriority, 17);
    EXPECT_EQ(info.currentPriority, 17);
}

TEST_F(ThreadTest, statusOfAnotherThreadAndOfUnknownThreads) {
    SceUID thread = sceKernelCreateThread("user_main", waitAtGate, 32, 0x40000, PSP_THREAD_ATTR_USER, nullptr);
    ASSERT_GT(thread, 0);
    SceKernelThreadInfo info;
    ASSERT_EQ(referThreadStatus(thread, info), 0);
    EXPECT_STREQ(info.name, "user_main");
    // A thread that was created but not started counts as stopped.
    EXPECT_EQ(info.status, PSP_THREAD_STOPPED);
    EXPECT_EQ(info.stackSize, 0x40000);

    // The test's own thread was not created through the host layer.
    EXPECT_EQ(sceKernelReferThreadStatus(0, &info), static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_THID));
    EXPECT_EQ(sceKernelReferThreadStatus(thread + 100, &info), static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_THID));
}

TEST_F(ThreadTest, aShortRecordIsFilledOnlyAsFarAsItsSize) {
    SceUID thread = sceKernelCreateThread("short", waitAtGate, 32, 0x1000, 0, nullptr);
    SceKernelThreadInfo info;
    std::memset(&info, 0x77, sizeof info);
    // 36 bytes cover the 4-byte size and the 32-byte name, so attr is the first field beyond the
    // limit and must keep the fill.
    info.size = 36;
    ASSERT_EQ(sceKernelReferThreadStatus(thread, &info), 0);
    EXPECT_EQ(info.size, 36u);
    EXPECT_STREQ(info.name, "short");
    EXPECT_EQ(info.attr, 0x77777777u);
}

TEST_F(ThreadTest, startArgumentsAreCopiedForTheNewThread) {
    char arguments[] = "ZELKOR.so\0second";
    SceUID thread = sceKernelCreateThread("args", keepArguments, 32, 0x1000, 0, nullptr);
    // The length is 17: nine characters, a zero, six characters and the closing zero. A copy that
    // stopped at the first zero would lose the second part.
    ASSERT_EQ(sceKernelStartThread(thread, sizeof arguments, arguments), 0);
    waitDone();
    EXPECT_EQ(observed->argLength, sizeof arguments);
    EXPECT_NE(observed->argPointer, static_cast<void*>(arguments));
    EXPECT_EQ(observed->arguments, std::string(arguments, sizeof arguments));
}

TEST_F(ThreadTest, noArgumentsGiveLengthZeroAndNull) {
    SceUID thread = sceKernelCreateThread("none", keepArguments, 32, 0x1000, 0, nullptr);
    ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
    waitDone();
    EXPECT_EQ(observed->argLength, 0u);
    EXPECT_EQ(observed->argPointer, nullptr);
}

TEST_F(ThreadTest, startingTwiceOrAnUnknownThreadIsRefused) {
    SceUID thread = sceKernelCreateThread("blocked", waitAtGate, 32, 0x1000, 0, nullptr);
    ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
    EXPECT_EQ(sceKernelStartThread(thread, 0, nullptr), static_cast<int>(SCE_KERNEL_ERROR_NOT_DORMANT));
    EXPECT_EQ(sceKernelStartThread(thread + 100, 0, nullptr), static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_THID));
    // A timeout of 0 asks without waiting. The thread blocked at the gate is not idle, so the
    // answer is false until the gate opens.
    EXPECT_FALSE(hostWaitThreadsIdle(0));
    observed->gate.set();
    EXPECT_TRUE(hostWaitThreadsIdle(30000));
    SceKernelThreadInfo info;
    ASSERT_EQ(referThreadStatus(thread, info), 0);
    // A thread that has ended keeps its id and is stopped again.
    EXPECT_EQ(info.status, PSP_THREAD_STOPPED);
}

TEST_F(ThreadTest, badThreadSettingsAreRefused) {
    struct Case {
        const char* name;
        SceKernelThreadEntry entry;
        int priority;
        int stackSize;
        uint32_t error;
    };
    // The values lie just outside the limits: priorities 7 and 0x78 around the range 8 to 0x77,
    // and a stack of 0x1FF, one byte below the minimum of 0x200. The limits themselves are
    // accepted after the loop.
    const Case cases[] = {
        {nullptr, waitAtGate, 32, 0x1000, SCE_KERNEL_ERROR_ERROR},
        {"t", nullptr, 32, 0x1000, SCE_KERNEL_ERROR_ILLEGAL_ENTRY},
        {"t", waitAtGate, 7, 0x1000, SCE_KERNEL_ERROR_ILLEGAL_PRIORITY},
        {"t", waitAtGate, 0x78, 0x1000, SCE_KERNEL_ERROR_ILLEGAL_PRIORITY},
        {"t", waitAtGate, 32, 0x1FF, SCE_KERNEL_ERROR_ILLEGAL_STACK_SIZE},
        {"t", waitAtGate, 32, -1, SCE_KERNEL_ERROR_ILLEGAL_STACK_SIZE},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::to_string(test.priority) + " " + std::to_string(test.stackSize));
        EXPECT_EQ(sceKernelCreateThread(test.name, test.entry, test.priority, test.stackSize, 0, nullptr),
                  static_cast<SceUID>(test.error));
    }
    EXPECT_GT(sceKernelCreateThread("edge", waitAtGate, 8, 0x200, 0, nullptr), 0);
    EXPECT_GT(sceKernelCreateThread("edge", waitAtGate, 0x77, 0x200, 0, nullptr), 0);
}

TEST_F(ThreadTest, theExitCallbackRunsOnTheSleepingThreadWhenQuitIsRequested) {
    // Without a registered exit callback there is nobody to notify, and the request says so.
    EXPECT_FALSE(hostRequestQuit());
    hostSetExitHandler([] {
        observed->exitHandlerRan = true;
        // Taken inside the handler, because it runs on the thread that called sceKernelExitGame;
        // the test compares the name to prove that.
        observed->exitThreadName = callerName();
        observed->done.set();
    });
    SceUID thread = sceKernelCreateThread("update_thread", recordingExitCallbackThread, 17, 4000, 0, nullptr);
    ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
    // A thread asleep in sceKernelSleepThreadCB counts as idle, so after this wait the callback is
    // registered and the request below finds it.
    ASSERT_TRUE(hostWaitThreadsIdle(30000));
    EXPECT_TRUE(hostRequestQuit());
    waitDone();
    EXPECT_TRUE(observed->exitHandlerRan);
    EXPECT_EQ(observed->exitThreadName, "update_thread");
    EXPECT_EQ(observed->notifyCount, 1);
    EXPECT_EQ(observed->notifyArgument, 0);
    EXPECT_EQ(observed->common, &observed->info);
    // The handler returned, so sceKernelExitGame ended the thread.
    EXPECT_TRUE(hostWaitThreadsIdle(30000));
    SceKernelThreadInfo info;
    ASSERT_EQ(referThreadStatus(thread, info), 0);
    EXPECT_EQ(info.status, PSP_THREAD_STOPPED);
}

TEST_F(ThreadTest, aCallbackRunsOnlyWhenItsThreadSleeps) {
    SceUID callback = sceKernelCreateCallback("counting", countingCallback, nullptr);
    ASSERT_GT(callback, 0);
    EXPECT_EQ(sceKernelRegisterExitCallback(callback), 0);
    // True means that a callback is registered, not that it has run: both requests succeed while
    // the count stays 0.
    EXPECT_TRUE(hostRequestQuit());
    EXPECT_TRUE(hostRequestQuit());
    {
        std::lock_guard<std::mutex> guard(observed->lock);
        EXPECT_EQ(observed->notifyCount, 0);  // this thread never sleeps in a CB call
    }
    EXPECT_EQ(sceKernelRegisterExitCallback(callback + 100), static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_CBID));
    EXPECT_EQ(sceKernelCreateCallback(nullptr, countingCallback, nullptr), static_cast<SceUID>(SCE_KERNEL_ERROR_ERROR));
}

TEST_F(ThreadTest, resetEndsThreadsSleepingInCallbackSleep) {
    SceUID thread = sceKernelCreateThread("update_thread", recordingExitCallbackThread, 17, 4000, 0, nullptr);
    ASSERT_EQ(sceKernelStartThread(thread, 0, nullptr), 0);
    ASSERT_TRUE(hostWaitThreadsIdle(30000));
    hostReset();
    EXPECT_FALSE(hostRequestQuit());
    SceKernelThreadInfo info;
    // After a reset the id is unknown, unlike that of a thread that merely ended, which is still
    // reported as stopped.
    EXPECT_EQ(referThreadStatus(thread, info), static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_THID));
}

// The real system clock, however it reads the time (the processor's counter where it is fit):
// CLOCK_MONOTONIC's microseconds, and never back, on every thread, through the measurements of
// the counter's rate, which come 1, 2, 4, ..., 64 ms after the first read and then every 100 ms.
TEST_F(ThreadTest, theSystemClockIsTheMonotonicClockAndNeverGoesBack) {
    const auto monotonicMicroseconds = [] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000);
    };
    // Within a few microseconds of the bracket: the scale's error between two measurements.
    const int32_t tolerance = 5;
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            uint32_t previous = sceKernelGetSystemTimeLow();
            for (uint32_t start = monotonicMicroseconds(); monotonicMicroseconds() - start < 150000;) {
                uint32_t before = monotonicMicroseconds();
                uint32_t now = sceKernelGetSystemTimeLow();
                uint32_t after = monotonicMicroseconds();
                // Differences of the 32-bit clock, which wraps every 71.6 minutes.
                bool inBracket = static_cast<int32_t>(now - before) >= -tolerance &&
                                 static_cast<int32_t>(after - now) >= -tolerance;
                bool forward = static_cast<int32_t>(now - previous) >= 0;
                if (!inBracket || !forward) {
                    faults.fetch_add(1);
                }
                previous = now;
            }
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(faults.load(), 0);
}
