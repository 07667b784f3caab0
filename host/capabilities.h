// A runner started with capabilities (as root) gives them all up before it loads the module file,
// so that no module code acts with privileges the user's own programs do not have.
#pragma once

#include <string>

// Clears the bounding, permitted, effective, inheritable and ambient sets of the calling process
// (all its threads must share them: call it while it has one thread). A process with no
// capability has nothing to give up. A build without libcap-ng gives nothing up: a notice then,
// where the process has capabilities. False with a message when the kernel refused to clear them.
bool dropCapabilities(std::string& notice, std::string& error);
