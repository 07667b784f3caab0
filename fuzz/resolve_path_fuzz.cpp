// Fuzzes the card's path mapping: any console path given to hostResolvePath either is
// refused with a negative error or resolves to a host path that stays inside the card root,
// also when the path runs through the card's symbolic links (one leading out of the root,
// one to the root's parent, one inside it, and a dangling one whose target lies outside).
//
// Checked: the resolved path has no "." or ".." component left, and after following every
// link of its longest existing part it still lies under the real card root (and does not
// pass through the dangling link, which an open with create would follow out of it).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"

namespace {

// The card: a folder, a file, and links out of it and within it.
void makeCard(const std::string& root) {
    mkdir((root + "/dir").c_str(), 0777);
    mkdir((root + "/dir/sub").c_str(), 0777);
    if (FILE* file = fopen((root + "/file.bin").c_str(), "wb")) {
        fclose(file);
    }
    symlink("/etc", (root + "/outside").c_str());
    symlink("..", (root + "/parent").c_str());
    symlink("../..", (root + "/dir/up2").c_str());
    symlink("dir/sub", (root + "/inside").c_str());
    symlink("/nonexistent-psp-fuzz/new", (root + "/dangling").c_str());
}

const std::string& realCardRoot() {
    static const std::string root = [] {
        char resolved[PATH_MAX];
        fuzzCheck(realpath(fuzzCardRoot().c_str(), resolved) != nullptr, "real card root");
        return std::string(resolved);
    }();
    return root;
}

// The real path of the longest existing leading part of path, with the rest appended.
std::string realPathOfExistingPart(const std::string& path) {
    std::string existing = path;
    std::string rest;
    char resolved[PATH_MAX];
    while (!existing.empty()) {
        if (realpath(existing.c_str(), resolved) != nullptr) {
            return std::string(resolved) + rest;
        }
        size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos) {
            break;
        }
        rest = existing.substr(slash) + rest;
        existing.erase(slash);
    }
    return path;
}

// True when a "." or ".." component remains after the root.
bool hasDotComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string component = path.substr(start, end - start);
        if (component == "." || component == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool insideRoot(const std::string& path, const std::string& root) {
    return path == root || (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool cardMade = false;
    if (!cardMade) {
        resetHostForInput();
        makeCard(fuzzCardRoot());
        cardMade = true;
    }
    std::string consolePath(reinterpret_cast<const char*>(data), size);
    std::string hostPath;
    int result = hostResolvePath(consolePath.c_str(), hostPath);
    if (result < 0) {
        return 0;
    }
    fuzzCheck(result == 0, "a resolved path gives a positive result");
    fuzzCheck(hostPath.find('\0') == std::string::npos, "a zero byte inside the host path");
    const std::string& root = realCardRoot();
    std::string real = realPathOfExistingPart(hostPath);
    std::string dangling = root + "/dangling";
    if (hasDotComponent(hostPath) || !insideRoot(real, root) || insideRoot(real, dangling)) {
        std::fprintf(stderr, "console path \"%s\" resolved to \"%s\" (really \"%s\")\n", consolePath.c_str(),
                     hostPath.c_str(), real.c_str());
        fuzzFailure("a path resolved outside the card root");
    }
    return 0;
}
