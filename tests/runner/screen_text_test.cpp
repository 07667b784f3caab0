// The screen decoder on frames drawn with the console's font at the console's geometry.
#include <gtest/gtest.h>

#include <set>

#include "host/screen_text.h"
#include "speedtest/console/console_font.h"

namespace {

using Frame = std::vector<uint32_t>;

// One value per pixel, row after row. Zero is the background colour.
Frame blankFrame() {
    return Frame(static_cast<size_t>(screenWidth) * screenHeight, 0);
}

// Draws a glyph as the console does: all 64 pixels, set ones in the colour, the others in
// the background colour 0, so the eighth column covers the next cell's first.
void drawGlyph(Frame& frame, int column, int row, uint8_t glyph, uint32_t color) {
    // A glyph takes eight bytes of the font, one per row from the top, with the leftmost pixel in
    // the highest bit. Cells are seven pixels apart though glyphs are eight wide: column 10 starts
    // at pixel 70, and its glyph reaches pixel 77, where column 11 begins.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const bool set = (consoleFont[8 * glyph + y] & (0x80 >> x)) != 0;
            frame[static_cast<size_t>(8 * row + y) * screenWidth + 7 * column + x] = set ? color : 0;
        }
    }
}

void drawText(Frame& frame, int column, int row, const std::string& text, uint32_t color) {
    for (char character : text) {
        // Without the cast, a byte such as \xDB may be a negative char. As uint8_t it is glyph
        // 219.
        drawGlyph(frame, column++, row, static_cast<uint8_t>(character), color);
    }
}

// Packs the columns that belong to the cell alone into one number, row 0 in the lowest byte. The
// mask 0xFE drops the eighth column, so glyphs that differ only there give the same pattern.
uint64_t leftSevenColumns(int glyph) {
    uint64_t pattern = 0;
    for (int row = 0; row < 8; ++row) {
        pattern |= static_cast<uint64_t>(consoleFont[8 * glyph + row] & 0xFE) << (8 * row);
    }
    return pattern;
}

TEST(ScreenText, decodesEveryPrintableAsciiCharacterInConsoleOrder) {
    Frame frame = blankFrame();
    std::string all;
    for (int character = 32; character <= 126; ++character) {
        all += static_cast<char>(character);
    }
    // The 95 characters do not fit in one line of 68 columns, so the last 27 go to the next row.
    drawText(frame, 0, 3, all.substr(0, 68), 0xFFFFFFFF);
    drawText(frame, 0, 4, all.substr(68), 0xFFFFFFFF);
    const ScreenGrid grid = decodeScreen(frame);
    // Row 3 starts with the blank, so only the trailing blanks are trimmed.
    EXPECT_EQ(screenLine(grid, 3), all.substr(0, 68));
    EXPECT_EQ(screenLine(grid, 4), all.substr(68));
    EXPECT_EQ(screenLine(grid, 2), "");
}

// Each glyph is drawn alone on a blank frame, so no neighbour covers any of its columns.
TEST(ScreenText, everyGlyphDecodesToOneWithTheSamePatternPreferringPrintableAscii) {
    for (int glyph = 0; glyph < 256; ++glyph) {
        Frame frame = blankFrame();
        drawGlyph(frame, 10, 5, static_cast<uint8_t>(glyph), 0xFF3366CC);
        const ScreenCell cell = decodeScreen(frame)[5][10];
        SCOPED_TRACE("glyph " + std::to_string(glyph));
        // Nothing is set in the seven columns of the cell, so the glyph cannot be told from a
        // space.
        if (leftSevenColumns(glyph) == 0) {
            EXPECT_TRUE(cell.blank);
            EXPECT_EQ(cellText(cell), " ");
            continue;
        }
        ASSERT_TRUE(cell.known);
        // Compares patterns and not glyph numbers, because glyphs with equal patterns look the
        // same on the screen and the decoder can return only one of them.
        EXPECT_EQ(leftSevenColumns(cell.glyph), leftSevenColumns(glyph));
        EXPECT_EQ(cell.color, 0xFF3366CCu);
        bool asciiShares = false;
        for (int other = 32; other <= 126; ++other) {
            asciiShares = asciiShares || leftSevenColumns(other) == leftSevenColumns(glyph);
        }
        // If any printable ASCII character has this pattern, the decoder must choose one in that
        // range, so that ordinary text is not read as a lookalike symbol.
        if (asciiShares || (glyph >= 32 && glyph <= 126)) {
            EXPECT_TRUE(cell.glyph >= 32 && cell.glyph <= 126);
        }
    }
}

