// A fresh host layer on a card directory of its own, removed at the end of a benchmark.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"

class BenchCard {
public:
    BenchCard() {
        hostReset();
        char pattern[] = "/tmp/psp_bench_card_XXXXXX";
        directory = mkdtemp(pattern);
        hostSetCardRoot(directory);
    }
    ~BenchCard() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    BenchCard(const BenchCard&) = delete;
    BenchCard& operator=(const BenchCard&) = delete;

private:
    std::string directory;
};
