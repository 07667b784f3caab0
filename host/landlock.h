// Landlock, the kernel's restriction of file access (and, from later ABI versions, of TCP,
// abstract Unix sockets and signals): the rights each ABI version handles, and a ruleset of
// paths put on the calling process. Which paths and rights the runner allows is its sandbox's
// policy (host/sandbox.h).
#pragma once

#include <linux/landlock.h>

#include <cstdint>
#include <string>
#include <vector>

// The system's headers may predate the newer Landlock ABI versions; these are the kernel's values.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// The access rights a ruleset handles for a Landlock ABI version: all that version knows, none
// that it does not (the kernel refuses a ruleset naming an unknown right).
struct LandlockAccess {
    uint64_t filesystem = 0;
    uint64_t network = 0;
    uint64_t scopes = 0;
};
LandlockAccess landlockHandledAccess(int abiVersion);

// What a rule stands on, and what happens when its path cannot be opened.
enum class LandlockTarget {
    requiredFolder,  // everything beneath a folder that must open: failing to open it is an error
    anyIfPresent,    // everything beneath a folder, or a file; left out when it cannot be opened
    fileIfPresent,   // one file alone; left out when it cannot be opened or is a folder
    fileToWrite,     // one file alone, created empty when missing (a rule needs an existing file)
};

struct LandlockRule {
    LandlockTarget target;
    std::string path;
    uint64_t rights;    // LANDLOCK_ACCESS_FS_*; those the ABI version does not handle are dropped
    std::string label;  // names a required folder in the message: "cannot open the card 'PATH'"
};

struct LandlockOutcome {
    int abiVersion = 0;     // the kernel's Landlock ABI version; 0 where it has none
    bool enforced = false;  // the ruleset restricts the process
    std::string notice;     // why Landlock was left out, in one line; empty otherwise
};

// Restricts the calling process to the rules: file access to them (in their order), and TCP,
// abstract Unix sockets and signals to the process's own domain, as far as the kernel's ABI
// version handles them. Sets PR_SET_NO_NEW_PRIVS first. Call it while the process has only one
// thread: Landlock binds the calling thread and whatever it starts later. A kernel without
// Landlock (ENOSYS, EOPNOTSUPP) leaves the process as it is, with a notice. False with a message
// naming the step that failed otherwise.
bool restrictWithLandlock(const std::vector<LandlockRule>& rules, LandlockOutcome& outcome, std::string& error);
