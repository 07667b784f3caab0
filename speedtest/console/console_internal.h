// The console's state record, its frame geometry and its drawing steps. Used by console.cpp
// and by the tests, which restore consoleStartState before each case (resetConsole).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/psptypes.h"

// Frame buffer: 272 lines of 512 pixels (32-bit words), of which the display shows 480.
constexpr int32_t consoleFrameLineWidth = 512;
constexpr int32_t consoleFrameLineCount = 272;
constexpr int32_t consoleFramePixelCount = consoleFrameLineWidth * consoleFrameLineCount;

// Text grid: 8x8 glyphs at a horizontal pitch of 7 pixels and a vertical pitch of 8.
constexpr int32_t consoleGlyphSize = 8;
constexpr int32_t consoleColumnPitch = 7;
constexpr int32_t consoleRowPitch = 8;

constexpr uint8_t consoleTabGlyph = 32;     // a tab draws five of these
constexpr int32_t consoleTabWidth = 5;
constexpr uint8_t consoleSolidGlyph = 219;  // drawn in the background colour to clear a cell

// consolePrint formats into a buffer of this size, so it renders at most one byte less.
constexpr size_t consoleTextBufferSize = 2048;

struct ConsoleState {
    int32_t rowCount;                // never changed
    int32_t columnCount;             // never changed
    volatile uint32_t* frameBase;    // pixel (0, 0), in the uncached view of video memory
    uint32_t textColor;              // set pixels of characters printed from now on
    uint32_t backgroundColor;        // unset glyph pixels, cleared rows and fills; never changed
    bool ready;                      // set at the end of consoleInit, never cleared
    int32_t cursorColumn;            // 0 to columnCount - 1
    int32_t cursorRow;               // 0 to rowCount - 1
};
static_assert(offsetof(ConsoleState, rowCount) == 0, "row count");
static_assert(offsetof(ConsoleState, columnCount) == 4, "column count");
static_assert(offsetof(ConsoleState, frameBase) == 8, "frame base");
static_assert(offsetof(ConsoleState, textColor) == PSP_WORD_LAYOUT(12, 16), "text colour");
static_assert(offsetof(ConsoleState, backgroundColor) == PSP_WORD_LAYOUT(16, 20), "background colour");
static_assert(offsetof(ConsoleState, ready) == PSP_WORD_LAYOUT(20, 24), "ready flag");
static_assert(offsetof(ConsoleState, cursorColumn) == PSP_WORD_LAYOUT(24, 28), "cursor column");
static_assert(offsetof(ConsoleState, cursorRow) == PSP_WORD_LAYOUT(28, 32), "cursor row");
static_assert(sizeof(ConsoleState) == PSP_WORD_LAYOUT(32, 40), "console state");

// What every field holds when the program starts.
constexpr ConsoleState consoleStartState = {34, 68, nullptr, 0xFFFFFFFFu, 0x00000000u, false, 0, 0};

extern ConsoleState consoleState;

// consoleState back at consoleStartState (host-side tests only).
void resetConsole();

// Stores the colour into every pixel of the frame, the off-screen part of each line included.
// Does nothing before consoleInit has set the frame base.
void consoleFill(uint32_t color);

// Draws glyph (low 8 bits) with its top-left pixel at (x, y): set pixels in the colour, unset
// ones in the background colour, all 64 written. Pixels outside the frame are skipped. Does
// nothing unless ready.
void consolePutChar(int32_t x, int32_t y, uint32_t color, uint32_t glyph);

// Paints the band of the row (pixels 0 to 476 across, 8 lines) in the background colour.
void consoleClearLine(int32_t row);

// Renders count bytes at the cursor (tab, newline, every other byte as its glyph) and
// returns the number consumed: count, or 0 for a count of 0 or less.
int32_t consoleWriteText(const char* text, int32_t count);
