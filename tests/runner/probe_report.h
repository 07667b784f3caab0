// The sandbox probe module's report, as the end-to-end tests read it.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "tests/runner/run_process.h"

// Each attempt's name and its result, 0 or the errno it got (tests/runner/modules/sandbox_probe.h).
inline std::map<std::string, int> probeReport(const std::string& path) {
    std::map<std::string, int> report;
    std::istringstream lines(readTextFile(path));
    std::string name;
    int result = 0;
    while (lines >> name >> result) {
        report[name] = result;
    }
    return report;
}
