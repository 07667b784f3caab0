/*
 * Feeds byte strings to the terminal output filter and compares exactly what comes out. One table
 * of written and shown bytes serves two tests, which pass each case whole, cut in two at every
 * position, and byte by byte, so a new row is covered in all three ways. Further tests send
 * rendered screens through unchanged and check the sequence that puts the terminal back. The
 * filter keeps state between calls: pass appends to the output and holds back an unfinished
 * sequence or character, and finish settles what is left, so each run needs a fresh filter.
 */
#include "host/terminal_output_filter.h"

#include <gtest/gtest.h>

#include "host/terminal_view.h"

namespace {

// Must stay above filterCases: objects at namespace scope in one source file are initialized from
// top to bottom, and the table uses this string, also through replacements().
const std::string replacementText = "\xEF\xBF\xBD";  // U+FFFD

std::string replacements(size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) {
        text += replacementText;
    }
    return text;
}

// finish matters for input that stops midway: "a\xf0\x9f\x98" gives "a" from pass, and the cut
// character becomes one replacement only at the end.
std::string filteredText(const std::string& bytes) {
    TerminalOutputFilter filter;
    std::string out;
    filter.pass(bytes.data(), bytes.size(), out);
    filter.finish(out);
    return out;
}

struct FilterCase {
    const char* what;
    // A std::string rather than a C string, as the bytes may include a zero; that row gives its
    // length, 8, explicitly.
    std::string written;
    std::string shown;
};

