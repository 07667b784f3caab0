#include "host/trace_installer.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/call_timing.h"
#include "host/error_names.h"
#include "host/input_file.h"
#include "host/trace_adaptors.h"
#include "host/trace_config.h"
#include "host/trace_log.h"
#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "platform/pspthreadman.h"

#ifndef TRACE_DEFAULT_PLUGIN
#error "TRACE_DEFAULT_PLUGIN must name the default plug-in file (the build's OmbrelTraceUser.so)"
#endif

namespace {

// Pending events are not recorded by this installer; the area is there, empty, for the
// plug-in's flushes to find.
constexpr uint32_t eventAreaBytes = 4096;

// How long stopTrace may take in all, so that the timeout's end of the run stays within a
// second of its deadline; and how much of it hooked calls of other threads get to leave the
// plug-in (module_stop has the rest).
constexpr std::chrono::milliseconds stopLimit{1000};
constexpr std::chrono::milliseconds hookedCallsLimit{500};

struct RedirectedSlot {
    PspImportSlot* slot;
    PspImportSlot original;
};

struct HookedCall {
    const TraceAdaptor* adaptor;
    const TraceCallSetting* setting;
    uint32_t nid;
};

// The records live in static storage: the plug-in may still be reading them on another
// thread after stopTrace, and they must stay valid until its module_stop has returned.
TraceState traceState;
alignas(4) uint8_t eventArea[eventAreaBytes];
// The log buffers handed to the plug-in, one per installation, kept for the same reason.
std::vector<std::unique_ptr<char[]>> logBuffers;

// Guards the four below. Held only while records and slots change, never across file reads or
// module code, so that stopTrace, called by whoever ends the program, does not wait for them.
std::timed_mutex installMutex;
bool installing = false;
bool installed = false;
LoadedModule plugin;
std::vector<RedirectedSlot> redirectedSlots;

// Resolves every configured call to its adaptor and identifier; false with a message
// naming the line when the host layer does not know the call.
bool resolveCalls(const TraceConfig& config, const std::string& configPath, std::vector<HookedCall>& hooked,
                  std::string& error) {
    for (const TraceCallSetting& setting : config.calls) {
        const TraceAdaptor* adaptor = findTraceAdaptor(setting.name);
        const HostCall* call = hostFindCallByName(setting.name.c_str());
        if (adaptor == nullptr || call == nullptr) {
            error = configPath + ":" + std::to_string(setting.line) + ": unknown call '" + setting.name + "'";
            return false;
        }
        hooked.push_back({adaptor, &setting, call->nid});
    }
    return true;
}

// Sets every TraceState field for a new trace, startTime excepted. The log buffer comes
// with it: the plug-in would take it from user memory at its first line, by which time the
// traced program may hold all of it (ZELKOR's heap takes the largest free block at start-up).
void fillState(const TraceConfig& config) {
    logBuffers.push_back(std::make_unique<char[]>(static_cast<size_t>(config.bufferSize)));
    traceState = TraceState{};
    traceState.logFd = -1;
    traceState.keepLogOpen = config.keepLogOpen ? 1 : 0;
    traceState.buffer = logBuffers.back().get();
    traceState.bufferSize = config.bufferSize;
    traceState.bufferFirst = config.bufferFirst ? 1 : 0;
    traceState.eventStart = eventArea;
    traceState.eventWrite = eventArea;
    traceState.eventLimit = eventArea + eventAreaBytes;
    traceState.eventAreaSize = eventAreaBytes;
}

// Fills the call's TracedCall from its configuration line.
void fillRecord(const HookedCall& hooked) {
    TracedCall& record = *hooked.adaptor->record;
    record = TracedCall{};
    record.target = hooked.adaptor->target;
    record.nid = hooked.nid;
    record.argCount = hooked.setting->argCount;
    record.argTypes = hooked.setting->argTypes;
    record.flags = hooked.setting->flags;
    record.name = hooked.adaptor->name;
    record.state = &traceState;
}

// Numbers the hooked calls in the configuration's order for the reports and starts timing them.
void startTiming(const std::vector<HookedCall>& hooked) {
    std::vector<TimedCallName> names;
    for (const HookedCall& call : hooked) {
        *call.adaptor->timingIndex = static_cast<uint32_t>(names.size());
        names.push_back({call.adaptor->name, call.adaptor->resultKind});
    }
    startCallTiming(names);
}

// Appends the text left in the plug-in's buffer to the log: module_stop leaves its stop line
// there, with everything before it, when the buffer comes first and has room.
void writeRemainingText() {
    const char* text = traceState.buffer;
    int32_t left = traceState.bufferUsed;
    if (text == nullptr || left <= 0) {
        return;
    }
    int result = sceIoOpen(traceLogFile, PSP_O_WRONLY | PSP_O_CREAT | PSP_O_APPEND, 0777);
    if (result >= 0) {
        const SceUID log = result;
        while (left > 0 && (result = sceIoWrite(log, text, static_cast<SceSize>(left))) > 0) {
            text += result;
            left -= result;
        }
        sceIoClose(log);
    }
    if (left > 0) {
        noteTraceLogFailure(result);
    }
    traceState.bufferUsed = 0;
}

// Module threads read their slots without a lock; one aligned word store keeps each read whole.
void writeSlot(PspImportSlot* slot, PspImportSlot value) {
    __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
}

}  // namespace