TEST(ScreenText, blankLookingGlyphsReadAsBlanks) {
    Frame frame = blankFrame();
    drawGlyph(frame, 0, 0, 0, 0xFFFFFFFF);
    drawGlyph(frame, 1, 0, 32, 0xFFFFFFFF);
    drawGlyph(frame, 2, 0, 255, 0xFFFFFFFF);
    // A solid block drawn in the background colour leaves nothing to see.
    drawGlyph(frame, 3, 0, 219, 0);
    drawGlyph(frame, 4, 0, 219, 0xFF000000);  // black with alpha: still the background
    drawGlyph(frame, 5, 0, 'A', 0xFFFFFFFF);
    const ScreenGrid grid = decodeScreen(frame);
    for (int column = 0; column < 5; ++column) {
        EXPECT_TRUE(grid[0][column].blank) << column;
    }
    EXPECT_EQ(screenLine(grid, 0), "     A");
}

// Alpha does not decide whether a pixel is set, but it is kept in the colour that the cell
// reports: the "w" comes back as 0x00FFFFFF.
TEST(ScreenText, colorsAreTheSetPixelsOwnAndAlphaIsIgnored) {
    Frame frame = blankFrame();
    drawText(frame, 0, 7, "R", 0xFF0000FF);
    drawText(frame, 1, 7, "G", 0xFF00FF00);
    drawText(frame, 2, 7, "B", 0xFFFF0000);
    drawText(frame, 3, 7, "w", 0x00FFFFFF);  // white with alpha 0 shows white
    const ScreenGrid grid = decodeScreen(frame);
    EXPECT_EQ(screenLine(grid, 7), "RGBw");
    EXPECT_EQ(grid[7][0].color, 0xFF0000FFu);
    EXPECT_EQ(grid[7][1].color, 0xFF00FF00u);
    EXPECT_EQ(grid[7][2].color, 0xFFFF0000u);
    EXPECT_EQ(grid[7][3].color, 0x00FFFFFFu);
    // A cell with nothing drawn in it reports colour 0.
    EXPECT_EQ(grid[7][4].color, 0u);
}

TEST(ScreenText, overlappingColumnsDecodeInEitherDrawingOrder) {
    Frame frame = blankFrame();
    // Left to right, as the console prints: each glyph's eighth column is overwritten by
    // the next cell's first.
    drawText(frame, 0, 0, "\xDB\xDB" "AB\xDB", 0xFFFFFFFF);
    // Right to left: the left glyph's eighth column (blank for ASCII) covers the first
    // column of the solid block already drawn to its right.
    drawGlyph(frame, 1, 1, 219, 0xFFFFFFFF);
    // This wipes the first pixel column of the block in column 1, so the decoder has to recognise
    // a glyph that has lost that column.
    drawGlyph(frame, 0, 1, 'x', 0xFFFFFFFF);
    const ScreenGrid grid = decodeScreen(frame);
    EXPECT_EQ(screenLine(grid, 0), "\u2588\u2588AB\u2588");
    EXPECT_EQ(screenLine(grid, 1), "x\u2588");
}

