// ThreadManForUser on the host: real threads with the console's names, priorities (kept,
// not applied) and stack sizes; callbacks that run only on their own thread while it
// sleeps in sceKernelSleepThreadCB; the hold of the other threads while the program ends.
// The clock that sceKernelGetSystemTimeLow reads lives in clock.cpp.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/pspthreadman.h"

namespace {

constexpr int lowestPriority = 0x77;
constexpr int highestPriority = 0x08;
constexpr int smallestStack = 0x200;
constexpr uint32_t stackGranule = 0x100;
// Host threads need more stack than console threads (the C library, sanitizers).
constexpr size_t smallestHostStack = 256 * 1024;
constexpr size_t threadNameLength = 31;

struct ThreadRecord {
    int32_t id = 0;  // 0: a thread the host layer did not create
    std::string name;
    SceKernelThreadEntry entry = nullptr;
    int priority = 0;
    uint32_t stackSize = 0;  // as the console reports it
    uint32_t attributes = 0;
    int status = PSP_THREAD_STOPPED;
    int exitStatus = 0;
    void* stackBase = nullptr;
    std::vector<uint8_t> arguments;  // the thread's copy of its start arguments
    std::vector<int32_t> callbacks;
    // The exit hold (its round) during which this thread was started to help end the program:
    // it was started meanwhile by a thread that may go on. 0: none.
    uint64_t helpsExitRound = 0;
};

struct CallbackRecord {
    int32_t id = 0;
    std::string name;
    SceKernelCallbackFunction function = nullptr;
    void* common = nullptr;
    std::shared_ptr<ThreadRecord> owner;
    int notifyCount = 0;
    int notifyArgument = 0;
};

// The calling thread's record; its destructor runs when the thread ends, however it ends.
struct CurrentThread {
    std::shared_ptr<ThreadRecord> record;
    ~CurrentThread();
};

// Never destroyed: host threads are detached, and one may still be ending (its CurrentThread
// destructor takes the lock, notifies and lets go of its record) while the process runs its
// exit handlers.
std::mutex& threadLock = *new std::mutex;
// A status changed or a callback was notified.
std::condition_variable& threadChange = *new std::condition_variable;
std::map<int32_t, std::shared_ptr<ThreadRecord>>& threadsById = *new std::map<int32_t, std::shared_ptr<ThreadRecord>>;
std::map<int32_t, std::shared_ptr<CallbackRecord>>& callbacksById =
    *new std::map<int32_t, std::shared_ptr<CallbackRecord>>;
// Counts resets for ever (never reset itself): a sleeper that sees it change leaves.
uint64_t resetGeneration = 0;

// The exit hold, on while hostExitHoldOn is set (both change under threadLock): the thread
// ending the program and the exit callback that began it (0: sceKernelExitGame).
struct ExitHold {
    std::shared_ptr<ThreadRecord> endingThread;
    int32_t exitCallbackId = 0;
    uint64_t round = 0;  // counts holds for ever, so that a helper belongs to one
};
ExitHold exitHold;

thread_local CurrentThread currentThread;

CurrentThread::~CurrentThread() {
    if (!record) {
        return;
    }
    std::lock_guard<std::mutex> guard(threadLock);
    record->status = PSP_THREAD_STOPPED;
    threadChange.notify_all();
}

std::shared_ptr<ThreadRecord> callingThread() {
    if (!currentThread.record) {
        currentThread.record = std::make_shared<ThreadRecord>();
        currentThread.record->status = PSP_THREAD_RUNNING;
    }
    return currentThread.record;
}

// Whether a thread with this record may go on now. Caller holds threadLock.
bool passesExitHold(const std::shared_ptr<ThreadRecord>& thread) {
    return !hostExitHoldOn.load() || !thread || thread->id == 0 || thread == exitHold.endingThread ||
           thread->helpsExitRound == exitHold.round;
}

// Caller holds threadLock and the hold is off.
void startExitHold(std::shared_ptr<ThreadRecord> endingThread, int32_t exitCallbackId) {
    exitHold.endingThread = std::move(endingThread);
    exitHold.exitCallbackId = exitCallbackId;
    exitHold.round++;
    hostExitHoldOn.store(true);
}

// Lets the held threads go on. Caller holds threadLock.
void liftExitHold() {
    hostExitHoldOn.store(false);
    exitHold.endingThread.reset();
    exitHold.exitCallbackId = 0;
    threadChange.notify_all();
}

// The callback with this id if it belongs to owner and was notified. An identifier left in a
// list from before a reset may name another thread's callback now. Caller holds threadLock.
CallbackRecord* notifiedCallback(int32_t id, const std::shared_ptr<ThreadRecord>& owner) {
    auto found = callbacksById.find(id);
    if (found == callbacksById.end() || found->second->owner != owner || found->second->notifyCount == 0) {
        return nullptr;
    }
    return found->second.get();
}

// Whether one of owner's callbacks was notified. Caller holds threadLock.
bool hasNotifiedCallback(const std::shared_ptr<ThreadRecord>& owner) {
    for (int32_t id : owner->callbacks) {
        if (notifiedCallback(id, owner)) {
            return true;
        }
    }
    return false;
}

// A notified callback taken to run, with its count and argument when it was taken.
struct PendingCallback {
    std::shared_ptr<CallbackRecord> callback;
    int count;
    int argument;
};

// Sleeps in sceKernelSleepThreadCB (waiting, 4) until one of self's callbacks is notified;
// ends the thread when the host layer is reset meanwhile. Caller holds threadLock in guard.
void sleepUntilNotified(std::unique_lock<std::mutex>& guard, const std::shared_ptr<ThreadRecord>& self,
                        uint64_t generation) {
    self->status = PSP_THREAD_WAITING;
    threadChange.notify_all();
    threadChange.wait(guard, [&] { return resetGeneration != generation || hasNotifiedCallback(self); });
    if (resetGeneration != generation) {
        // The host layer was reset: this thread belongs to a program that is gone.
        guard.unlock();
        pthread_exit(nullptr);
    }
}

// Takes self's notified callbacks into pending (their counts start again from 0). Returns the
// round of the end of the program that this thread's exit callback began, when that callback
// is among them (0: it is not). Caller holds threadLock.
uint64_t takeNotifiedCallbacks(const std::shared_ptr<ThreadRecord>& self, std::vector<PendingCallback>& pending) {
    uint64_t exitRound = 0;
    for (int32_t id : self->callbacks) {
        CallbackRecord* callback = notifiedCallback(id, self);
        if (callback != nullptr) {
            pending.push_back({callbacksById[id], callback->notifyCount, callback->notifyArgument});
            callback->notifyCount = 0;
            if (hostExitHoldOn.load() && exitHold.endingThread == self && exitHold.exitCallbackId == id) {
                exitRound = exitHold.round;
            }
        }
    }
    return exitRound;
}

// Runs the taken callbacks on their own thread. A callback that returns non-zero is deleted,
// as on the console. Caller does not hold threadLock: a callback may call the platform.
void runCallbacks(const std::shared_ptr<ThreadRecord>& self, const std::vector<PendingCallback>& pending) {
    for (const PendingCallback& run : pending) {
        if (run.callback->function(run.count, run.argument, run.callback->common) != 0) {
            std::lock_guard<std::mutex> relock(threadLock);
            callbacksById.erase(run.callback->id);
            std::vector<int32_t>& owned = self->callbacks;
            owned.erase(std::remove(owned.begin(), owned.end(), run.callback->id), owned.end());
        }
    }
}

// Every field of a thread status record but its size word.
void fillThreadInfo(SceKernelThreadInfo& info, const ThreadRecord& record, int status) {
    size_t nameLength = std::min(record.name.size(), sizeof info.name - 1);
    std::memcpy(info.name, record.name.data(), nameLength);
    std::memset(info.name + nameLength, 0, sizeof info.name - nameLength);
    info.attr = record.attributes;
    info.status = status;
    info.entry = record.entry;
    info.stack = record.stackBase;
    info.stackSize = static_cast<int>(record.stackSize);
    info.gpReg = nullptr;
    info.initPriority = record.priority;
    info.currentPriority = record.priority;
    info.waitType = 0;
    info.waitId = 0;
    info.wakeupCount = 0;
    info.exitStatus = record.exitStatus;
    info.runClocksLow = 0;
    info.runClocksHigh = 0;
    info.interruptPreemptCount = 0;
    info.threadPreemptCount = 0;
    info.releaseCount = 0;
}

void* threadMain(void* raw) {
    std::unique_ptr<std::shared_ptr<ThreadRecord>> handed(static_cast<std::shared_ptr<ThreadRecord>*>(raw));
    std::shared_ptr<ThreadRecord> record = *handed;
    handed.reset();
    currentThread.record = record;

    pthread_attr_t attributes;
    void* stackBase = nullptr;
    size_t stackBytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &stackBase, &stackBytes);
        pthread_attr_destroy(&attributes);
    }
    // The host limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), record->name.substr(0, 15).c_str());

    SceKernelThreadEntry entry;
    SceSize argLength;
    void* argPointer;
    {
        std::lock_guard<std::mutex> guard(threadLock);
        record->stackBase = stackBase;
        record->status = PSP_THREAD_RUNNING;
        entry = record->entry;
        argLength = static_cast<SceSize>(record->arguments.size());
        argPointer = record->arguments.empty() ? nullptr : record->arguments.data();
    }
    int result = entry(argLength, argPointer);
    std::lock_guard<std::mutex> guard(threadLock);
    record->exitStatus = result;
    return nullptr;
}

}  // namespace