std::string defaultTracePlugin() {
    return TRACE_DEFAULT_PLUGIN;
}

bool installTrace(const std::string& configPath, const std::string& pluginPath, LoadedModule& target,
                  std::string& error) {
    {
        std::lock_guard<std::timed_mutex> lock(installMutex);
        if (installed || installing) {
            error = "a trace is already installed";
            return false;
        }
        installing = true;
    }
    struct Claim {
        ~Claim() {
            std::lock_guard<std::timed_mutex> lock(installMutex);
            installing = false;
        }
    } claim;

    TraceConfig config;
    std::vector<HookedCall> hooked;
    if (!readTraceConfig(configPath, config, error) || !resolveCalls(config, configPath, hooked, error)) {
        return false;
    }
    const std::string pluginFile = pluginPath.empty() ? defaultTracePlugin() : pluginPath;
    if (!checkUserFileToRead(pluginFile, tracePluginRole, error)) {
        return false;
    }
    LoadedModule loaded;
    std::string loadError;
    if (!loadModule(pluginFile, loaded, loadError)) {
        error = "cannot load the trace plug-in: " + loadError;
        return false;
    }
    const void* entry = findModuleExport(loaded, TRACE_NID_TRACE_SYSCALL);
    if (entry == nullptr) {
        unloadModule(loaded);
        error = pluginFile + ": the trace plug-in exports no traceSyscall (" TRACE_NID_TRACE_SYSCALL_TEXT ")";
        return false;
    }
    watchTraceLogCalls(loaded);
    int started = startModule(loaded, 0, nullptr);
    if (started < 0) {
        unloadModule(loaded);
        error = pluginFile + ": module_start of the trace plug-in failed with " +
                describeResultWord(static_cast<uint32_t>(started));
        return false;
    }

    std::lock_guard<std::timed_mutex> lock(installMutex);
    fillState(config);
    for (const HookedCall& call : hooked) {
        fillRecord(call);
    }
    if (callTimingRequested()) {
        startTiming(hooked);
    }
    traceEntry = reinterpret_cast<TraceEntry>(const_cast<void*>(entry));
    traceRunning = true;
    traceState.startTime = sceKernelGetSystemTimeLow();

    redirectedSlots.clear();
    for (const ModuleImport& import : target.imports) {
        for (const HookedCall& call : hooked) {
            if (import.nid == call.nid) {
                redirectedSlots.push_back({import.slot, *import.slot});
                writeSlot(import.slot, call.adaptor->adaptor);
            }
        }
    }
    plugin = loaded;
    installed = true;
    return true;
}

void stopTrace() {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + stopLimit;
    LoadedModule stopped;
    {
        std::unique_lock<std::timed_mutex> lock(installMutex, deadline);
        if (!lock.owns_lock()) {
            std::fprintf(stderr, "psphost: the trace could not be stopped: its installer did not let go in time\n");
            return;
        }
        if (!installed) {
            return;
        }
        // Calls made from now on go straight to the host layer, so nothing follows the stop line.
        traceRunning = false;
        for (const RedirectedSlot& redirected : redirectedSlots) {
            writeSlot(redirected.slot, redirected.original);
        }
        redirectedSlots.clear();
        // The plug-in stays loaded: a hooked call begun before the slots were restored may
        // still be inside it.
        stopped = plugin;
        installed = false;
    }
    // Let calls that entered before write their last line, but not for ever: a hooked call may
    // block (a sleep), or be the one that is ending the program on this thread.
    const auto callsDeadline = start + hookedCallsLimit;
    while (hookedCallsUnderWay.load() > hookedCallsOnThisThread && std::chrono::steady_clock::now() < callsDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int result = 0;
    if (!stopModuleBefore(stopped, deadline, result)) {
        // The plug-in may still be writing into its buffer: what it holds is left alone.
        std::fprintf(stderr, "psphost: the trace plug-in's module_stop did not return within %lld ms; the log "
                             "may lack its end\n",
                     static_cast<long long>(stopLimit.count()));
        return;
    }
    writeRemainingText();
}
