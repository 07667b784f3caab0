// A card of its own for a test, a fuzz target or a benchmark: a new temporary folder, set as
// the host layer's card root (or a folder beneath it, which hostSetCardRoot makes), and
// removed with everything in it when the object goes. Make it after any hostReset, which
// forgets the card root.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/host/host_control.h"

class TemporaryCard {
public:
    TemporaryCard() = default;
    ~TemporaryCard() { remove(); }
    TemporaryCard(const TemporaryCard&) = delete;
    TemporaryCard& operator=(const TemporaryCard&) = delete;

    // Makes the folder base/prefix-XXXXXX (base: the system's temporary folder when empty) and
    // sets it, or its cardFolder beneath it when given, as the card root. False when either
    // fails.
    bool make(const std::string& prefix, const std::string& cardFolder = "", const std::string& base = "") {
        remove();
        std::error_code error;
        std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path(error) : std::filesystem::path(base);
        if (error) {
            return false;
        }
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return false;
        }
        folder_ = pattern;
        root_ = cardFolder.empty() ? folder_ : folder_ + "/" + cardFolder;
        return setAsCardRoot();
    }

    // Sets the card root again, as after a hostReset.
    bool setAsCardRoot() const { return !root_.empty() && hostSetCardRoot(root_); }

    // Removes the folder now.
    void remove() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
        folder_.clear();
        root_.clear();
    }

    // The temporary folder, and the card root as given to hostSetCardRoot.
    const std::string& folder() const { return folder_; }
    const std::string& root() const { return root_; }

private:
    std::string folder_;
    std::string root_;
};
