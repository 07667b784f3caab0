/*
 * Sets the flag for a test module without an exit callback.
 */
#include "tests/runner/modules/runner_test_module.h"

const bool runnerTestRegistersExitCallback = false;
