// Turns a frame of the speed test's text console back into text: each 8x8 cell of the
// 68 x 34 grid (7-pixel pitch across, 8 down) is matched against the console's font and
// read as its code page 437 character, with the colour it was drawn in.
//
// The one decoder behind the terminal view, the script's wait-text and screen commands,
// --screen and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int screenWidth = 480;
constexpr int screenHeight = 272;
constexpr int screenColumns = 68;
constexpr int screenRows = 34;
constexpr int cellPitchX = 7;
constexpr int cellPitchY = 8;

// One decoded cell. A cell none of whose pixels is set reads as a blank (glyph 32).
struct ScreenCell {
    uint8_t glyph = 32;
    bool blank = true;   // no set pixel in the cell's left seven columns
    bool known = true;   // false: no glyph of the font has this pattern
    uint32_t color = 0;  // 0xAABBGGRR word of the first set pixel; 0 for a blank cell
};

using ScreenRow = std::array<ScreenCell, screenColumns>;
using ScreenGrid = std::array<ScreenRow, screenRows>;

// Decodes a frame of screenWidth x screenHeight pixels (0xAABBGGRR words, row by row). A
// pixel is set when its colour (alpha ignored) differs from the background colour 0.
// Cells are matched on their left seven pixel columns, since the eighth is the next cell's
// first. A frame of another size decodes as a blank screen.
ScreenGrid decodeScreen(const std::vector<uint32_t>& pixels);

// The Unicode character (as UTF-8) that code page 437 shows for a byte, with the graphic
// characters for 1 to 31 and 127; 0 reads as a blank.
const std::string& cp437ToUtf8(uint8_t code);

// A cell as UTF-8: its character, a blank for a blank cell, U+FFFD for an unknown pattern.
std::string cellText(const ScreenCell& cell);

// One row as UTF-8 with its trailing blanks removed.
std::string screenLine(const ScreenGrid& grid, int row);

// The whole screen: 34 lines, each ended by a newline, trailing blanks removed.
std::string screenText(const ScreenGrid& grid);
