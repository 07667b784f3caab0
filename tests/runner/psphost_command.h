// How the end-to-end tests start psphost and find the test modules.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

// psphost's command: the binary, behind the cross build's emulator if there is one.
inline std::vector<std::string> psphostCommand() {
    std::vector<std::string> command;
    const std::string emulator = PSPHOST_EMULATOR;
    size_t start = 0;
    while (start < emulator.size()) {
        const size_t end = std::min(emulator.find('|', start), emulator.size());
        command.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    command.push_back(PSPHOST_PATH);
    return command;
}

inline std::string testModule(const std::string& name) {
    return std::string(RUNNER_TEST_MODULE_DIR) + "/" + name + ".so";
}
