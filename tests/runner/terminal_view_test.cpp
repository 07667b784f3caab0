// The terminal view's keys, button holds and drawing.
#include <gtest/gtest.h>

#include "host/terminal_view.h"
#include "platform/pspctrl.h"

namespace {

// Checks the terminal view in three parts: decoding input bytes into button and quit actions,
// holding a pressed button for a set time, and drawing a screen grid as escape sequences. The key
// tests go through keys, which decodes a copy of the input and can hand back the bytes that
// decodeKeys left unread. The drawing tests build a grid with one visible cell and search the
// rendered text for exact sequences.
std::vector<KeyAction> keys(const std::string& input, std::string* left = nullptr) {
    std::string pending = input;
    std::vector<KeyAction> actions;
    decodeKeys(pending, actions);
    if (left != nullptr) {
        *left = pending;
    }
    return actions;
}

TEST(TerminalKeys, everyBindingAndTheQuitKeys) {
    // Arrow keys come in two forms, ESC [ and ESC O, depending on the terminal's cursor key mode,
    // and a modifier adds parameters, as in ESC [1;2D.
    const std::pair<const char*, uint32_t> bindings[] = {
        {"\x1b[A", PSP_CTRL_UP},        {"\x1b[B", PSP_CTRL_DOWN},       {"\x1b[C", PSP_CTRL_RIGHT},
        {"\x1b[D", PSP_CTRL_LEFT},      {"\x1bOA", PSP_CTRL_UP},         {"\x1b[1;2D", PSP_CTRL_LEFT},
        {"x", PSP_CTRL_CROSS},          {"X", PSP_CTRL_CROSS},           {"o", PSP_CTRL_CIRCLE},
        {"s", PSP_CTRL_SQUARE},         {"t", PSP_CTRL_TRIANGLE},        {"l", PSP_CTRL_LTRIGGER},
        {"r", PSP_CTRL_RTRIGGER},       {"\r", PSP_CTRL_START},          {"\n", PSP_CTRL_START},
        {" ", PSP_CTRL_SELECT},
    };
    for (const auto& [input, button] : bindings) {
        const auto actions = keys(input);
        ASSERT_EQ(actions.size(), 1u) << input;
        EXPECT_EQ(actions[0].buttons, button) << input;
        EXPECT_FALSE(actions[0].quit) << input;
    }
    // Byte 3 is what Ctrl-C sends when the terminal passes it on as input instead of raising a
    // signal.
    for (const char* input : {"q", "Q", "\x03"}) {
        const auto actions = keys(input);
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_TRUE(actions[0].quit);
    }
}

TEST(TerminalKeys, unknownKeysAreIgnoredAndCutSequencesWait) {
    std::string left;
    // z, 9 and the complete but unbound ESC [5~ are dropped, x gives Cross, and the trailing ESC [
    // stays in left because its final byte has not come yet.
    auto actions = keys("z9\x1b[5~x\x1b[", &left);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].buttons, PSP_CTRL_CROSS);
    EXPECT_EQ(left, "\x1b[");
    actions = keys(left + "A", &left);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].buttons, PSP_CTRL_UP);
    EXPECT_EQ(left, "");
}

TEST(TerminalKeys, aPressHoldsItsButtonAndRepeatsRenewTheHold) {
    HeldButtons held;
    // A fixed time point keeps the test independent of the real clock and of how fast it runs.
    const auto start = HeldButtons::Clock::time_point{} + std::chrono::hours(1);
    const auto hold = std::chrono::milliseconds(keyHoldMilliseconds);
    held.press(PSP_CTRL_CROSS, start);
    EXPECT_EQ(held.word(start), PSP_CTRL_CROSS);
    EXPECT_EQ(held.word(start + hold - std::chrono::milliseconds(1)), PSP_CTRL_CROSS);
    // The end of the hold is exclusive: one millisecond earlier the button was still down.
    EXPECT_EQ(held.word(start + hold), 0u);
    // An auto-repeated press before the hold ends keeps the button down without a gap.
    held.press(PSP_CTRL_CROSS, start + hold / 2);
    held.press(PSP_CTRL_UP, start + hold / 2);
    // The first press alone would have run out here; the one at half the hold lasts until one and
    // a half holds after start.
    EXPECT_EQ(held.word(start + hold), PSP_CTRL_CROSS | PSP_CTRL_UP);
    EXPECT_EQ(held.word(start + hold / 2 + hold), 0u);
}

ScreenGrid gridWith(int row, int column, uint8_t glyph, uint32_t color) {
    ScreenGrid grid{};
    grid[row][column].glyph = glyph;
    grid[row][column].blank = false;
    grid[row][column].color = color;
    return grid;
}

size_t codePoints(const std::string& text) {
    size_t count = 0;
    for (unsigned char byte : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them counts a three-byte
        // character once.
        count += (byte & 0xC0) != 0x80;
    }
    return count;
}

TEST(TerminalView, drawsCellsInTheirColoursAndTheStatusLine) {
    // The colour's lowest byte is red, so 0xFF0000FF is drawn as 255;0;0. Terminal rows count from
    // 1, which puts grid row 2 on row 3.
    const std::string out = renderScreen(gridWith(2, 5, 'A', 0xFF0000FF), 100, 40);
    EXPECT_NE(out.find("\x1b[3;1H"), std::string::npos);
    EXPECT_NE(out.find("\x1b[38;2;255;0;0mA"), std::string::npos);
    EXPECT_NE(out.find("\x1b[48;2;0;0;0m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[35;1H"), std::string::npos);
    EXPECT_NE(out.find(terminalStatusLine), std::string::npos);
    EXPECT_LE(codePoints(terminalStatusLine), 68u);
    for (const char* label : {"D-pad", "x", "o", "s", "t", "l L", "r R", "Enter START", "Space SELECT", "q quit"}) {
        EXPECT_NE(std::string(terminalStatusLine).find(label), std::string::npos) << label;
    }
}

TEST(TerminalView, aSmallWindowClipsTheScreen) {
    // Of the five rows the last goes to the status line, leaving four for the screen, and column
    // 20 lies beyond the ten columns.
    const std::string out = renderScreen(gridWith(0, 20, 'B', 0xFFFFFFFF), 10, 5);
    EXPECT_EQ(out.find('B'), std::string::npos);
    EXPECT_NE(out.find("\x1b[4;1H"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[6;1H"), std::string::npos);
    EXPECT_NE(out.find("\x1b[5;1H"), std::string::npos);  // the status line, cut to 10 columns
}

}  // namespace
