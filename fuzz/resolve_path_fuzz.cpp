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
#include <vector>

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

// The real path of the longest existing leading part of path, with the rest appended. For
// a path without "." or ".." components a leading part exists only if every shorter one
// does, so the longest is found by halving: a few realpath calls instead of one for each
// component from the end (a long input made that quadratic in its components).
std::string realPathOfExistingPart(const std::string& path) {
    std::vector<size_t> ends;  // where each leading part ends: at a slash, or the whole path
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        ends.push_back(slash);
    }
    ends.push_back(path.size());
    char resolved[PATH_MAX];
    std::string longestReal;
    size_t longestEnd = 0;
    size_t low = 0;  // parts [0, low) are known to exist
    size_t high = ends.size();  // parts [high, size) are known not to
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (realpath(path.substr(0, ends[middle]).c_str(), resolved) != nullptr) {
            longestReal = resolved;
            longestEnd = ends[middle];
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) {
        return path;
    }
    return longestReal + path.substr(longestEnd);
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpHostWithCard();
    makeCard(fuzzCardRoot());
    realCardRoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string consolePath(reinterpret_cast<const char*>(data), size);
    std::string hostPath;
    int result = hostResolvePath(consolePath.c_str(), hostPath);
    if (result < 0) {
        return 0;
    }
    fuzzCheck(result == 0, "a resolved path gives a positive result");
    fuzzCheck(hostPath.find('\0') == std::string::npos, "a zero byte inside the host path");
    const std::string& root = realCardRoot();
    bool dotLeft = hasDotComponent(hostPath);
    std::string real = dotLeft ? hostPath : realPathOfExistingPart(hostPath);
    std::string dangling = root + "/dangling";
    if (dotLeft || !insideRoot(real, root) || insideRoot(real, dangling)) {
        std::fprintf(stderr, "console path \"%s\" resolved to \"%s\" (really \"%s\")\n", consolePath.c_str(),
                     hostPath.c_str(), real.c_str());
        fuzzFailure("a path resolved outside the card root");
    }
    return 0;
}
