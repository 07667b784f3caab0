// The fixture every host layer test uses: a reset host layer and a fresh card root in a
// temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/host/host_control.h"
#include "platform/pspthreadman.h"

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

// The calling thread's name as the thread status call gives it.
inline std::string callerName() {
    SceKernelThreadInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (sceKernelReferThreadStatus(0, &info) != 0) {
        return "(unknown)";
    }
    return info.name;
}
