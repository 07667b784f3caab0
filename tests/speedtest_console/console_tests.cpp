// The text console drawing into the host's video memory, and the arrangement of its font.
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/host_control.h"
#include "platform/pspge.h"
#include "speedtest/console/console.h"
#include "speedtest/console/console_font.h"
#include "speedtest/console/console_internal.h"

namespace {

// Drives the console through its own calls and judges it by the pixels that land in video memory,
// together with the cursor and flags in the shared consoleState. Tests paint a known colour with
// paintVideoMemory or paintCell, let the console draw, then read the result back with cellShows,
// rowText or bandIs. The screen is decoded with the same consoleFont the console draws from, so
// the font tests pin down the properties that decoding rests on. ConsoleTest leaves the console
// reset but not started, while ConsoleDrawing also calls consoleInit, so cases about the state
// before start-up belong on the first.
constexpr uint32_t white = 0xFFFFFFFFu;
constexpr uint32_t black = 0x00000000u;
constexpr uint32_t sentinel = 0x00FF00FFu;  // a colour the console never stores by itself
// Counts the 32-bit words of the whole video memory, not just of the frame, so that painting it
// all lets a test notice writes beyond the frame.
constexpr int32_t videoWordCount = PSP_EDRAM_SIZE / 4;
// The last of the 68 cells starts at 7 * 67 = 469 and is eight pixels wide, so its right edge is x
// = 469 + 7 = 476.
constexpr int32_t lastCellRightEdge = 476;

// The glyph is unsigned because a plain char above 127 may be negative and would index before the
// font. The result points at eight bytes, one per pixel row from the top.
const uint8_t* glyphRows(unsigned glyph) {
    return &consoleFont[glyph * 8];
}

bool glyphPixelSet(unsigned glyph, int column, int row) {
    // Bit 7 is the leftmost pixel: a row of 0x70 sets columns 1 to 3.
    return (glyphRows(glyph)[row] >> (7 - column)) & 1u;
}

bool isBlankGlyph(unsigned glyph) {
    for (int row = 0; row < 8; ++row) {
        if (glyphRows(glyph)[row] != 0) {
            return false;
        }
    }
    return true;
}

// Video memory read through the cached view: the console writes through the uncached one.
uint32_t* video() {
    return static_cast<uint32_t*>(hostVideoMemory());
}

uint32_t pixel(int x, int y) {
    // There is no range check: x = 512 would read the first pixel of the next line.
    return video()[x + consoleFrameLineWidth * y];
}

void paintVideoMemory(uint32_t color) {
    for (int32_t index = 0; index < videoWordCount; ++index) {
        video()[index] = color;
    }
}

void paintCell(int column, int row, uint32_t color) {
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Cells are eight pixels wide but seven apart, so this also paints the first pixel
            // column of the cell to the right.
            video()[consoleColumnPitch * column + x + consoleFrameLineWidth * (consoleRowPitch * row + y)] = color;
        }
    }
}

// True when the first `columns` pixel columns of the cell show the glyph in the colour on black.
bool cellShows(int column, int row, unsigned glyph, uint32_t color, int columns = 7) {
    // The default of seven columns leaves out the one a right neighbour overwrites. Pass 8 only
    // when nothing has been drawn to the right since.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < columns; ++x) {
            const uint32_t expected = glyphPixelSet(glyph, x, y) ? color : black;
            if (pixel(consoleColumnPitch * column + x, consoleRowPitch * row + y) != expected) {
                return false;
            }
        }
    }
    return true;
}

