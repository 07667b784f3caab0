// The text console: glyphs stored pixel by pixel into the display's one frame buffer.
#include "speedtest/console/console.h"

#include <stdarg.h>
#include <stdio.h>

#include "platform/pspdisplay.h"
#include "platform/pspge.h"
#include "speedtest/console/console_font.h"
#include "speedtest/console/console_internal.h"

// Draws text by storing glyph pixels into the frame, with all position, colour and readiness kept
// in consoleState. consoleInit must run first: consolePrint and consoleClear return at once until
// it has set the ready flag. Printed text is formatted on the stack, walked byte by byte by
// consoleWriteText and placed at the cursor one cell at a time. A newline or a filled row moves
// the cursor on and clears the row it enters, so old text disappears row by row.
ConsoleState consoleState = consoleStartState;

void resetConsole() {
    consoleState = consoleStartState;
}

void consoleFill(uint32_t color) {
    volatile uint32_t* pixel = consoleState.frameBase;
    if (pixel == nullptr) {
        return;
    }
    for (int32_t index = 0; index < consoleFramePixelCount; ++index) {
        pixel[index] = color;
    }
}

void consolePutChar(int32_t x, int32_t y, uint32_t color, uint32_t glyph) {
    if (!consoleState.ready) {
        return;
    }
    // The mask keeps the index inside the 256 glyphs: 0x141 becomes 0x41, whose rows start at byte
    // 65 * 8 = 520.
    const uint8_t* rows = &consoleFont[(glyph & 0xFFu) * consoleGlyphSize];
    for (int32_t i = 0; i < consoleGlyphSize; ++i) {
        const int32_t pixelY = y + i;
        if (pixelY < 0 || pixelY >= consoleFrameLineCount) {
            continue;
        }
        volatile uint32_t* line = consoleState.frameBase + pixelY * consoleFrameLineWidth;
        for (int32_t j = 0; j < consoleGlyphSize; ++j) {
            const int32_t pixelX = x + j;
            if (pixelX < 0 || pixelX >= consoleFrameLineWidth) {
                continue;
            }
            const bool set = (rows[i] >> (7 - j)) & 1u;
            line[pixelX] = set ? color : consoleState.backgroundColor;
        }
    }
}

void consoleClearLine(int32_t row) {
    for (int32_t column = 0; column < consoleState.columnCount; ++column) {
        // The glyph and background colours are the same here, so the cell comes out blank whatever
        // bits the glyph has.
        consolePutChar(consoleColumnPitch * column, consoleRowPitch * row, consoleState.backgroundColor,
                       consoleSolidGlyph);
    }
}

// Moves the cursor to column 0 of the next row, wrapping to row 0, and clears that row.
static void consoleNextRow() {
    consoleState.cursorColumn = 0;
    consoleState.cursorRow += 1;
    if (consoleState.cursorRow >= consoleState.rowCount) {
        consoleState.cursorRow = 0;
    }
    consoleClearLine(consoleState.cursorRow);
}

// Draws the glyph at the cursor in the text colour and advances, to the next row at the end.
static void consolePlaceGlyph(uint8_t glyph) {
    // Glyphs are 8 pixels wide but 7 apart, so each one overwrites the last pixel column of its
    // left neighbour: column 1 starts at pixel 7, where column 0 ended.
    consolePutChar(consoleColumnPitch * consoleState.cursorColumn, consoleRowPitch * consoleState.cursorRow,
                   consoleState.textColor, glyph);
    consoleState.cursorColumn += 1;
    // The cursor moves on as soon as the last column is filled, so it never rests outside the
    // grid. A line of exactly 68 characters followed by a newline therefore leaves an empty row
    // below it.
    if (consoleState.cursorColumn >= consoleState.columnCount) {
        consoleNextRow();
    }
}

int32_t consoleWriteText(const char* text, int32_t count) {
    if (count <= 0) {
        return 0;
    }
    for (int32_t index = 0; index < count; ++index) {
        const uint8_t byte = static_cast<uint8_t>(text[index]);
        if (byte == '\t') {
            // Blanks are placed like other glyphs, so a tab can cross rows: from column 66, two
            // end the row and three begin the next.
            for (int32_t blank = 0; blank < consoleTabWidth; ++blank) {
                consolePlaceGlyph(consoleTabGlyph);
            }
        } else if (byte == '\n') {
            consoleNextRow();
        } else {
            consolePlaceGlyph(byte);
        }
    }
    return count;
}

void consoleInit() {
    consoleState.cursorColumn = 0;
    consoleState.cursorRow = 0;
    const uintptr_t videoMemory = reinterpret_cast<uintptr_t>(sceGeEdramGetAddr());
    // The uncached address makes pixel stores bypass the data cache, so they reach video memory
    // without a write-back.
    consoleState.frameBase = reinterpret_cast<volatile uint32_t*>(videoMemory | PSP_UNCACHED_BIT);
    sceDisplaySetMode(0, PSP_DISPLAY_WIDTH, PSP_DISPLAY_HEIGHT);
    sceDisplaySetFrameBuf(const_cast<uint32_t*>(consoleState.frameBase), consoleFrameLineWidth,
                          PSP_DISPLAY_PIXEL_FORMAT_8888, PSP_DISPLAY_SETBUF_NEXTFRAME);
    // This works before ready is set because consoleFill checks only the frame base, which must
    // therefore be assigned first.
    consoleFill(consoleState.backgroundColor);
    consoleState.ready = true;
}

void consolePrint(const char* format, ...) {
    if (!consoleState.ready) {
        return;
    }
    char text[consoleTextBufferSize];
    va_list values;
    va_start(values, format);
    const int length = vsnprintf(text, sizeof text, format, values);
    va_end(values);
    if (length < 0) {
        return;
    }
    // vsnprintf answers the length the whole text would have had; only what fitted is there.
    const int32_t fitted = length < static_cast<int>(sizeof text) ? length : static_cast<int32_t>(sizeof text - 1);
    consoleWriteText(text, fitted);
}

void consoleClear() {
    if (!consoleState.ready) {
        return;
    }
    consoleFill(consoleState.backgroundColor);
    consoleState.cursorColumn = 0;
    consoleState.cursorRow = 0;
}

void consoleSetTextColor(uint32_t color) {
    consoleState.textColor = color;
}
