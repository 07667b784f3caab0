// What the runner's sandbox test and its probe module share. The paths are relative to the
// working directory of psphost, which holds the card folder "ms0" and the files outside it.
#pragma once

// A file next to the card folder that the probe tries to read.
#define SANDBOX_PROBE_OUTSIDE_FILE "outside.txt"
// A file next to the card folder that the probe tries to create.
#define SANDBOX_PROBE_CREATED_FILE "created_outside.txt"
// On the card: the port of a TCP socket on 127.0.0.1 that listens for the probe's connection.
#define SANDBOX_PROBE_PORT_FILE "ms0/port.txt"
// On the card: what each attempt gave, one line "NAME RESULT" per attempt, RESULT being 0 when the
// call worked and its errno otherwise.
#define SANDBOX_PROBE_REPORT_FILE "ms0/sandbox_report.txt"
