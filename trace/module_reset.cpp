// One reset per file that holds statics, called together.
#include "trace/module_reset.h"

#include "trace/buffer_lock.h"
#include "trace/event_dump.h"
#include "trace/log_writer.h"
#include "trace/pool.h"
#include "trace/thread_names.h"
#include "trace/trace_records.h"

void resetTraceModule() {
    resetCurrentState();
    resetPool();
    resetBufferLock();
    resetLogWriter();
    resetEventDump();
    resetThreadNames();
}
