// The log writer and its buffer, kept consistent across threads by the writer's role
// (writeDepth) and bufferLock: docs/trace-log.md, "Threads: consistency and order".
#include "trace/log_writer.h"

#include "trace/buffer_lock.h"
#include "trace/bytes.h"
#include "trace/pool.h"
#include "trace/trace_records.h"

static const char truncationMark[4] = {'.', '.', '.', '\n'};

// Bytes at the buffer's start that a flush is writing out right now: no append or mark
// touches them.
static int32_t bytesBeingWritten;
// Set when a truncation mark fell on bytes being written; the flush sets the mark afterwards.
static int32_t truncationMarkPending;
// Set by flushLog when another thread held the writer's role; that thread flushes once more.
static int32_t flushRequested;

void resetLogWriter() {
    bytesBeingWritten = 0;
    truncationMarkPending = 0;
    flushRequested = 0;
}

// ensureLineBuffer with bufferLock held.
static void ensureLineBufferLocked(TraceState* state) {
    if (state->buffer == 0) {
        state->buffer = reinterpret_cast<char*>(poolAllocLocked(state->bufferSize));
    }
}

void ensureLineBuffer() {
    TraceState* state = loadCurrentState();
    if (state == 0) {
        return;
    }
    lockBuffer();
    ensureLineBufferLocked(state);
    unlockBuffer();
}

// Overwrites the last four bytes of the buffered text with "...\n", or leaves the mark to
// the flush that is writing those bytes right now. bufferLock held.
static void setTruncationMark(TraceState* state) {
    if (state->bufferUsed < 4) {
        return;
    }
    if (state->bufferUsed - 4 < bytesBeingWritten) {
        truncationMarkPending = 1;
        return;
    }
    copyBytes(state->buffer + state->bufferUsed - 4, truncationMark, 4);
}

// bufferAppend with bufferLock held. Text that finds no room at all marks the buffer too, so a
// full buffer always ends with the mark once text has been lost.
static void bufferAppendLocked(TraceState* state, const char* text, int32_t length) {
    ensureLineBufferLocked(state);
    if (state->buffer == 0 || length <= 0) {
        return;
    }
    int32_t room = state->bufferSize - state->bufferUsed;
    int32_t count = length < room ? length : room;
    if (count > 0) {
        copyBytes(state->buffer + state->bufferUsed, text, count);
        state->bufferUsed += count;
    }
    if (room < length) {
        setTruncationMark(state);
    }
}

void bufferAppend(const char* text, int32_t length) {
    TraceState* state = loadCurrentState();
    if (state == 0) {
        return;
    }
    lockBuffer();
    bufferAppendLocked(state, text, length);
    unlockBuffer();
}

// With bufferFirst: buffers the text if the room (bufferSize - bufferUsed, the whole size
// before the buffer exists) takes it. False when it does not fit.
static bool bufferAppendIfRoom(TraceState* state, const char* text, int32_t length) {
    lockBuffer();
    int32_t used = state->bufferUsed;
    bool fits = state->bufferSize - used >= length;
    if (fits && state->buffer != 0) {
        // The common case, straight: the buffer is there and takes the whole text.
        copyBytes(state->buffer + used, text, length);
        state->bufferUsed = used + length;
    } else if (fits) {
        bufferAppendLocked(state, text, length);
    }
    unlockBuffer();
    return fits;
}

// logFd changes only here, but hooked calls of other threads compare their descriptors with
// it meanwhile (isLogFileCall): it is stored whole, as a relaxed atomic.
void openLog() {
    TraceState* state = loadCurrentState();
    if (state != 0 && state->logFd < 0) {
        __atomic_store_n(&state->logFd, traceSettings.ioOpen(traceSettings.logFileName, traceLogOpenFlags, traceLogOpenMode),
                         __ATOMIC_RELAXED);
    }
}

