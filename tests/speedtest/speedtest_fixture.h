// Shared set-up of the speed test's unit tests: a fresh host layer with a scratch card
// directory and virtual vertical blanks, the module's statics back at their start values,
// a ready console, and the screen read back as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temporary_card.h"

// The scratch file's name on the card (speedtest/passes.h).
constexpr char scratchName[] = "test.zelkor";

class SpeedTestFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The host path of a file on the card.
    std::string cardPath(const std::string& name) const;
    bool cardFileExists(const std::string& name) const;
    int64_t cardFileSize(const std::string& name) const;
    // Writes a file of size bytes, all 0xEE, on the card.
    void writeCardFile(const std::string& name, int64_t size) const;
    std::vector<uint8_t> readCardFile(const std::string& name) const;

    TemporaryCard card;
    std::string cardRoot;
};

// The screen's rows, trailing blanks removed, trailing empty rows dropped.
std::vector<std::string> screenLines();

// The screen's 34 rows of 68 characters joined without line breaks, so that text the
// console wrapped at the right edge reads as one run.
std::string screenStream();

// Number of times needle occurs in text.
int countOccurrences(const std::string& text, const std::string& needle);