// The text of a row, decoded cell by cell from the left seven pixel columns: blank glyphs
// read as ' ', a cell matching no glyph as '?'. Trailing blanks are dropped.
std::string rowText(int row) {
    std::string text;
    for (int column = 0; column < consoleStartState.columnCount; ++column) {
        char decoded = '?';
        for (unsigned glyph = 0; glyph < 256; ++glyph) {
            bool matches = true;
            for (int y = 0; y < 8 && matches; ++y) {
                for (int x = 0; x < 7 && matches; ++x) {
                    // Any colour other than black counts as set, so text reads the same in any
                    // such colour, and a cell still full of sentinel reads as glyph 219, not as
                    // '?'.
                    const bool set = pixel(consoleColumnPitch * column + x, consoleRowPitch * row + y) != black;
                    matches = set == glyphPixelSet(glyph, x, y);
                }
            }
            if (matches) {
                // Glyphs 0, 32 and 255 look the same on screen, so they cannot be told apart here
                // and all become a space.
                decoded = isBlankGlyph(glyph) ? ' ' : static_cast<char>(glyph);
                break;
            }
        }
        text += decoded;
    }
    // For a row of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is
    // the empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// True when every pixel of the row's band from x = first to x = last has the colour.
bool bandIs(int row, int first, int last, uint32_t color) {
    for (int y = consoleRowPitch * row; y < consoleRowPitch * (row + 1); ++y) {
        for (int x = first; x <= last; ++x) {
            if (pixel(x, y) != color) {
                return false;
            }
        }
    }
    return true;
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The console's state is global, so both it and the host are put back before each case;
        // otherwise a colour or cursor from an earlier case would carry over.
        hostReset();
        resetConsole();
    }
};

// Cases that start on a ready console.
class ConsoleDrawing : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        consoleInit();
    }
};

}  // namespace

// ---- Font ----

TEST(ConsoleFont, tellingGlyphsHaveTheirExactRows) {
    const struct {
        unsigned glyph;
        std::vector<uint8_t> rows;
    } cases[] = {
        {'0', {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70, 0x00}},
        {'A', {0x20, 0x50, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x00}},
        {'g', {0x00, 0x00, 0x68, 0x98, 0x98, 0x68, 0x08, 0x70}},
        {219, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& tellingCase : cases) {
        // Copying the eight bytes into a vector makes a mismatch print both sets of rows.
        const std::vector<uint8_t> rows(glyphRows(tellingCase.glyph), glyphRows(tellingCase.glyph) + 8);
        EXPECT_EQ(rows, tellingCase.rows) << "glyph " << tellingCase.glyph;
    }
}

TEST(ConsoleFont, printableAsciiKeepsToFiveColumnsAndSevenRowsButForDescenders) {
    const std::string descenders = ",;gjpqy";
    for (unsigned glyph = 32; glyph <= 126; ++glyph) {
        for (int row = 0; row < 8; ++row) {
            // The mask 0x07 covers the three rightmost columns, which must stay clear; 0xF8 is the
            // widest row allowed.
            EXPECT_EQ(glyphRows(glyph)[row] & 0x07, 0) << "glyph " << glyph << " row " << row;
        }
        const bool descends = descenders.find(static_cast<char>(glyph)) != std::string::npos;
        // Checked both ways: the seven listed characters must use the bottom row, and the other
        // printable ones must leave it empty.
        EXPECT_EQ(glyphRows(glyph)[7] != 0, descends) << "glyph " << glyph;
    }
}

TEST(ConsoleFont, onlyGlyphs0And32And255AreBlankAndOnly219IsSolid) {
    std::vector<unsigned> blank;
    std::vector<unsigned> solid;
    for (unsigned glyph = 0; glyph < 256; ++glyph) {
        if (isBlankGlyph(glyph)) {
            blank.push_back(glyph);
        }
        bool allSet = true;
        for (int row = 0; row < 8; ++row) {
            allSet = allSet && glyphRows(glyph)[row] == 0xFF;
        }
        if (allSet) {
            solid.push_back(glyph);
        }
    }
    EXPECT_EQ(blank, (std::vector<unsigned>{0, 32, 255}));
    EXPECT_EQ(solid, (std::vector<unsigned>{219}));
}

// Screens are decoded from the left seven columns: the eighth is overwritten by the next cell.
TEST(ConsoleFont, glyphsDifferInTheirLeftSevenColumns) {
    std::set<std::vector<uint8_t>> seen;
    for (unsigned glyph = 0; glyph < 256; ++glyph) {
        if (isBlankGlyph(glyph)) {
            // The three blank glyphs equal one another, so they would be reported as repeats;
            // rowText handles them separately.
            continue;
        }
        std::vector<uint8_t> leftColumns;
        for (int row = 0; row < 8; ++row) {
            leftColumns.push_back(glyphRows(glyph)[row] & 0xFE);
        }
        // The insert reports false for rows already in the set. Two glyphs alike in these columns
        // would make rowText return the lower one for both.
        EXPECT_TRUE(seen.insert(leftColumns).second) << "glyph " << glyph << " repeats an earlier one";
    }
}

// ---- Start-up and the state before it ----

TEST_F(ConsoleTest, initShowsTheUncachedFrameAndFillsItWithBackground) {
    // With the memory painted beforehand, black afterwards can only come from the fill in
    // consoleInit, and the word behind the frame shows where it stopped.
    paintVideoMemory(sentinel);
    consoleInit();

    const HostFrameBuffer shown = hostFrameBuffer();
    const uintptr_t expectedBase = reinterpret_cast<uintptr_t>(sceGeEdramGetAddr()) | PSP_UNCACHED_BIT;
    ASSERT_TRUE(shown.set);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(shown.address), expectedBase);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(consoleState.frameBase), expectedBase);
    EXPECT_EQ(shown.bufferWidth, 512);
    EXPECT_EQ(shown.pixelFormat, 3);
    EXPECT_TRUE(consoleState.ready);

    for (int32_t index = 0; index < consoleFramePixelCount; ++index) {
        // ASSERT stops at the first wrong word, where EXPECT could print one failure for each
        // pixel of the frame.
        ASSERT_EQ(video()[index], black) << "pixel word " << index;
    }
    EXPECT_EQ(video()[consoleFramePixelCount], sentinel) << "the fill ran past the frame";
}