void closeLog() {
    TraceState* state = loadCurrentState();
    if (state == 0) {
        return;
    }
    traceSettings.ioClose(state->logFd);
    __atomic_store_n(&state->logFd, -1, __ATOMIC_RELAXED);
}

// Pending events, then the buffer, to logFd. Only the holder of the writer's role calls it,
// so the bytes it writes stay put while other threads append behind them.
static void flushAsWriter(TraceState* state) {
    dumpPendingEvents();
    for (;;) {
        lockBuffer();
        int32_t pending = state->buffer != 0 ? state->bufferUsed : 0;
        bytesBeingWritten = pending;
        unlockBuffer();
        if (pending <= 0) {
            return;
        }
        int32_t written = traceSettings.ioWrite(state->logFd, state->buffer, static_cast<SceSize>(pending));
        if (written > pending) {
            written = pending;
        }
        lockBuffer();
        bytesBeingWritten = 0;
        if (written > 0) {
            state->bufferUsed -= written;
            copyBytes(state->buffer, state->buffer + written, state->bufferUsed);
        }
        if (truncationMarkPending != 0) {
            // Text was lost while this write ran: the mark goes behind what is left, or over
            // the last four bytes of a buffer that is still full.
            truncationMarkPending = 0;
            if (state->bufferSize - state->bufferUsed >= 4) {
                copyBytes(state->buffer + state->bufferUsed, truncationMark, 4);
                state->bufferUsed += 4;
            } else {
                setTruncationMark(state);
            }
        }
        unlockBuffer();
        if (written <= 0) {
            return;
        }
    }
}

static bool takeWriterRole(TraceState* state) {
    int32_t idle = 0;
    return __atomic_compare_exchange_n(&state->writeDepth, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Flushes as long as a flush is asked for and the writer's role is free. A thread that asks
// while the role is held leaves the request; the holder finds it here when it lets go.
static void serveFlushRequests(TraceState* state) {
    while (__atomic_load_n(&flushRequested, __ATOMIC_SEQ_CST) != 0 && takeWriterRole(state)) {
        __atomic_store_n(&flushRequested, 0, __ATOMIC_SEQ_CST);
        flushAsWriter(state);
        __atomic_sub_fetch(&state->writeDepth, 1, __ATOMIC_SEQ_CST);
    }
}

void flushLog() {
    TraceState* state = loadCurrentState();
    if (state == 0) {
        return;
    }
    __atomic_store_n(&flushRequested, 1, __ATOMIC_SEQ_CST);
    serveFlushRequests(state);
}

// The direct write, with the writer's role held: older text first, then this text, then
// whatever arrived meanwhile.
static void writeDirect(TraceState* state, const char* text, int32_t length) {
    if (state->keepLogOpen == 0) {
        openLog();
    }
    flushAsWriter(state);
    if (traceSettings.ioWrite(state->logFd, text, static_cast<SceSize>(length)) < 0) {
        bufferAppend(text, length);
    } else {
        flushAsWriter(state);
    }
    if (state->keepLogOpen == 0) {
        closeLog();
    }
}

// logWrite of text that the buffer does not take first: written now, or buffered behind the
// writer that holds the role.
static __attribute__((noinline)) void logWriteUnbuffered(TraceState* state, const char* text, int32_t length) {
    if (!takeWriterRole(state)) {
        bufferAppend(text, length);
        return;
    }
    writeDirect(state, text, length);
    __atomic_sub_fetch(&state->writeDepth, 1, __ATOMIC_SEQ_CST);
    serveFlushRequests(state);
}

void logWrite(const char* text, int32_t length) {
    TraceState* state = loadCurrentState();
    if (state == 0 || length < 0) {
        return;
    }
    if (state->bufferFirst != 0 && bufferAppendIfRoom(state, text, length)) {
        return;
    }
    logWriteUnbuffered(state, text, length);
}

void logString(const char* text) {
    logWrite(text, stringLength(text));
}
