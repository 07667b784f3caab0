// The runner's system-call filter (seccomp, built with libseccomp): the second layer of the
// sandbox, under Landlock. Landlock decides which files a path may reach; the filter decides which
// kernel calls the process may make at all, so that module code cannot reach what Landlock does not
// cover: sockets of every kind, other processes, the terminal's input queue, file modes, owners,
// times and extended attributes, SysV shared memory, new programs.
#pragma once

#include <string>

// Puts the filter on every thread of the calling process, for good. A refused call fails with
// EPERM (clone3 with ENOSYS, so that the C library falls back to clone); nothing is killed. The
// calls that name a process are allowed only for the calling process, as it is now (getpid()).
// A build without libseccomp, or a kernel that refuses the filter (ENOSYS, EINVAL, EOPNOTSUPP),
// leaves the process as it is, with a notice. False with a message on any other failure.
bool applySyscallFilter(std::string& notice, std::string& error);
