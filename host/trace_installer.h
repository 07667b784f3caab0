// The runner's trace installer: loads the OmbrelTraceUser plug-in, fills its records from a
// configuration file, and routes chosen platform calls of a loaded module through the
// plug-in's traceSyscall by redirecting that module's import slots.
#pragma once

#include <string>

#include "host/module_loader.h"

// Reads the configuration, loads and starts the plug-in (pluginPath empty: the default
// plug-in file) and redirects the hooked calls of target, which must not have started yet.
// On failure returns false with a message naming the problem (a bad configuration line by
// its number) and changes nothing.
bool installTrace(const std::string& configPath, const std::string& pluginPath, LoadedModule& target,
                  std::string& error);

// The plug-in file used when installTrace gets no path: the OmbrelTraceUser.so that this
// build produced, as an absolute path.
std::string defaultTracePlugin();

// Stops the plug-in (its module_stop writes the stop line once a hooked call has entered it)
// and appends what its buffer still holds, if one was installed; does nothing otherwise.
// Called when the program ends; a failed write of the log is noted for traceLogIncomplete.
void stopTrace();
