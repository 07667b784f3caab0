// UtilsForUser on the host: time of day from the system clock, or from the virtual clock
// that sceKernelGetSystemTimeLow shares. No state of its own: the clock lives in clock.cpp.
#include "platform/host/host_internal.h"
#include "platform/psputils.h"

int sceKernelLibcGettimeofday(SceKernelTimeval* tv, SceKernelTimezone* tz) {
    hostEnterPlatformCall();
    if (tv != nullptr) {
        uint64_t now = hostReadTimeOfDayMicroseconds();
        tv->seconds = static_cast<int32_t>(now / 1000000u);
        tv->microseconds = static_cast<int32_t>(now % 1000000u);
    }
    if (tz != nullptr) {
        // The console keeps no time zone: local time is universal time.
        tz->minutesWest = 0;
        tz->dstTime = 0;
    }
    return 0;
}
