#include "host/screen_text.h"

#include <unordered_map>

#include "speedtest/console/console_font.h"

namespace {

// Code page 437 as Unicode code points; 0 shows as a blank, as its glyph does.
const char32_t cp437CodePoints[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 0x08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 0x38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 0x58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 0x78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

const char* const unknownPattern = "\xEF\xBF\xBD";  // U+FFFD

std::string encodeUtf8(char32_t codePoint) {
    std::string text;
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | (codePoint >> 6));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xE0 | (codePoint >> 12));
        text += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return text;
}

// A cell's pattern: eight rows of eight bits, row i in byte i, bit 7 the leftmost pixel.
// Only the left seven columns take part (the mask drops bit 0 of each row).
constexpr uint64_t sevenColumns = 0xFEFEFEFEFEFEFEFEull;
// The fallback match also drops the first column, which the glyph in the cell to the left
// covers with its eighth column.
constexpr uint64_t innerColumns = 0x7E7E7E7E7E7E7E7Eull;

bool printableAscii(int glyph) {
    return glyph >= 32 && glyph <= 126;
}

uint64_t glyphPattern(int glyph) {
    uint64_t pattern = 0;
    for (int row = 0; row < 8; ++row) {
        pattern |= static_cast<uint64_t>(consoleFont[8 * glyph + row]) << (8 * row);
    }
    return pattern;
}

// Pattern to glyph, where several glyphs share a pattern preferring printable ASCII, then
// the lowest code.
struct GlyphIndex {
    std::unordered_map<uint64_t, uint8_t> bySevenColumns;
    std::unordered_map<uint64_t, uint8_t> byInnerColumns;

    GlyphIndex() {
        for (int glyph = 0; glyph < 256; ++glyph) {
            uint64_t pattern = glyphPattern(glyph);
            add(bySevenColumns, pattern & sevenColumns, glyph);
            add(byInnerColumns, pattern & innerColumns, glyph);
        }
    }

    static void add(std::unordered_map<uint64_t, uint8_t>& index, uint64_t pattern, int glyph) {
        auto found = index.find(pattern);
        if (found == index.end()) {
            index.emplace(pattern, static_cast<uint8_t>(glyph));
        } else if (printableAscii(glyph) && !printableAscii(found->second)) {
            found->second = static_cast<uint8_t>(glyph);
        }
    }
};

const GlyphIndex& glyphIndex() {
    static const GlyphIndex index;
    return index;
}

constexpr uint64_t firstColumn = 0x8080808080808080ull;

// The eighth column of a glyph as it lands in the first column of the next cell.
uint64_t eighthColumnAsFirst(int glyph) {
    return (glyphPattern(glyph) & 0x0101010101010101ull) << 7;
}

// Decodes one cell. leftSpill is what the glyph in the cell to the left puts into this
// cell's first column with its eighth column (0 at the left edge or after a blank).
ScreenCell decodeCell(const std::vector<uint32_t>& pixels, int column, int row, uint64_t leftSpill) {
    ScreenCell cell;
    uint64_t pattern = 0;
    for (int y = 0; y < 8; ++y) {
        const uint32_t* line = &pixels[static_cast<size_t>(row * cellPitchY + y) * screenWidth];
        for (int x = 0; x < 7; ++x) {
            uint32_t pixel = line[column * cellPitchX + x];
            if ((pixel & 0x00FFFFFFu) == 0) {
                continue;
            }
            if (cell.blank) {
                cell.blank = false;
                cell.color = pixel;
            }
            pattern |= static_cast<uint64_t>(0x80u >> x) << (8 * y);
        }
    }
    if (cell.blank) {
        return cell;
    }
    const GlyphIndex& index = glyphIndex();
    auto found = index.bySevenColumns.find(pattern);
    if (found != index.bySevenColumns.end()) {
        cell.glyph = found->second;
        return cell;
    }
    // The first column is exactly what the left neighbour's eighth column put there: either
    // this cell was never drawn (only the spill shows) or it was drawn before its left
    // neighbour. Its own glyph is then told by the other six columns.
    if (column > 0 && (pattern & firstColumn) == leftSpill) {
        if ((pattern & innerColumns) == 0) {
            return ScreenCell{};
        }
        found = index.byInnerColumns.find(pattern & innerColumns);
        if (found != index.byInnerColumns.end()) {
            cell.glyph = found->second;
            return cell;
        }
    }
    cell.known = false;
    cell.glyph = 0;
    return cell;
}

}  // namespace

ScreenGrid decodeScreen(const std::vector<uint32_t>& pixels) {
    ScreenGrid grid{};
    if (pixels.size() != static_cast<size_t>(screenWidth) * screenHeight) {
        return grid;
    }
    for (int row = 0; row < screenRows; ++row) {
        uint64_t leftSpill = 0;
        for (int column = 0; column < screenColumns; ++column) {
            const ScreenCell cell = decodeCell(pixels, column, row, leftSpill);
            grid[row][column] = cell;
            leftSpill = cell.blank || !cell.known ? 0 : eighthColumnAsFirst(cell.glyph);
        }
    }
    return grid;
}

const std::string& cp437ToUtf8(uint8_t code) {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> texts;
        for (char32_t codePoint : cp437CodePoints) {
            texts.push_back(encodeUtf8(codePoint));
        }
        return texts;
    }();
    return table[code];
}

std::string cellText(const ScreenCell& cell) {
    if (cell.blank) {
        return " ";
    }
    if (!cell.known) {
        return unknownPattern;
    }
    return cp437ToUtf8(cell.glyph);
}

std::string screenLine(const ScreenGrid& grid, int row) {
    std::string line;
    size_t keep = 0;
    for (const ScreenCell& cell : grid[row]) {
        line += cellText(cell);
        if (!cell.blank) {
            keep = line.size();
        }
    }
    line.resize(keep);
    return line;
}

std::string screenText(const ScreenGrid& grid) {
    std::string text;
    for (int row = 0; row < screenRows; ++row) {
        text += screenLine(grid, row);
        text += '\n';
    }
    return text;
}
