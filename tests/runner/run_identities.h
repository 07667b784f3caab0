// Who runs psphost in the containment tests: root, and an unprivileged user through setpriv
// where the machine has the user "nobody" and setpriv.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

// One of them: the words put before psphost's command to run it as that user (none for root).
struct Identity {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::vector<std::string> prefix;
};

inline std::vector<Identity> identities() {
    std::vector<Identity> result = {{"root", 0, 0, {}}};
    const passwd* nobody = getpwnam("nobody");
    if (nobody != nullptr && access("/usr/bin/setpriv", X_OK) == 0) {
        result.push_back({"nobody", nobody->pw_uid, nobody->pw_gid,
                          {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                           "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"}});
    } else {
        std::cout << "no user 'nobody' or no setpriv: the probe runs as root only\n";
    }
    return result;
}
