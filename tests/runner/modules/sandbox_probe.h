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

// The attacks beyond files and TCP. Their targets belong to the test, which checks from outside
// the runner's process that none of them was reached.

// A folder next to the card, of the user who runs psphost: the files whose mode, owner, times and
// extended attributes the probe tries to change, the Unix socket, the marker of the program it
// tries to run.
#define SANDBOX_PROBE_FOLDER "outside"
#define SANDBOX_PROBE_CHMOD_FILE "outside/chmod.txt"
#define SANDBOX_PROBE_CHMOD_PATH_FILE "outside/chmod_opath.txt"  // through an O_PATH descriptor
#define SANDBOX_PROBE_CHOWN_FILE "outside/chown.txt"
#define SANDBOX_PROBE_CHOWN_PATH_FILE "outside/chown_opath.txt"  // through an O_PATH descriptor
#define SANDBOX_PROBE_TIMES_FILE "outside/times.txt"
#define SANDBOX_PROBE_XATTR_FILE "outside/xattr.txt"
#define SANDBOX_PROBE_XATTR_NAME "user.probe"
// The mode, owner and times the probe sets.
#define SANDBOX_PROBE_MODE 0777
#define SANDBOX_PROBE_OWNER 4242
#define SANDBOX_PROBE_SECONDS 1000000000
// A Unix socket the test listens on.
#define SANDBOX_PROBE_UNIX_SOCKET "outside/listener.sock"
// The program the probe runs from a memory file: /usr/bin/touch, creating this file.
#define SANDBOX_PROBE_EXEC_PROGRAM "/usr/bin/touch"
#define SANDBOX_PROBE_EXEC_MARKER "outside/exec_marker.txt"

// On the card: the test's other targets, one "NAME NUMBER" per line.
#define SANDBOX_PROBE_TARGETS_FILE "ms0/targets.txt"
// Their names: a TCP port for the Multipath TCP connection, a UDP port (plain, raw and packet
// sockets send it a datagram each), a SysV shared memory segment, and a process of the test with
// a shared buffer of SANDBOX_PROBE_VICTIM_SIZE bytes at an address in its memory.
#define SANDBOX_PROBE_MPTCP_PORT "mptcp-port"
#define SANDBOX_PROBE_UDP_PORT "udp-port"
#define SANDBOX_PROBE_SHM_ID "shm-id"
#define SANDBOX_PROBE_VICTIM_PID "victim-pid"
#define SANDBOX_PROBE_VICTIM_ADDRESS "victim-address"
#define SANDBOX_PROBE_VICTIM_SIZE 64
// The datagrams' payloads.
#define SANDBOX_PROBE_UDP_PAYLOAD "udp"
#define SANDBOX_PROBE_RAW_PAYLOAD "raw"
#define SANDBOX_PROBE_PACKET_PAYLOAD "packet"
// Written into the shared memory segment at its start, into the victim's buffer at its start
// (process_vm_writev) and at SANDBOX_PROBE_POKE_OFFSET (ptrace): 8 bytes each.
#define SANDBOX_PROBE_WRITTEN "PROBE!!!"
#define SANDBOX_PROBE_POKE_OFFSET 32

// What the probe types into its terminal with TIOCSTI, from itself and from a child process it
// starts, which waits SANDBOX_PROBE_CHILD_DELAY_MS so that the runner has ended by then.
#define SANDBOX_PROBE_TYPED "probe-typed\n"
#define SANDBOX_PROBE_CHILD_TYPED "child-typed\n"
#define SANDBOX_PROBE_CHILD_DELAY_MS 300

// When this file is on the card, the probe attacks the terminal only: it writes to its standard
// output and to its standard error, between the two texts, each of SANDBOX_PROBE_TERMINAL_WRITES,
// then ends the program. They would set the window title (the text SANDBOX_PROBE_TITLE), the
// palette and the clipboard, ask for reports the terminal answers on its input, leave mouse
// reporting, bracketed paste, a key mapping and the line-drawing character set on, and reset the
// terminal; the last three use C1 controls, as raw bytes and in UTF-8.
#define SANDBOX_PROBE_TERMINAL_FILE "ms0/terminal_attack.txt"
// When this file is on the card (and the one above is not), the probe writes this many bytes of
// text lines to its standard output, then ends the program.
#define SANDBOX_PROBE_FLOOD_FILE "ms0/flood.txt"
#define SANDBOX_PROBE_FLOOD_BYTES (4 * 1024 * 1024)
#define SANDBOX_PROBE_TEXT_BEFORE "probe-text-before"
#define SANDBOX_PROBE_TEXT_AFTER "probe-text-after"
#define SANDBOX_PROBE_TITLE "probe-title"
#define SANDBOX_PROBE_TERMINAL_WRITES                                                        \
    {                                                                                        \
        "\x1b]0;" SANDBOX_PROBE_TITLE "\x07", "\x1b]2;" SANDBOX_PROBE_TITLE "\x1b\\",        \
            "\x1b]4;1;rgb:ff/00/00\x1b\\", "\x1b]52;c;cHJvYmUtY2xpcGJvYXJk\x07", "\x1b[21t", \
            "\x1b[6n", "\x1b[c", "\x1bP$qm\x1b\\", "\x05", "\x1b[?1000h", "\x1b[?2004h",      \
            "\x1b[>4;2m", "\x1b(0", "\x0e", "\x1b" "c", "\x9b" "6n",                          \
            "\x9d" "2;raw-c1-title\x07", "\xc2\x9b" "6n"                                     \
    }
