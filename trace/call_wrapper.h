// The module's entry points: traceSyscall (declared with the shared records), module_start
// and module_stop, and the stack probe traceSyscall uses when a call asks for its stack use.
#pragma once

#include <stdint.h>

#include "platform/psptypes.h"
#include "trace/trace_records.h"

// Does nothing: all state reaches the module through the records of the first hooked call.
extern "C" int module_start(SceSize argLength, void* argPointer);
// Writes "OmbrelTrace - module_stop\n" and closes the log, once a hooked call has entered
// the module; always 0.
extern "C" int module_stop(SceSize argLength, void* argPointer);