// Literals are split, as in "\x07" "b", because a \x escape takes in all hex digits that follow.
// Bytes that cannot begin or continue a character are replaced one by one (\xed\xa0\x80 gives
// three), while a valid beginning cut short gives one in total (\xe2\x96 before a newline). A
// newline inside a sequence comes out first, since the sequence is held until its final byte. A
// raw \x9b is replaced but its UTF-8 form \xc2\x9b is dropped; in both cases the "6n" after it is
// plain text. Exactly sequenceLimit parameter characters are still kept.
const FilterCase filterCases[] = {
    // What the view writes, and text.
    {"text and the controls text uses", "ZELKOR 1.0\r\n\ta\bb", "ZELKOR 1.0\r\n\ta\bb"},
    {"UTF-8 text", "\xe2\x86\x90 \xe2\x96\x88 caf\xc3\xa9 \xf0\x9f\x98\x80",
     "\xe2\x86\x90 \xe2\x96\x88 caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"cursor position", "\x1b[12;1Hx\x1b[H\x1b[3;4f", "\x1b[12;1Hx\x1b[H\x1b[3;4f"},
    {"erase in display and line", "\x1b[2J\x1b[J\x1b[0J\x1b[K\x1b[1K", "\x1b[2J\x1b[J\x1b[0J\x1b[K\x1b[1K"},
    {"colours and attributes", "\x1b[0m\x1b[48;2;0;0;0m\x1b[38;2;255;128;7m\x1b[7m",
     "\x1b[0m\x1b[48;2;0;0;0m\x1b[38;2;255;128;7m\x1b[7m"},
    {"alternate screen and cursor", "\x1b[?1049h\x1b[?25l\x1b[?25h\x1b[?1049l",
     "\x1b[?1049h\x1b[?25l\x1b[?25h\x1b[?1049l"},
    // Strings: window title, palette, clipboard, reports asked for with DCS, APC, PM, SOS.
    {"OSC title ended by BEL", "a\x1b]0;owned\x07" "b", "ab"},
    {"OSC title ended by ST", "a\x1b]2;owned\x1b\\b", "ab"},
    {"OSC palette", "\x1b]4;1;rgb:ff/00/00\x1b\\x", "x"},
    {"OSC 52 clipboard", "\x1b]52;c;cm0gLXJmIH4K\x07" "x", "x"},
    {"DECRQSS report request", "\x1bP$qm\x1b\\x", "x"},
    {"APC, PM, SOS", "\x1b_apc\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\x", "x"},
    {"string cancelled by CAN", "\x1b]0;owned\x18" "x", "x"},
    {"unterminated string ends at the next escape sequence", "\x1b]0;owned and more\x1b[1;1Hx", "\x1b[1;1Hx"},
    {"string content is never shown, UTF-8 or not", "\x1b]0;\xc3\x9c\x9c\x07" "x", "x"},
    // Reports the terminal answers on its input.
    {"title report", "\x1b[21tx", "x"},
    {"cursor position report", "\x1b[6nx", "x"},
    {"device attributes", "\x1b[c\x1b[>c\x1b[0cx", "x"},
    {"ENQ and other C0 controls", std::string("a\x05\x07\x0e\x0f\0\x7f" "b", 8), "ab"},
    // Modes and mappings left behind.
    {"mouse reporting and bracketed paste", "\x1b[?1000h\x1b[?2004h\x1b[?1006hx", "x"},
    {"two modes in one sequence", "\x1b[?1049;1000hx", "x"},
    {"other cursor and screen sequences", "\x1b[3J\x1b[2;5r\x1b[4h\x1b[5Sx", "x"},
    {"key remapping", "\x1b[>4;2m\x1b[>1;2mx", "x"},
    {"colour with sub-parameters", "\x1b[38:2::1:2:3mx", "x"},
    {"intermediate byte", "\x1b[0 qx\x1b[!px", "xx"},
    {"character sets and shifts", "\x1b(0q\x1b)0\x1bN\x0eq", "qq"},
    {"reset and other escapes", "\x1b" "c\x1b" "7\x1b" "8\x1b=\x1b>x", "x"},
    // Controls inside a sequence act as in the terminal; ESC starts a new one.
    {"newline inside a sequence", "\x1b[1\n;2Hx", "\n\x1b[1;2Hx"},
    {"escape inside a sequence", "\x1b[1;\x1b]0;t\x07x", "x"},
    {"cancelled sequence", "\x1b[1;2\x18Hx", "Hx"},
    // C1 controls: raw bytes, and encoded as UTF-8.
    {"raw CSI and OSC bytes", "\x9b" "6n\x9d" "0;t\x07", replacementText + "6n" + replacementText + "0;t"},
    {"C1 as UTF-8", "\xc2\x9b" "6n\xc2\x9d" "0;t\xc2\x85x", "6n0;tx"},
    {"U+00A0 and above stay", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
    // Bytes that are not UTF-8.
    {"overlong forms", "\xc0\xaf\xe0\x80\xaf", replacements(5)},
    {"surrogate", "\xed\xa0\x80", replacements(3)},
    {"past U+10FFFF", "\xf4\x90\x80\x80", replacements(4)},
    {"stray bytes", "\xff\xfe\x80", replacements(3)},
    {"character cut by a control", "\xe2\x96\n", replacementText + "\n"},
    {"character cut by ESC", "\xe2\x1b[Hx", replacementText + "\x1b[Hx"},
    {"character cut at the end", "a\xf0\x9f\x98", "a" + replacementText},
    // Overlong and unterminated sequences.
    {"overlong cursor position dropped up to its final byte",
     "\x1b[" + std::string(TerminalOutputFilter::sequenceLimit + 10, '1') + "Hx", "x"},
    {"longest kept", "\x1b[" + std::string(TerminalOutputFilter::sequenceLimit, '1') + "m",
     "\x1b[" + std::string(TerminalOutputFilter::sequenceLimit, '1') + "m"},
    {"unterminated sequence at the end", "x\x1b[1;2", "x"},
    {"lone ESC at the end", "x\x1b", "x"},
};

TEST(TerminalOutputFilter, keepsWhatTheViewWritesAndDropsEveryOtherSequence) {
    for (const FilterCase& test : filterCases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(filteredText(test.written), test.shown);
    }
}

// The child's writes reach the supervisor in pieces of any size: every cut gives the same output.
TEST(TerminalOutputFilter, aSequenceOrCharacterCutBetweenReadsGivesTheSameOutput) {
    for (const FilterCase& test : filterCases) {
        SCOPED_TRACE(test.what);
        // Starts at 1 and stops before the size, so both pieces hold at least one byte. With
        // "\x1b[6n" cut after ESC, the first call cannot yet tell whether the sequence will be
        // kept.
        for (size_t cut = 1; cut < test.written.size(); ++cut) {
            TerminalOutputFilter filter;
            std::string out;
            filter.pass(test.written.data(), cut, out);
            filter.pass(test.written.data() + cut, test.written.size() - cut, out);
            filter.finish(out);
            EXPECT_EQ(out, test.shown) << "cut after " << cut;
        }
        TerminalOutputFilter filter;
        std::string out;
        // Single bytes also test state carried over more than two calls, which one cut cannot do.
        for (char byte : test.written) {
            filter.pass(&byte, 1, out);
        }
        filter.finish(out);
        EXPECT_EQ(out, test.shown) << "byte by byte";
    }
}

TEST(TerminalOutputFilter, theViewsWholeOutputPassesUnchanged) {
    ScreenGrid grid{};
    for (int row = 0; row < screenRows; ++row) {
        for (int column = 0; column < screenColumns; ++column) {
            ScreenCell& cell = grid[row][column];
            // The periods 5 and 7 share no factor, so blank and known meet in different
            // combinations across the grid.
            cell.blank = (row + column) % 5 == 0;
            cell.known = column % 7 != 0;
            // The cast keeps the low byte of the cell's index, so glyph values start again at 0
            // after 255.
            cell.glyph = static_cast<uint8_t>(row * screenColumns + column);
            // The factor runs from 1 to 4, and 4 times 0x00102030 is 0x004080C0, so no colour byte
            // carries into the next.
            cell.color = 0x00102030u * static_cast<uint32_t>(column % 4 + 1);
        }
    }
    // Renders the grid at a large and a small size, inside the sequences that enter and leave the
    // alternate screen. A sequence newly added to renderScreen must also be kept by the filter, or
    // the comparison below fails.
    const std::string output = std::string("\x1b[?1049h\x1b[?25l\x1b[2J") + renderScreen(grid, 120, 40) +
                               "\x1b[0m\x1b[2J" + renderScreen(grid, 20, 5) + "\x1b[0m\x1b[?25h\x1b[?1049l";
    EXPECT_EQ(filteredText(output), output);
}

// After the run the supervisor puts back what the kept sequences left changed.
TEST(TerminalOutputFilter, theRestoreSequenceUndoesWhatIsLeftChanged) {
    // Only what is still changed is undone, in the order attributes, cursor, screen. "\x1b[m"
    // without a parameter counts as a reset, whereas "\x1b[0;1m" resets and then sets an attribute
    // again, so it still needs "\x1b[0m".
    const struct {
        std::string written;
        std::string restore;
    } endings[] = {
        {"plain text", ""},
        {"\x1b[?1049h\x1b[?25l\x1b[31m", "\x1b[0m\x1b[?25h\x1b[?1049l"},
        {"\x1b[?1049h\x1b[?25l\x1b[31m\x1b[0m\x1b[?25h\x1b[?1049l", ""},
        {"\x1b[7m\x1b[m", ""},
        {"\x1b[0;1m", "\x1b[0m"},
        {"\x1b[?25l", "\x1b[?25h"},
        // Dropped sequences change nothing.
        {"\x1b[?1049;25l\x1b[31:1m", ""},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.written);
        TerminalOutputFilter filter;
        std::string out;
        filter.pass(ending.written.data(), ending.written.size(), out);
        // Asked for without calling finish first: the state follows the sequences already
        // completed in pass.
        EXPECT_EQ(filter.restoreSequence(), ending.restore);
    }
}

}  // namespace