std::atomic<bool> hostExitHoldOn{false};

void hostResetThreadMan() {
    std::lock_guard<std::mutex> guard(threadLock);
    threadsById.clear();
    callbacksById.clear();
    liftExitHold();
    resetGeneration++;
    threadChange.notify_all();
}

bool hostNotifyExitCallback(int32_t callbackId) {
    std::lock_guard<std::mutex> guard(threadLock);
    auto found = callbacksById.find(callbackId);
    if (found == callbacksById.end()) {
        return false;
    }
    CallbackRecord& callback = *found->second;
    callback.notifyCount++;
    callback.notifyArgument = 0;
    // A thread that has ended runs no callback: nothing would end the program.
    if (!hostExitHoldOn.load() && callback.owner->status != PSP_THREAD_STOPPED) {
        startExitHold(callback.owner, callbackId);
    }
    threadChange.notify_all();
    return true;
}

uint64_t hostBeginExitHold() {
    std::shared_ptr<ThreadRecord> self = callingThread();
    std::lock_guard<std::mutex> guard(threadLock);
    if (!hostExitHoldOn.load()) {
        startExitHold(self, 0);
    }
    return exitHold.endingThread == self ? exitHold.round : 0;
}

void hostExitHandlerReturned(uint64_t token) {
    std::lock_guard<std::mutex> guard(threadLock);
    if (token != 0 && hostExitHoldOn.load() && exitHold.round == token) {
        liftExitHold();
    }
}

