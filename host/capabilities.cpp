#include "host/capabilities.h"

#include <unistd.h>

#ifdef PSPHOST_HAVE_LIBCAP_NG
#include <cap-ng.h>
#endif

#ifdef PSPHOST_HAVE_LIBCAP_NG

namespace {

bool holdsCapabilities(capng_select_t sets) {
    return capng_have_capabilities(sets) != CAPNG_NONE || capng_have_permitted_capabilities() != CAPNG_NONE;
}

}  // namespace

bool dropCapabilities(std::string&, std::string& error) {
    if (capng_get_caps_process() != 0) {
        error = "cannot read the process's capabilities";
        return false;
    }
    // An ordinary user's process holds none; its bounding set stays full, which it cannot change
    // without CAP_SETPCAP and which grants nothing once no program can be run (NO_NEW_PRIVS is set
    // and the system-call filter refuses execve).
    if (!holdsCapabilities(static_cast<capng_select_t>(CAPNG_SELECT_CAPS | CAPNG_SELECT_AMBIENT))) {
        return true;
    }
    capng_clear(CAPNG_SELECT_ALL);
    if (capng_apply(CAPNG_SELECT_ALL) != 0) {
        error = "cannot give up the process's capabilities";
        return false;
    }
    if (capng_get_caps_process() != 0 || holdsCapabilities(CAPNG_SELECT_ALL)) {
        error = "the process still holds capabilities after giving them up";
        return false;
    }
    return true;
}

#else

bool dropCapabilities(std::string& notice, std::string&) {
    if (geteuid() == 0) {
        notice = "this build cannot give up capabilities (built without libcap-ng); the module runs with the "
                 "runner's";
    }
    return true;
}

#endif
