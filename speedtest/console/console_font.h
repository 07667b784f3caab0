// The console's 256-glyph 8x8 font: glyph g is bytes 8g to 8g+7, top row first, bit 7 the
// leftmost pixel. Code page 437 arrangement.
#pragma once

#include <stdint.h>

extern const uint8_t consoleFont[2048];
