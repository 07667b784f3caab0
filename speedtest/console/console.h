// The speed test's text console: a 68 x 34 grid of 8x8 glyphs drawn straight into the
// display's one frame buffer (512-pixel lines, 32-bit pixels, through the uncached view of
// video memory), at a horizontal pitch of 7 pixels and a vertical pitch of 8.
//
// It never scrolls: after the last row the cursor wraps to row 0, and each row is cleared
// as the cursor enters it. One consolePrint renders at most 2047 characters. Before
// consoleInit nothing is drawn. Only the main thread uses it; it takes no locks.
#pragma once

#include <stdint.h>

void consoleInit();
void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void consoleClear();
void consoleSetTextColor(uint32_t color);