TEST(ScreenText, lastColumnAndLastRowDecode) {
    Frame frame = blankFrame();
    // The last cell of the grid of 68 columns and 34 rows. Its glyph starts at pixel 469 of the
    // line.
    drawText(frame, 67, 33, "Z", 0xFFFFFFFF);
    drawText(frame, 0, 33, "a", 0xFFFFFFFF);
    const ScreenGrid grid = decodeScreen(frame);
    EXPECT_EQ(screenLine(grid, 33), "a" + std::string(66, ' ') + "Z");
}

TEST(ScreenText, aPatternOfNoGlyphReadsAsTheReplacementCharacter) {
    std::set<uint64_t> fontPatterns;
    for (int glyph = 0; glyph < 256; ++glyph) {
        // The second form also leaves out the first column, as when the glyph to the left was
        // drawn later and covered it. The test pattern must match neither form.
        fontPatterns.insert(leftSevenColumns(glyph));
        fontPatterns.insert(leftSevenColumns(glyph) & 0x7E7E7E7E7E7E7E7Eull);
    }
    // Two lone pixels in opposite corners of the cell.
    const uint64_t pattern = 0x80ull | (0x02ull << 56);
    // Checks the font and not the decoder: if a glyph had this pattern, the expectations below
    // would be wrong.
    ASSERT_EQ(fontPatterns.count(pattern), 0u);
    ASSERT_EQ(fontPatterns.count(pattern & 0x7E7E7E7E7E7E7E7Eull), 0u);
    Frame frame = blankFrame();
    // Row 2 and column 3 put the cell's corner at x 21, y 16. The second pixel is at x 27, y 23,
    // in the last column that belongs to the cell.
    frame[static_cast<size_t>(8 * 2) * screenWidth + 7 * 3] = 0xFFFFFFFF;
    frame[static_cast<size_t>(8 * 2 + 7) * screenWidth + 7 * 3 + 6] = 0xFFFFFFFF;
    const ScreenGrid grid = decodeScreen(frame);
    EXPECT_FALSE(grid[2][3].known);
    EXPECT_EQ(screenLine(grid, 2), "   \uFFFD");
}

TEST(ScreenText, screenTextHas34LinesWithoutTrailingBlanks) {
    Frame frame = blankFrame();
    drawText(frame, 0, 0, "Zelkor  v1.0 ( Press X for help )   ", 0xFFFFFFFF);
    drawText(frame, 2, 5, "g,j;p", 0xFFFFFFFF);
    const std::string text = screenText(decodeScreen(frame));
    // The first line break ends row 0 and the next four are the empty rows 1 to 4. With row 5 and
    // the 28 rows added by the loop this makes 34 lines.
    std::string expected = "Zelkor  v1.0 ( Press X for help )\n\n\n\n\n  g,j;p\n";
    for (int row = 6; row < 34; ++row) {
        expected += "\n";
    }
    EXPECT_EQ(text, expected);
}

TEST(ScreenText, aFrameOfAnotherSizeDecodesBlank) {
    // All pixels are set, so a decoder that read this frame in spite of its size would not return
    // blanks.
    Frame frame(100, 0xFFFFFFFF);
    EXPECT_EQ(screenText(decodeScreen(frame)), std::string(34, '\n'));
}

TEST(ScreenText, codePage437Table) {
    const std::pair<int, const char*> cases[] = {
        {0, " "},         {1, "\u263A"},    {15, "\u263C"},   {16, "\u25BA"},   {31, "\u25BC"},
        {65, "A"},        {126, "~"},       {127, "\u2302"},  {128, "\u00C7"},  {176, "\u2591"},
        {219, "\u2588"},  {224, "\u03B1"},  {254, "\u25A0"},  {255, "\u00A0"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(cp437ToUtf8(static_cast<uint8_t>(code)), text) << code;
    }
    // Code 0 is left out because it reads as a space, like code 32. The other 255 must all differ,
    // which includes 255, a no-break space and not a plain one.
    std::set<std::string> distinct;
    for (int code = 1; code < 256; ++code) {
        distinct.insert(cp437ToUtf8(static_cast<uint8_t>(code)));
    }
    EXPECT_EQ(distinct.size(), 255u);
}

}  // namespace
