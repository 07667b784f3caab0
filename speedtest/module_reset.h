// The whole speed test back to the state the program starts in: every static of every file,
// the console's included. Host-side test support (tests run the program's code many times in
// one process); the module file neither exports nor imports it.
#pragma once

void resetSpeedTestModule();