TEST_F(ConsoleTest, printAndClearBeforeInitDrawNothingAndKeepTheCursor) {
    paintVideoMemory(sentinel);
    consolePrint("dropped %d\n", 1);
    consoleClear();

    EXPECT_FALSE(consoleState.ready);
    EXPECT_EQ(consoleState.cursorColumn, 0);
    EXPECT_EQ(consoleState.cursorRow, 0);
    // The whole of video memory is compared, so a stray write anywhere in it is noticed, not only
    // one inside the frame.
    for (int32_t index = 0; index < videoWordCount; ++index) {
        ASSERT_EQ(video()[index], sentinel) << "video word " << index;
    }
}

TEST_F(ConsoleTest, textColourSetBeforeInitStaysInForce) {
    consoleSetTextColor(0xFF0000FFu);
    consoleInit();
    consolePrint("A");
    // Nothing follows the 'A', so its eighth column is intact and all eight can be compared.
    EXPECT_TRUE(cellShows(0, 0, 'A', 0xFF0000FFu, 8));
}

// ---- Printing ----

TEST_F(ConsoleDrawing, printFormatsAndDrawsAtTheCursor) {
    consolePrint("Pass %d: %1.3f s", 3, 1.5);
    // The text is 15 characters long, columns 0 to 14, which leaves the cursor on column 15; the
    // second print goes on from there without a gap.
    EXPECT_EQ(rowText(0), "Pass 3: 1.500 s");
    EXPECT_EQ(consoleState.cursorColumn, 15);
    EXPECT_EQ(consoleState.cursorRow, 0);
    consolePrint("%1.2f MB/s", 12.345);
    EXPECT_EQ(rowText(0), "Pass 3: 1.500 s12.35 MB/s");
}

