/*
 * Gives each test a reset host, an empty scratch card and an initialised console, and turns the
 * frame the console drew back into text. SetUp resets the module before consoleInit, because that
 * reset also puts the console back to its uninitialised start state, and sets the text colour
 * last. The card helpers go through the host's file system and not the program's own file calls,
 * so faults injected there do not touch them.
 */
#include "speedtest_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/screen_text.h"
#include "platform/host/host_control.h"
#include "speedtest/console/console.h"
#include "speedtest/control_loop.h"
#include "speedtest/module_reset.h"

namespace fs = std::filesystem;

void SpeedTestFixture::SetUp() {
    hostReset();
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without its card.
    ASSERT_TRUE(card.make("zelkor-test"));
    cardRoot = card.folder();
    hostSetVblankMode(HostVblankMode::virtualFrames);
    resetSpeedTestModule();
    consoleInit();
    consoleSetTextColor(TEXT_COLOR);
}

void SpeedTestFixture::TearDown() {
    card.remove();
}

std::string SpeedTestFixture::cardPath(const std::string& name) const {
    return (fs::path(cardRoot) / name).string();
}

bool SpeedTestFixture::cardFileExists(const std::string& name) const {
    return fs::exists(cardPath(name));
}

int64_t SpeedTestFixture::cardFileSize(const std::string& name) const {
    return static_cast<int64_t>(fs::file_size(cardPath(name)));
}

void SpeedTestFixture::writeCardFile(const std::string& name, int64_t size) const {
    std::ofstream file(cardPath(name), std::ios::binary);
    std::vector<char> bytes(static_cast<size_t>(size), static_cast<char>(0xEE));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> SpeedTestFixture::readCardFile(const std::string& name) const {
    std::ifstream file(cardPath(name), std::ios::binary);
    // Stream buffer iterators take the raw bytes, white space included. A file that cannot be
    // opened gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

static ScreenGrid currentScreen() {
    std::vector<uint32_t> pixels;
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_TRUE(hostCopyFrame(pixels));
    return decodeScreen(pixels);
}

std::vector<std::string> screenLines() {
    ScreenGrid grid = currentScreen();
    std::vector<std::string> lines;
    for (int row = 0; row < screenRows; row++) {
        lines.push_back(screenLine(grid, row));
    }
    // Blank rows between texts stay, so indexes still equal screen rows, and a blank screen gives
    // an empty list.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

std::string screenStream() {
    ScreenGrid grid = currentScreen();
    std::string text;
    for (int row = 0; row < screenRows; row++) {
        for (int column = 0; column < screenColumns; column++) {
            text += cellText(grid[row][column]);
        }
    }
    return text;
}

int countOccurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    // Matches do not overlap, as the search resumes behind the last one: "aa" occurs twice in
    // "aaaa". The needle must not be empty, or the position would not advance.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        count++;
    }
    return count;
}
