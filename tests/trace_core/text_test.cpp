// Text routines: number and time stamp formatting, and the cut rule at the end of a line.
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/trace_core/trace_core_fixture.h"
#include "trace/log_writer.h"
#include "trace/text.h"

namespace {

using TextTest = TraceCoreTest;

using Append = std::function<char*(char* position, char* limit)>;

// Runs one append routine in a roomy buffer prefilled with 'X' and gives its text, after
// checking the zero behind the text and the untouched bytes after it.
std::string appendedText(const Append& append) {
    char line[64];
    std::memset(line, 'X', sizeof line);
    // The limit is the last byte of the buffer, not one past it: the closing zero may land on the
    // limit itself.
    char* end = append(line, line + sizeof line - 1);
    EXPECT_EQ(*end, 0);
    // Reading end[1] needs a text shorter than 63 characters, or it would lie outside the buffer.
    EXPECT_EQ(end[1], 'X');
    return std::string(line, end);
}

// One formatting check: a routine with its arguments already bound, and the exact text it must
// give. The label names the row when it fails.
struct FormatCase {
    const char* label;
    Append append;
    const char* expected;
};

TEST_F(TextTest, numbersAndTimestampsFormatAsTheLogShowsThem) {
    // These helpers bind the arguments now and leave position and limit for appendedText to
    // supply. They capture by copy because the closure runs in the loop below, long after the
    // helper's own parameters are gone.
    auto decimal = [](int32_t value, int32_t minimum) {
        return [=](char* position, char* limit) { return appendDecimal(position, limit, value, minimum); };
    };
    auto hex = [](uint32_t value, int32_t minimum) {
        return [=](char* position, char* limit) { return appendHex(position, limit, value, minimum); };
    };
    auto hex0x = [](uint32_t value, int32_t minimum) {
        return [=](char* position, char* limit) { return append0xHex(position, limit, value, minimum); };
    };
    auto stamp = [](uint32_t time) {
        return [=](char* position, char* limit) { return appendTimestamp(position, limit, time); };
    };
    // Stamps count microseconds from here, in unsigned 32-bit arithmetic. 66000000 - 5000000 =
    // 61000000 gives 01:01.000, while 4000000 wraps to 4293967296 us, which is 71 minutes and
    // 33.967 seconds.
    state.startTime = 5000000;
    // The minimum counts digits, not the sign, so -5 with minimum 2 gives "-05". It is held to
    // 1..10 for decimal and 1..8 for hex, and it pads but does not shorten: 0xABCDE with minimum 2
    // keeps its five digits. INT32_MIN has its own rows because its magnitude does not fit in an
    // int32_t.
    const std::vector<FormatCase> cases = {
        {"decimal 0", decimal(0, 0), "0"},
        {"decimal 0 min 3", decimal(0, 3), "000"},
        {"decimal -1", decimal(-1, 0), "-1"},
        {"decimal most negative", decimal(INT32_MIN, 0), "-2147483648"},
        {"decimal most negative min 10", decimal(INT32_MIN, 10), "-2147483648"},
        {"decimal most positive", decimal(INT32_MAX, 0), "2147483647"},
        {"decimal 5 min 1", decimal(5, 1), "5"},
        {"decimal 5 min 2", decimal(5, 2), "05"},
        {"decimal -5 min 2", decimal(-5, 2), "-05"},
        {"decimal 7 min 8", decimal(7, 8), "00000007"},
        {"decimal 7 min 9", decimal(7, 9), "000000007"},
        {"decimal 7 min 10", decimal(7, 10), "0000000007"},
        {"decimal 7 min 11 counts as 10", decimal(7, 11), "0000000007"},
        {"decimal 123 min -4 counts as 1", decimal(123, -4), "123"},
        {"hex 0 min 0", hex(0, 0), "0"},
        {"hex 0 min 1", hex(0, 1), "0"},
        {"hex 0 min 2", hex(0, 2), "00"},
        {"hex 0x1A min 0", hex(0x1A, 0), "1A"},
        {"hex 0x1A min 8", hex(0x1A, 8), "0000001A"},
        {"hex 0x1A min 9 counts as 8", hex(0x1A, 9), "0000001A"},
        {"hex -1", hex(0xFFFFFFFFu, 0), "FFFFFFFF"},
        {"hex most negative", hex(0x80000000u, 2), "80000000"},
        {"hex 0xABCDE min 2", hex(0xABCDE, 2), "ABCDE"},
        {"0xhex 0 min 0", hex0x(0, 0), "0x0"},
        {"0xhex 0x1A min 2", hex0x(0x1A, 2), "0x1A"},
        {"0xhex 0 min 8", hex0x(0, 8), "0x00000000"},
        {"0xhex 5 min 9 counts as 8", hex0x(5, 9), "0x00000005"},
        {"0xhex -1", hex0x(0xFFFFFFFFu, 0), "0xFFFFFFFF"},
        {"0xhex 4 min 8", hex0x(4, 8), "0x00000004"},
        {"0xhex most negative min 1", hex0x(0x80000000u, 1), "0x80000000"},
        {"time at start", stamp(5000000), "00:00.000"},
        {"time 999 us after start", stamp(5000999), "00:00.000"},
        {"time 1 ms after start", stamp(5001000), "00:00.001"},
        {"time 61 s after start", stamp(66000000), "01:01.000"},
        {"time one below the wrap", stamp(5000000u - 1u), "71:34.967"},
        {"time before start wraps", stamp(4000000), "71:33.967"},
    };
    for (const FormatCase& formatCase : cases) {
        SCOPED_TRACE(formatCase.label);
        EXPECT_EQ(appendedText(formatCase.append), formatCase.expected);
    }
}

// A host word of 64 bits (a pointer into the host's heap or stack) shows all its significant
// digits, past the eight of a console word.
TEST_F(TextTest, hostWordsShowTheirDigitsPastEight) {
    // With 32-bit words the cast to uintptr_t below would drop the upper digits, and the expected
    // texts could not come out.
    if (sizeof(uintptr_t) < 8) {
        GTEST_SKIP() << "the host's words are console-sized";
    }
    const uint64_t wide = 0x7FFE12AB5678ull;
    struct WideCase {
        uint64_t value;
        int32_t minimum;
        const char* expected;
    };
    // A minimum of 8 must not cut the twelve digits of the first value. 0x100000000 is the
    // smallest value with nine digits; a routine that kept just the low 32 bits would show it as
    // zero.
    const WideCase cases[] = {
        {wide, 0, "0x7FFE12AB5678"},
        {wide, 8, "0x7FFE12AB5678"},
        {0x100000000ull, 0, "0x100000000"},
        {0xFEDCBA9876543210ull, 0, "0xFEDCBA9876543210"},
    };
    for (const WideCase& wideCase : cases) {
        SCOPED_TRACE(wideCase.expected);
        EXPECT_EQ(appendedText([&](char* position, char* limit) {
                      return append0xHex(position, limit, static_cast<uintptr_t>(wideCase.value), wideCase.minimum);
                  }),
                  wideCase.expected);
    }
}

// Every digit value in every place, for each count of digits a word can have, with leading
// zeros up to each minimum, in room for just the number, for eight digits and for more; and no
// byte written past the zero.
TEST_F(TextTest, hexShowsEveryDigitInEveryPlaceAndWritesNothingPastItsZero) {
    const int maximumDigits = static_cast<int>(2 * sizeof(uintptr_t));
    for (uint64_t pattern : {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0x9A9A9A9A9A9A9A9Aull}) {
        for (int digits = 1; digits <= maximumDigits; ++digits) {
            uint64_t value = digits == 16 ? pattern : pattern & ((1ull << (4 * digits)) - 1);
            value |= 1ull << (4 * digits - 1);  // the leading digit is never a zero
            for (int minimum = 0; minimum <= 8; ++minimum) {
                int width = digits > minimum ? digits : minimum;
                char expected[24];
                std::snprintf(expected, sizeof expected, "0x%0*llX", width, static_cast<unsigned long long>(value));
                for (int room : {2 + width, 2 + 8, 39}) {
                    if (room < 2 + width) {
                        continue;
                    }
                    SCOPED_TRACE(std::string(expected) + " in room " + std::to_string(room));
                    char line[40];
                    std::memset(line, 'X', sizeof line);
                    char* end = append0xHex(line, line + room, static_cast<uintptr_t>(value), minimum);
                    EXPECT_EQ(std::string(line, end), expected);
                    EXPECT_EQ(*end, 0);
                    EXPECT_EQ(std::string(end + 1, line + sizeof line), std::string(line + sizeof line - end - 1, 'X'));
                }
            }
        }
    }
}

TEST_F(TextTest, timestampCountsAcrossTheClockWrap) {
    // The elapsed time is 256 us plus the reading after the wrap: 743 makes 999 us, still
    // millisecond 0, and 744 makes exactly 1000 us. The sum in the first check wraps as well, to
    // 60999744, yet stands for 61 seconds.
    state.startTime = 0xFFFFFF00u;  // 256 us before the wrap
    EXPECT_EQ(appendedText([](char* position, char* limit) {
                  return appendTimestamp(position, limit, 0xFFFFFF00u + 61000000u);
              }),
              "01:01.000");
    EXPECT_EQ(appendedText([](char* position, char* limit) { return appendTimestamp(position, limit, 743u); }),
              "00:00.000");
    EXPECT_EQ(appendedText([](char* position, char* limit) { return appendTimestamp(position, limit, 744u); }),
              "00:00.001");
}

// Each routine returns the address of the zero it wrote, and the next one starts there and
// overwrites it. Passing on an older position would overwrite text already in the line. The null
// string in the middle adds nothing and leaves the chain intact.
TEST_F(TextTest, appendsChainAtTheReturnedZero) {
    char line[64];
    std::memset(line, 'X', sizeof line);
    char* limit = line + sizeof line - 1;
    char* position = appendString(line, limit, "name");
    position = appendCharacter(position, limit, '(');
    position = append0xHex(position, limit, 0x1F, 0);
    position = appendString(position, limit, nullptr);
    position = appendString(position, limit, ", ");
    position = appendDecimal(position, limit, -42, 0);
    position = appendCharacter(position, limit, ')');
    EXPECT_STREQ(line, "name(0x1F, -42)");
    EXPECT_EQ(position, line + std::strlen(line));
}

// One routine for the cut test, with the text it writes when there is room. The length of fullText
// sets the three rooms tried, so it must match what append writes exactly.
struct CutCase {
    const char* label;
    std::function<char*(char* position, char* limit)> append;
    std::string fullText;
    bool cutAtLimit;  // a string is cut at the limit; a number is left out whole
};

// Each routine at room - 1, room and room + 1 (room = the characters before the limit), in a
// buffer prefilled with 'X' whose bytes past the limit must stay untouched.
TEST_F(TextTest, textThatDoesNotFitIsCutByTheOneRule) {
    // With a start of 0 the time 61000000 is itself the elapsed time, 61 seconds.
    state.startTime = 0;
    const std::vector<CutCase> cases = {
        {"string", [](char* p, char* l) { return appendString(p, l, "abcdefghij"); }, "abcdefghij", true},
        {"character", [](char* p, char* l) { return appendCharacter(p, l, 'c'); }, "c", true},
        {"hex", [](char* p, char* l) { return appendHex(p, l, 0x12345678u, 0); }, "12345678", false},
        {"0xhex", [](char* p, char* l) { return append0xHex(p, l, 0xFFFFFFFFu, 0); }, "0xFFFFFFFF", false},
        {"decimal", [](char* p, char* l) { return appendDecimal(p, l, INT32_MIN, 0); }, "-2147483648", false},
        {"timestamp", [](char* p, char* l) { return appendTimestamp(p, l, 61000000u); }, "01:01.000", false},
    };
    for (const CutCase& cutCase : cases) {
        const int32_t length = static_cast<int32_t>(cutCase.fullText.size());
        // At room equal to the length the text must still fit whole, because its zero goes on the
        // limit. For the single character, length - 1 is room 0: position and limit are the same
        // byte, and it takes the zero.
        for (int32_t room : {length - 1, length, length + 1}) {
            SCOPED_TRACE(std::string(cutCase.label) + " with room " + std::to_string(room));
            char line[32];
            std::memset(line, 'X', sizeof line);
            // Three bytes stay free in front, so a write before the position shows up too. The
            // longest text has 11 characters, so the limit is at most line + 15, well inside the
            // 32 bytes.
            char* position = line + 3;
            char* limit = position + room;
            char* end = cutCase.append(position, limit);
            // An assertion that ends the test, since the lines below read through end and build
            // strings up to it.
            ASSERT_LE(end, limit);
            EXPECT_EQ(*end, 0);
            std::string written(position, end);
            if (room >= length) {
                EXPECT_EQ(written, cutCase.fullText);
            } else if (cutCase.cutAtLimit) {
                // A cut string fills the line up to the limit: "abcdefghij" with room 9 leaves
                // "abcdefghij" without its last letter and the zero on the limit.
                EXPECT_EQ(end, limit);
                EXPECT_EQ(written, cutCase.fullText.substr(0, room));
            } else {
                EXPECT_EQ(end, position);
                // A number that does not fit leaves one zero at its starting position. The bytes
                // behind it, the limit's included, are still 'X', so no digits were written and
                // then taken back.
                EXPECT_EQ(std::string(position + 1, limit + 1), std::string(room, 'X'));
            }
            EXPECT_EQ(std::string(limit + 1, line + sizeof line), std::string(line + sizeof line - (limit + 1), 'X'));
            EXPECT_EQ(std::string(line, position), "XXX");
        }
    }
}

TEST_F(TextTest, afterACutEveryAppendWritesOnlyTheZeroAtTheLimit) {
    char line[16];
    std::memset(line, 'X', sizeof line);
    // Nine characters fit before the limit, "a long st"; the zero takes index 9 and six filler
    // bytes remain.
    char* limit = line + 9;
    char* position = appendString(line, limit, "a long string that cannot fit");
    ASSERT_EQ(position, limit);
    // Even a lone digit has no room now, so each of these calls must return the limit again and
    // leave the text alone.
    position = appendHex(position, limit, 0, 0);
    position = appendString(position, limit, "more");
    position = appendCharacter(position, limit, '!');
    EXPECT_EQ(position, limit);
    EXPECT_EQ(std::string(line, sizeof line), std::string("a long st") + '\0' + "XXXXXX");
    // A position already past the limit is taken as the limit.
    EXPECT_EQ(appendDecimal(limit + 3, limit, 1, 0), limit);
    // This is the byte at limit + 3, the position handed in above; writing there before comparing
    // with the limit would change it.
    EXPECT_EQ(line[12], 'X');
}

// The longest line of each kind, built in a buffer of exactly its size inside a guard of
// 'X': nothing lands past the buffer, and writeLine's newline falls on the limit at the latest.
TEST_F(TextTest, everyLineKindStaysInsideItsBuffer) {
    // Longer than the largest buffer below, so any line that includes it is sure to be cut.
    const std::string longName(300, 'n');
    // One kind of log line: the full size of its buffer, zero included, and the chain of appends
    // that fills it.
    struct LineKind {
        const char* label;
        int32_t bytes;
        std::function<char*(char* position, char* limit)> build;
    };
    // A round adds 2 + 10 + 11 = 23 characters, so 40 rounds come to 920, far more than 256. The
    // loop goes on after the line is full, which also tries the routines at the limit many times
    // over.
    auto manyNumbers = [](char* position, char* limit) {
        for (int32_t index = 0; index < 40; index++) {
            position = appendString(position, limit, ", ");
            position = append0xHex(position, limit, 0xFFFFFFFFu, 8);
            position = appendDecimal(position, limit, INT32_MIN, 10);
        }
        return position;
    };
    const std::vector<LineKind> kinds = {
        {"call line", 256,
         [&](char* p, char* l) {
             // With the fixture's start time of 0 this is the largest elapsed time, 71:34.967.
             // Minutes stay within two digits, so a stamp takes nine characters.
             p = appendTimestamp(p, l, 0xFFFFFFFFu);
             p = appendString(p, l, " ");
             p = appendString(p, l, "thread-name-of-thirty-one-chars");
             p = appendString(p, l, " - IN  ");
             p = appendString(p, l, longName.c_str());
             return manyNumbers(p, l);
         }},
        {"call line of numbers only", 256, manyNumbers},
        {"event line", 200,
         [&](char* p, char* l) {
             p = appendTimestamp(p, l, 0xFFFFFFFFu);
             p = appendString(p, l, " Library.function: ");
             return manyNumbers(p, l);
         }},
        {"free-memory line", 204,
         [](char* p, char* l) {
             p = appendString(p, l, "TotalFreeMem=");
             p = append0xHex(p, l, 0xFFFFFFFFu, 0);
             p = appendString(p, l, ", MaxFreeMem=");
             return append0xHex(p, l, 0xFFFFFFFFu, 0);
         }},
        {"stack-usage line", 204,
         [&](char* p, char* l) {
             p = appendString(p, l, "Stack usage ");
             p = appendString(p, l, longName.c_str());
             p = appendString(p, l, ": ");
             return append0xHex(p, l, 0xFFFFFFFFu, 0);
         }},
        {"dump line", 104,
         [](char* p, char* l) {
             // Sixteen groups of three characters, then 3 + 16 + 1 more, make 68, which fits in
             // 104 without a cut.
             for (int32_t index = 0; index < 16; index++) {
                 p = appendHex(p, l, 0xFF, 2);
                 p = appendCharacter(p, l, ' ');
             }
             p = appendString(p, l, "  >");
             p = appendString(p, l, "0123456789ABCDEF");
             return appendCharacter(p, l, '<');
         }},
    };
    for (const LineKind& kind : kinds) {
        SCOPED_TRACE(kind.label);
        // Leaves 32 guard bytes on each side of the line's own buffer.
        std::vector<char> guarded(kind.bytes + 64, 'X');
        char* line = guarded.data() + 32;
        char* limit = line + kind.bytes - 1;
        char* end = kind.build(line, limit);
        // Must hold before the newline is stored, or the store itself could land in the guard.
        ASSERT_LE(end, limit);
        *end = '\n';  // what writeLine stores over the zero
        EXPECT_EQ(std::string(guarded.data(), line), std::string(32, 'X'));
        EXPECT_EQ(std::string(limit + 1, guarded.data() + guarded.size()), std::string(32, 'X'));
        // strchr stops at the first zero, so finding the newline at end also shows that no stray
        // zero or earlier newline splits the line.
        EXPECT_EQ(std::strchr(line, '\n'), end);
    }
}

}  // namespace
