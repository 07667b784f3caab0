// Fuzzes the text console: any byte string through consolePrint ("%s", so it stops at a
// zero and is cut at 2047 characters) or through consoleWriteText (zeros included), from any
// cursor position, in any text colour.
//
// Checked: the cursor ends where the console's rules put it (tab five cells, newline to the
// next row, every other byte one cell, wrap after column 67 and row 33), and nothing but a
// full fill touches the pixel columns from 477 on or the video memory behind the frame.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "speedtest/console/console.h"
#include "speedtest/console/console_internal.h"

namespace {

const uint32_t sentinel = 0xA5C3E1F7u;
// Video memory watched behind the frame.
const size_t watchedWordsBehindFrame = 16384;

uint32_t* frameWords() {
    return static_cast<uint32_t*>(hostVideoMemory());
}

const int32_t firstUndrawnColumn = 477;
const size_t undrawnColumns = consoleFrameLineWidth - firstUndrawnColumn;

// A run of sentinel words as long as the longest watched stretch, to compare against.
const uint32_t* sentinelWords() {
    static const std::vector<uint32_t> words(watchedWordsBehindFrame, sentinel);
    return words.data();
}

// The columns the console never draws into (477 to 511) and the words behind the frame.
// Painted once: an input that changes one of them fails, so every input starts with them.
void paintSentinels() {
    uint32_t* words = frameWords();
    for (int32_t y = 0; y < consoleFrameLineCount; ++y) {
        std::memcpy(words + y * consoleFrameLineWidth + firstUndrawnColumn, sentinelWords(),
                    undrawnColumns * sizeof(uint32_t));
    }
    std::memcpy(words + consoleFramePixelCount, sentinelWords(), watchedWordsBehindFrame * sizeof(uint32_t));
}

void checkSentinels() {
    const uint32_t* words = frameWords();
    for (int32_t y = 0; y < consoleFrameLineCount; ++y) {
        fuzzCheck(std::memcmp(words + y * consoleFrameLineWidth + firstUndrawnColumn, sentinelWords(),
                              undrawnColumns * sizeof(uint32_t)) == 0,
                  "a print drew at pixel column 477 or beyond");
    }
    fuzzCheck(std::memcmp(words + consoleFramePixelCount, sentinelWords(), watchedWordsBehindFrame * sizeof(uint32_t)) == 0,
              "a print drew behind the frame");
}

struct Cursor {
    int32_t column;
    int32_t row;
};

// Where the console's rules leave the cursor after rendering the bytes.
Cursor expectedCursor(Cursor cursor, const std::string& text) {
    auto nextRow = [&] {
        cursor.column = 0;
        cursor.row = (cursor.row + 1) % 34;
    };
    auto advance = [&] {
        if (++cursor.column == 68) {
            nextRow();
        }
    };
    for (char byte : text) {
        if (byte == '\t') {
            for (int blank = 0; blank < 5; ++blank) {
                advance();
            }
        } else if (byte == '\n') {
            nextRow();
        } else {
            advance();
        }
    }
    return cursor;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setUpHostWithCard();
    consoleInit();
    paintSentinels();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    consoleSetTextColor(input.ConsumeIntegral<uint32_t>());

    while (input.remaining_bytes() > 0) {
        Cursor cursor = {input.ConsumeIntegralInRange<int32_t>(0, 67), input.ConsumeIntegralInRange<int32_t>(0, 33)};
        consoleState.cursorColumn = cursor.column;
        consoleState.cursorRow = cursor.row;
        bool throughPrint = input.ConsumeBool();
        std::string text = input.ConsumeRandomLengthString(4096);
        std::string rendered;
        if (throughPrint) {
            consolePrint("%s", text.c_str());
            rendered = std::string(text.c_str()).substr(0, consoleTextBufferSize - 1);
        } else {
            fuzzCheck(consoleWriteText(text.data(), static_cast<int32_t>(text.size())) ==
                          static_cast<int32_t>(text.size()),
                      "consoleWriteText consumed another count");
            rendered = text;
        }
        Cursor expected = expectedCursor(cursor, rendered);
        fuzzCheck(consoleState.cursorColumn == expected.column && consoleState.cursorRow == expected.row,
                  "the cursor is not where the text leaves it");
    }
    checkSentinels();
    return 0;
}