void hostWaitOutExitHold() {
    std::unique_lock<std::mutex> guard(threadLock);
    const std::shared_ptr<ThreadRecord> self = currentThread.record;
    if (passesExitHold(self)) {
        return;
    }
    const uint64_t generation = resetGeneration;
    const int status = self->status;
    // Outranked, as on the console: ready to run, but not running.
    self->status = PSP_THREAD_READY;
    threadChange.notify_all();
    threadChange.wait(guard, [&] { return resetGeneration != generation || passesExitHold(self); });
    if (resetGeneration != generation) {
        // The host layer was reset: this thread belongs to a program that is gone.
        guard.unlock();
        pthread_exit(nullptr);
    }
    self->status = status;
    threadChange.notify_all();
}

bool hostCallbackExists(int32_t callbackId) {
    std::lock_guard<std::mutex> guard(threadLock);
    return callbacksById.count(callbackId) != 0;
}

bool hostWaitThreadsIdle(int timeoutMilliseconds) {
    std::unique_lock<std::mutex> guard(threadLock);
    return threadChange.wait_for(guard, std::chrono::milliseconds(timeoutMilliseconds), [] {
        for (const auto& entry : threadsById) {
            int status = entry.second->status;
            if (status == PSP_THREAD_RUNNING || status == PSP_THREAD_READY) {
                return false;
            }
        }
        return true;
    });
}

