// The fixture every host layer test uses: a reset host layer and a fresh card root in a
// temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        std::string pattern = (std::filesystem::temp_directory_path() / "host-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        temporary = pattern;
        cardRoot = temporary + "/card";
        ASSERT_TRUE(hostSetCardRoot(cardRoot));
        cardRoot = hostCardRoot();
    }

    void TearDown() override {
        hostReset();
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
    }

    std::string temporary;  // holds the card root and anything a test puts beside it
    std::string cardRoot;  // canonical path of the card root
};