TEST_F(ConsoleDrawing, glyphsLandAtSevenPixelPitchWithExactRows) {
    // A blank after each glyph overwrites its eighth column with background, which is what the
    // telling rows hold there; the solid block comes last and keeps all eight.
    consolePrint("0 A g \xDB");
    const struct {
        int column;
        std::vector<uint8_t> rows;
    } cases[] = {
        {0, {0x70, 0x88, 0x98, 0xA8, 0xC8, 0x88, 0x70, 0x00}},
        {2, {0x20, 0x50, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x00}},
        {4, {0x00, 0x00, 0x68, 0x98, 0x98, 0x68, 0x08, 0x70}},
        {6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& cell : cases) {
        std::vector<uint8_t> rows;
        for (int y = 0; y < 8; ++y) {
            uint8_t bits = 0;
            for (int x = 0; x < 8; ++x) {
                const uint32_t value = pixel(7 * cell.column + x, y);
                ASSERT_TRUE(value == white || value == black) << "column " << cell.column;
                // Shifting in from the left puts the leftmost pixel in bit 7, the same order as
                // the font's bytes.
                bits = static_cast<uint8_t>(bits << 1 | (value == white ? 1 : 0));
            }
            rows.push_back(bits);
        }
        EXPECT_EQ(rows, cell.rows) << "column " << cell.column;
    }
}

TEST_F(ConsoleDrawing, controlAndHighBytesAreDrawnAsGlyphs) {
    // Bytes 9 and 10 are absent because tab and newline move the cursor and draw no glyph of their
    // own.
    for (const unsigned byte : {0u, 1u, 13u, 27u, 127u, 128u, 200u, 219u, 254u, 255u}) {
        consoleState.cursorColumn = 10;
        consoleState.cursorRow = 4;
        // The sentinel makes the blank glyphs 0 and 255 prove something: their cell must be
        // painted black, not merely skipped.
        paintCell(10, 4, sentinel);
        const char text = static_cast<char>(byte);
        // The count is passed explicitly, so even a zero byte is drawn and does not end the text.
        EXPECT_EQ(consoleWriteText(&text, 1), 1);
        EXPECT_TRUE(cellShows(10, 4, byte, white, 8)) << "byte " << byte;
        EXPECT_EQ(consoleState.cursorColumn, 11) << "byte " << byte;
        EXPECT_EQ(consoleState.cursorRow, 4) << "byte " << byte;
    }
    consoleState.cursorColumn = 0;
    consoleState.cursorRow = 0;
    // The literal is split because a hex escape takes in every hex digit after it, and "\x80c"
    // would be read as one number.
    consolePrint("a\rb\x80" "c");
    EXPECT_EQ(rowText(0), "a\rb\x80" "c");
}

TEST_F(ConsoleDrawing, writeTextConsumesTheWholeCountAndNothingForZeroOrLess) {
    EXPECT_EQ(consoleWriteText("abc", 0), 0);
    EXPECT_EQ(consoleWriteText("abc", -5), 0);
    EXPECT_EQ(rowText(0), "");
    EXPECT_EQ(consoleState.cursorColumn, 0);
    EXPECT_EQ(consoleWriteText("ab\ncd", 5), 5);
    EXPECT_EQ(rowText(0), "ab");
    EXPECT_EQ(rowText(1), "cd");
}

TEST_F(ConsoleDrawing, sixtyEightCharactersThenNewlineLeaveOneEmptyRow) {
    paintVideoMemory(sentinel);
    // The 68th x already moves the cursor to row 1, and the newline then moves it on to row 2.
    // Both rows are cleared on entry, which leaves row 1 black and empty.
    consolePrint("%s\nnext", std::string(68, 'x').c_str());

    EXPECT_EQ(rowText(0), std::string(68, 'x'));
    EXPECT_TRUE(bandIs(1, 0, lastCellRightEdge, black));
    EXPECT_EQ(rowText(2), "next");
    EXPECT_EQ(consoleState.cursorColumn, 4);
    EXPECT_EQ(consoleState.cursorRow, 2);
    EXPECT_TRUE(bandIs(1, lastCellRightEdge + 1, 511, sentinel)) << "a row clear reaches past x = 476";
    EXPECT_TRUE(bandIs(3, 0, 511, sentinel)) << "a row not yet entered was touched";
}

TEST_F(ConsoleDrawing, leavingTheLastRowWrapsToRowZeroAndClearsOnlyIt) {
    // By newline, and by the 68th character of row 33.
    for (const std::string& ending : {std::string("\n"), std::string(65, '-')}) {
        consoleClear();
        // Thirty-three lines, each ended by a newline, fill rows 0 to 32 and leave the cursor at
        // the start of row 33, the last one.
        for (int row = 0; row < 33; ++row) {
            consolePrint("r%d\n", row);
        }
        consolePrint("r33%s", ending.c_str());
        EXPECT_EQ(consoleState.cursorColumn, 0);
        EXPECT_EQ(consoleState.cursorRow, 0);
        EXPECT_TRUE(bandIs(0, 0, lastCellRightEdge, black));
        for (int row = 1; row < 33; ++row) {
            EXPECT_EQ(rowText(row), "r" + std::to_string(row));
        }
        EXPECT_EQ(rowText(33), ending == "\n" ? "r33" : "r33" + ending);
        consolePrint("top");
        EXPECT_EQ(rowText(0), "top");
    }
}

TEST_F(ConsoleDrawing, tabPlacesFiveBlanksLikeCharactersAndWraps) {
    consolePrint("%s", std::string(66, 'a').c_str());
    paintCell(66, 0, sentinel);
    paintCell(67, 0, sentinel);
    for (int column = 0; column < 68; ++column) {
        paintCell(column, 1, sentinel);
    }
    // From column 66 the five blanks take columns 66 and 67 of row 0 and columns 0 to 2 of row 1,
    // so the cursor ends on column 3.
    consolePrint("\t");
    EXPECT_EQ(consoleState.cursorColumn, 3);
    EXPECT_EQ(consoleState.cursorRow, 1);
    EXPECT_TRUE(bandIs(0, 7 * 66, 7 * 67 + 7, black)) << "blanks at columns 66 and 67";
    EXPECT_TRUE(bandIs(1, 0, lastCellRightEdge, black));
    EXPECT_EQ(rowText(0), std::string(66, 'a'));

    consolePrint("Z\n\tz");
    EXPECT_EQ(rowText(1), "   Z");
    EXPECT_EQ(rowText(2), "     z");
}

TEST_F(ConsoleDrawing, printRendersAtMost2047Characters) {
    // The lengths lie on both sides of the limit. At 2047 and above the cursor stops at column
    // 2047 % 68 = 7 of row 2047 / 68 = 30, so no case wraps past the last row.
    for (const int length : {2046, 2047, 2048, 3000}) {
        consoleClear();
        std::string text;
        for (int index = 0; index < length; ++index) {
            // Cycling through the alphabet makes neighbouring characters differ, so a cut one
            // character too early or too late shows in the last cell.
            text += static_cast<char>('A' + index % 26);
        }
        consolePrint("%s", text.c_str());

        const int rendered = length < 2047 ? length : 2047;
        const int lastColumn = (rendered - 1) % 68;
        const int lastRow = (rendered - 1) / 68;
        EXPECT_EQ(consoleState.cursorColumn, rendered % 68) << "length " << length;
        EXPECT_EQ(consoleState.cursorRow, rendered / 68) << "length " << length;
        EXPECT_TRUE(cellShows(lastColumn, lastRow, text[rendered - 1], white)) << "length " << length;
        EXPECT_EQ(rowText(lastRow).size(), static_cast<size_t>(lastColumn + 1)) << "length " << length;
    }
}

TEST_F(ConsoleDrawing, formattingFailureRendersNothing) {
    consolePrint("ab%lc", static_cast<wint_t>(0x100));  // no multibyte form in the C locale
    // The cursor stays at 0 although "ab" comes before the bad conversion: the text is drawn only
    // once formatting has succeeded as a whole.
    EXPECT_EQ(consoleState.cursorColumn, 0);
    EXPECT_EQ(rowText(0), "");
}

TEST_F(ConsoleDrawing, colourChangeAffectsOnlyLaterText) {
    consolePrint("a");
    consoleSetTextColor(0x12345678u);
    consolePrint("b");
    consoleSetTextColor(white);
    consolePrint("c");
    EXPECT_TRUE(cellShows(0, 0, 'a', white));
    EXPECT_TRUE(cellShows(1, 0, 'b', 0x12345678u));
    EXPECT_TRUE(cellShows(2, 0, 'c', white));
}

TEST_F(ConsoleDrawing, drawingACellOverwritesTheFirstPixelColumnOfItsRightNeighbour) {
    constexpr uint32_t green = 0xFF00FF00u;
    constexpr uint32_t red = 0xFF0000FFu;
    const int neighbourX = 7 * 4;
    // consolePutChar takes pixel coordinates, not cells: x = 28 is column 4, and y = 16 is the top
    // of row 2.
    consolePutChar(neighbourX, 16, green, 219);

    consolePutChar(7 * 3, 16, white, 'A');  // eighth column of 'A' is clear
    EXPECT_TRUE(bandIs(2, neighbourX, neighbourX, black));
    EXPECT_TRUE(bandIs(2, neighbourX + 1, neighbourX + 7, green));

    consolePutChar(7 * 3, 16, red, 219);
    EXPECT_TRUE(bandIs(2, neighbourX, neighbourX, red));
    EXPECT_TRUE(bandIs(2, neighbourX + 1, neighbourX + 7, green));
}

TEST_F(ConsoleDrawing, putCharSkipsPixelsOutsideTheFrame) {
    paintVideoMemory(sentinel);
    // The glyph would cover x 508 to 515 and y 268 to 275, so only its upper left 4 by 4 pixels
    // lie inside the frame.
    consolePutChar(508, 268, white, 219);
    for (int y = 268; y < 272; ++y) {
        for (int x = 508; x < 512; ++x) {
            EXPECT_EQ(pixel(x, y), white);
        }
    }
    // These are the eight lines right behind the frame, where the glyph's lower half would land if
    // y were not checked.
    for (int32_t index = consoleFramePixelCount; index < consoleFramePixelCount + 8 * 512; ++index) {
        ASSERT_EQ(video()[index], sentinel) << "video word " << index;
    }
    // Negative positions are valid: from -4 only the last four rows and columns show, at 0 to 3
    // both ways.
    consolePutChar(-4, -4, white, 219);
    EXPECT_EQ(pixel(3, 3), white);
    EXPECT_EQ(pixel(4, 3), sentinel);
    EXPECT_EQ(pixel(3, 4), sentinel);
}

// ---- Clearing ----

TEST_F(ConsoleDrawing, clearPaintsTheWholeFrameAndHomesTheCursor) {
    consolePrint("some text\nmore");
    // Painting after the print means the black found later comes from consoleClear and not from
    // consoleInit.
    paintVideoMemory(sentinel);
    consoleClear();
    EXPECT_EQ(consoleState.cursorColumn, 0);
    EXPECT_EQ(consoleState.cursorRow, 0);
    for (int32_t index = 0; index < consoleFramePixelCount; ++index) {
        ASSERT_EQ(video()[index], black) << "pixel word " << index;  // columns 477-511 included
    }
    EXPECT_EQ(video()[consoleFramePixelCount], sentinel) << "the fill ran past the frame";
}

TEST_F(ConsoleDrawing, rowClearPaintsOnlyTheRowBandUpToX476) {
    paintVideoMemory(sentinel);
    consoleClearLine(5);
    EXPECT_TRUE(bandIs(5, 0, lastCellRightEdge, black));
    // Unlike consoleClear, a row clear leaves x = 477 to 511 alone.
    EXPECT_TRUE(bandIs(5, lastCellRightEdge + 1, 511, sentinel));
    EXPECT_TRUE(bandIs(4, 0, 511, sentinel));
    EXPECT_TRUE(bandIs(6, 0, 511, sentinel));
}