SceUID sceKernelCreateThread(const char* name, SceKernelThreadEntry entry, int initPriority, int stackSize,
                             SceUInt attr, SceKernelThreadOptParam*) {
    hostEnterPlatformCall();
    if (name == nullptr) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ERROR);
    }
    if (entry == nullptr) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ILLEGAL_ENTRY);
    }
    if (initPriority < highestPriority || initPriority > lowestPriority) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ILLEGAL_PRIORITY);
    }
    if (stackSize < smallestStack) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ILLEGAL_STACK_SIZE);
    }
    int fault = hostTakeFault(HostFault::threadCreate);
    if (fault != 0) {
        return fault;
    }
    auto record = std::make_shared<ThreadRecord>();
    record->id = hostNewUid();
    record->name = std::string(name, strnlen(name, threadNameLength));
    record->entry = entry;
    record->priority = initPriority;
    uint64_t rounded = (static_cast<uint64_t>(stackSize) + stackGranule - 1) / stackGranule * stackGranule;
    record->stackSize = static_cast<uint32_t>(std::min<uint64_t>(rounded, 0x7FFFFF00u));
    record->attributes = attr;
    std::lock_guard<std::mutex> guard(threadLock);
    threadsById[record->id] = record;
    return record->id;
}

int sceKernelStartThread(SceUID thread, SceSize argLength, void* argPointer) {
    hostEnterPlatformCall();
    std::shared_ptr<ThreadRecord> record;
    {
        std::lock_guard<std::mutex> guard(threadLock);
        auto found = threadsById.find(thread);
        if (found == threadsById.end()) {
            return static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_THID);
        }
        record = found->second;
        if (record->status != PSP_THREAD_STOPPED) {
            return static_cast<int>(SCE_KERNEL_ERROR_NOT_DORMANT);
        }
        if (argPointer != nullptr && argLength > 0) {
            const uint8_t* bytes = static_cast<const uint8_t*>(argPointer);
            record->arguments.assign(bytes, bytes + argLength);
        } else {
            record->arguments.clear();
        }
        record->status = PSP_THREAD_READY;
        // Started by a thread that may go on while the program ends: it helps to end it.
        record->helpsExitRound = hostExitHoldOn.load() && passesExitHold(currentThread.record)
                                    ? exitHold.round
                                    : 0;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, std::max<size_t>(record->stackSize, smallestHostStack));
    auto* handed = new std::shared_ptr<ThreadRecord>(record);
    pthread_t host;
    int created = pthread_create(&host, &attributes, threadMain, handed);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete handed;
        std::lock_guard<std::mutex> guard(threadLock);
        record->status = PSP_THREAD_STOPPED;
        return static_cast<int>(SCE_KERNEL_ERROR_NO_MEMORY);
    }
    return 0;
}

