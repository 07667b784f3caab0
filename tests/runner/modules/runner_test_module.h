// What the runner's tests know of their test module.
#pragma once

#include <stdint.h>

#define RUNNER_TEST_TITLE "Runner test module"
#define RUNNER_TEST_BUTTON_COLOR 0xFF00FF00u
// The identifier under which the module exports runnerTestTwicePlusOne(int).
#define RUNNER_TEST_FUNCTION_NID 0x52554E31u
// The identifier under which it exports the function that SQUARE calls, which writes to the
// unmapped address 16.
#define RUNNER_TEST_CRASH_NID 0x52554E32u
// The identifier of the unknown import of UnknownImportModule, in library "NoSuchLibrary".
#define RUNNER_TEST_UNKNOWN_NID 0xDEADBEEFu

// Set by the variant: whether module_start starts the exit-callback thread.
extern const bool runnerTestRegistersExitCallback;
