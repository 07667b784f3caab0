// One reset per file that holds statics, called together.
#include "speedtest/module_reset.h"

#include "speedtest/console/console_internal.h"
#include "speedtest/heap.h"
#include "speedtest/passes.h"
#include "speedtest/settings.h"
#include "speedtest/test_run.h"

void resetSpeedTestModule() {
    resetSettings();
    resetHeap();
    resetPasses();
    resetTestRun();
    resetConsole();
}