SceUID sceKernelCreateCallback(const char* name, SceKernelCallbackFunction function, void* common) {
    hostEnterPlatformCall();
    if (name == nullptr || function == nullptr) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ERROR);
    }
    auto callback = std::make_shared<CallbackRecord>();
    callback->id = hostNewUid();
    callback->name = std::string(name, strnlen(name, threadNameLength));
    callback->function = function;
    callback->common = common;
    callback->owner = callingThread();
    std::lock_guard<std::mutex> guard(threadLock);
    callbacksById[callback->id] = callback;
    // Drop what a reset forgot, so that a long-lived thread's list does not grow.
    std::vector<int32_t>& owned = callback->owner->callbacks;
    owned.erase(std::remove_if(owned.begin(), owned.end(),
                               [&](int32_t id) {
                                   auto found = callbacksById.find(id);
                                   return found == callbacksById.end() || found->second->owner != callback->owner;
                               }),
                owned.end());
    owned.push_back(callback->id);
    return callback->id;
}

int sceKernelSleepThreadCB(void) {
    hostEnterPlatformCall();
    std::shared_ptr<ThreadRecord> self = callingThread();
    std::unique_lock<std::mutex> guard(threadLock);
    const uint64_t generation = resetGeneration;
    for (;;) {
        sleepUntilNotified(guard, self, generation);
        std::vector<PendingCallback> pending;
        const uint64_t exitRound = takeNotifiedCallbacks(self, pending);
        self->status = PSP_THREAD_RUNNING;
        guard.unlock();
        runCallbacks(self, pending);
        guard.lock();
        // The exit callback returned without ending the program: the others go on.
        if (exitRound != 0 && hostExitHoldOn.load() && exitHold.round == exitRound) {
            liftExitHold();
        }
    }
}

int sceKernelReferThreadStatus(SceUID thread, SceKernelThreadInfo* info) {
    hostEnterPlatformCall();
    if (info == nullptr) {
        return static_cast<int>(SCE_KERNEL_ERROR_ERROR);
    }
    const ThreadRecord* record = nullptr;
    bool isCaller = false;
    std::unique_lock<std::mutex> guard(threadLock, std::defer_lock);
    if (thread == 0) {
        // The caller's own record, from its thread-local slot, without the lock (and so without
        // a system call when threads contend): every field read below is set before the thread
        // starts or by the thread itself.
        record = currentThread.record.get();
        isCaller = true;
    } else {
        guard.lock();
        auto found = threadsById.find(thread);
        if (found != threadsById.end()) {
            record = found->second.get();
            isCaller = record == currentThread.record.get();
        }
    }
    if (record == nullptr || record->id == 0) {
        return static_cast<int>(SCE_KERNEL_ERROR_UNKNOWN_THID);
    }
    int status = isCaller ? PSP_THREAD_RUNNING : record->status;
    // A whole record is filled in place, field by field: a record built aside would be zeroed
    // and copied with string instructions, which cost more here than all the rest of the call.
    SceSize room = std::min<SceSize>(info->size, sizeof(SceKernelThreadInfo));
    if (room == sizeof(SceKernelThreadInfo)) {
        fillThreadInfo(*info, *record, status);
        return 0;
    }
    // Fill as much as the caller's record holds; the size word stays the caller's.
    SceKernelThreadInfo filled;
    std::memset(&filled, 0, sizeof filled);
    fillThreadInfo(filled, *record, status);
    if (room > sizeof filled.size) {
        std::memcpy(reinterpret_cast<uint8_t*>(info) + sizeof filled.size,
                    reinterpret_cast<const uint8_t*>(&filled) + sizeof filled.size, room - sizeof filled.size);
    }
    return 0;
}

SceUID sceKernelGetThreadId(void) {
    hostEnterPlatformCall();
    // The caller's own record, without the lock: its id is set before the thread starts.
    const ThreadRecord* record = currentThread.record.get();
    if (record == nullptr || record->id == 0) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_UNKNOWN_THID);
    }
    return record->id;
}

SceUInt32 sceKernelGetSystemTimeLow(void) {
    hostEnterPlatformCall();
    return static_cast<SceUInt32>(hostReadMonotonicMicroseconds());
}
