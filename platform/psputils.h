// UtilsForUser: time of day.
#pragma once

#include "psptypes.h"

// Describes the time-of-day call as one entry of a CALL list, together with the two-field records
// its pointer parameters refer to.
struct SceKernelTimeval {
    int32_t seconds;
    int32_t microseconds;
};
static_assert(sizeof(SceKernelTimeval) == 8, "two 32-bit fields");

struct SceKernelTimezone {
    int32_t minutesWest;
    int32_t dstTime;
};

#define PSP_UTILS_CALLS(CALL) \
    CALL(UtilsForUser, int, sceKernelLibcGettimeofday, (SceKernelTimeval* tv, SceKernelTimezone* tz), (tv, tz))

PSP_UTILS_CALLS(PSP_DECLARE_CALL)
