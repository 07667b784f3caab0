// The fixture every host layer test uses: a reset host layer and a fresh card root in a
// temporary folder, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/host_control.h"
#include "platform/pspthreadman.h"
#include "tests/support/temporary_card.h"
#include "tests/support/thread_status.h"

// The whole of a file of the host's own file system, read without the host layer.
inline std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostReset();
        ASSERT_TRUE(card.make("host-test", "card"));
        temporary = card.folder();
        cardRoot = hostCardRoot();
    }

    void TearDown() override {
        hostReset();
        card.remove();
    }

    TemporaryCard card;

    std::string temporary;  // holds the card root and anything a test puts beside it
    std::string cardRoot;  // canonical path of the card root
};

// The calling thread's name as the thread status call gives it.
inline std::string callerName() {
    SceKernelThreadInfo info;
    if (referThreadStatus(0, info) != 0) {
        return "(unknown)";
    }
    return info.name;
}
