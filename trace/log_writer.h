// The log writer: every text the module produces reaches the log file (TRACE_LOG_FILE_NAME)
// through logWrite, either written at once (the log opened and closed around the write unless
// the installer keeps it open) or held in the log buffer until the next flush. The buffer
// comes from the module's memory pool (trace/pool.h).
//
// Any number of threads may be inside these routines at once: the writer's role and the
// buffer lock keep the log whole and in order, as docs/trace-log.md ("Threads: consistency
// and order") explains.
#pragma once

#include <stdint.h>

#include "platform/pspiofilemgr.h"

// How the log is opened: appended to, created when missing.
const int32_t traceLogOpenFlags = PSP_O_WRONLY | PSP_O_APPEND | PSP_O_CREAT;
const SceMode traceLogOpenMode = 0777;

// Opens the log if logFd is negative; a failed open leaves its negative result in logFd.
void openLog();
// Closes whatever logFd holds and sets it to -1.
void closeLog();
// Writes or buffers length bytes of text; a negative length writes nothing.
void logWrite(const char* text, int32_t length);
// Appends to the log buffer; text that does not fit is cut and the buffer ends with "...\n".
void bufferAppend(const char* text, int32_t length);
// Stores a newline at end, logs lineStart..end and returns lineStart. Inline: every line of the
// module ends here.
inline char* writeLine(char* lineStart, char* end) {
    *end = '\n';
    logWrite(lineStart, static_cast<int32_t>(end + 1 - lineStart));
    return lineStart;
}
void logString(const char* text);
// Writes pending events (dumpPendingEvents) and buffered text to the open log. When another
// thread holds the writer's role, the flush is left to that thread, which does it before
// giving the role up.
void flushLog();
// Allocates the log buffer from the pool if there is none yet; it stays 0 if that fails.
void ensureLineBuffer();

// No flush asked for or under way and no truncation mark waiting, as the module is loaded
// (host-side tests only).
void resetLogWriter();
