#include "host/trace_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/error_names.h"
#include "platform/host/host_control.h"
#include "platform/pspiofilemgr.h"
#include "trace/trace_records.h"

const char traceLogFile[] = TRACE_LOG_FILE_NAME;

namespace {

// Why a call on the log failed, in the words the console's error word carries.
std::string failureReason(int result) {
    const char* name = consoleErrorName(static_cast<uint32_t>(result));
    return name != nullptr ? name : describeResultWord(static_cast<uint32_t>(result));
}

// The first failure noted since the watch began; failures are 0 or negative.
constexpr int noFailure = 1;
std::atomic<int> firstFailure{noFailure};

std::string logHostPath() {
    std::string path;
    if (hostResolvePath(traceLogFile, path) != 0) {
        return hostCardRoot() + "/log.txt";
    }
    return path;
}

SceUID watchedOpen(const char* file, int flags, SceMode mode) {
    const SceUID result = sceIoOpen(file, flags, mode);
    if (result < 0) {
        noteTraceLogFailure(result);
    }
    return result;
}

// A write to a negative descriptor is the plug-in's own way of gathering text in its buffer
// while the log is closed (keepLogOpen with no descriptor handed over): that text is written
// later, and a failed open behind it is noted by watchedOpen.
int watchedWrite(SceUID fd, const void* data, SceSize size) {
    const int result = sceIoWrite(fd, data, size);
    if (fd >= 0 && (result < 0 || static_cast<SceSize>(result) < size)) {
        noteTraceLogFailure(result < 0 ? result : 0);
    }
    return result;
}

void redirect(PspImportSlot* slot, PspImportSlot watcher) {
    // Module threads read their slots without a lock; one aligned word store keeps each read whole.
    __atomic_store_n(slot, watcher, __ATOMIC_SEQ_CST);
}

}  // namespace

std::string traceRunLine(const std::string& modulePath, const std::string& configPath) {
    // UTC: the sandbox keeps the runner from reading the local time zone's file.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char date[32] = "unknown date";
    if (gmtime_r(&now, &parts) != nullptr) {
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    return std::string("psphost - run ") + date + " - module '" + modulePath + "' - trace configuration '" +
           configPath + "'\n";
}

bool startTraceLog(const std::string& modulePath, const std::string& configPath, std::string& error) {
    const std::string line = traceRunLine(modulePath, configPath);
    int result = sceIoOpen(traceLogFile, PSP_O_WRONLY | PSP_O_CREAT | PSP_O_APPEND, 0777);
    if (result >= 0) {
        const SceUID log = result;
        result = sceIoWrite(log, line.data(), static_cast<SceSize>(line.size()));
        const int closed = sceIoClose(log);
        if (result >= 0 && static_cast<size_t>(result) < line.size()) {
            error = "cannot write the trace log '" + logHostPath() + "': the card is full";
            return false;
        }
        if (result >= 0 && closed < 0) {
            result = closed;
        }
    }
    if (result < 0) {
        error = "cannot write the trace log '" + logHostPath() + "': " + failureReason(result);
        return false;
    }
    return true;
}

void watchTraceLogCalls(LoadedModule& plugin) {
    firstFailure = noFailure;
    for (const ModuleImport& import : plugin.imports) {
        if (import.name == "sceIoOpen") {
            redirect(import.slot, reinterpret_cast<PspImportSlot>(&watchedOpen));
        } else if (import.name == "sceIoWrite") {
            redirect(import.slot, reinterpret_cast<PspImportSlot>(&watchedWrite));
        }
    }
}

void noteTraceLogFailure(int result) {
    int none = noFailure;
    firstFailure.compare_exchange_strong(none, result > 0 ? 0 : result);
}

bool traceLogIncomplete(std::string& message) {
    const int result = firstFailure;
    if (result == noFailure) {
        return false;
    }
    message = "the trace log '" + logHostPath() + "' could not be written" +
              (result < 0 ? ": " + failureReason(result) : std::string(" whole: the card is full"));
    return true;
}
