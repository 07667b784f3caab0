/*
 * Compares printableText's result with an exact expected string for each row of a table that mixes
 * control bytes, valid UTF-8 and malformed UTF-8 under both newline modes.
 */
#include "host/printable_text.h"

#include <gtest/gtest.h>

namespace {

TEST(PrintableText, controlBytesAndBrokenUtf8AreEscapedPrintableTextStays) {
    struct Case {
        std::string text;
        Newlines newlines;
        std::string shown;
    };
    // Newlines::keep spares only the line feed: the carriage return in the same input still
    // becomes \x0D. The split literal before "31m" stops the hex escape from swallowing the
    // digits, and the explicit length 3 keeps the NUL byte inside the string.
    const Case cases[] = {
        {"libNoSuch.so", Newlines::escape, "libNoSuch.so"},
        {"\x1b]0;title\x07", Newlines::escape, "\\x1B]0;title\\x07"},
        {"a\nb\r\tc\x7f", Newlines::escape, "a\\x0Ab\\x0D\\x09c\\x7F"},
        {"a\nb\r", Newlines::keep, "a\nb\\x0D"},
        {"caf\xc3\xa9 \xe2\x96\x88 \xf0\x9f\x98\x80", Newlines::escape, "caf\xc3\xa9 \xe2\x96\x88 \xf0\x9f\x98\x80"},
        // C1 controls (U+009B is CSI to many terminals), overlong forms, surrogates, stray bytes.
        {"\xc2\x9b" "31m", Newlines::escape, "\\xC2\\x9B31m"},
        {"\xc0\xaf", Newlines::escape, "\\xC0\\xAF"},
        {"\xed\xa0\x80", Newlines::escape, "\\xED\\xA0\\x80"},
        {"\xe2\x96", Newlines::escape, "\\xE2\\x96"},
        {"\xff\x80", Newlines::escape, "\\xFF\\x80"},
        {std::string("a\0b", 3), Newlines::escape, "a\\x00b"},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(printableText(test.text, test.newlines), test.shown);
    }
}

}  // namespace
