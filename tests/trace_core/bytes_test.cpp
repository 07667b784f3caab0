// The module's byte routines that stand in for the C library.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "trace/bytes.h"

namespace {

// Downward moves by every distance that matters, from word-aligned and unaligned starts, as
// flushLog makes them: each byte lands where it belongs and nothing past the count changes.
TEST(BytesTest, copyBytesMovesOverlappingBytesDownInOrder) {
    for (int32_t start : {0, 1, 2}) {
        for (int32_t distance : {1, 3, 4, 5, 8, 16, 20, 32}) {
            for (int32_t count : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64}) {
                SCOPED_TRACE("start " + std::to_string(start) + ", distance " + std::to_string(distance) + ", " +
                             std::to_string(count) + " bytes");
                alignas(4) char bytes[128];
                for (int32_t index = 0; index < 128; index++) {
                    bytes[index] = static_cast<char>(index);
                }
                copyBytes(bytes + start, bytes + start + distance, count);
                for (int32_t index = 0; index < 128; index++) {
                    const bool moved = index >= start && index < start + count;
                    ASSERT_EQ(bytes[index], static_cast<char>(moved ? index + distance : index)) << "byte " << index;
                }
            }
        }
    }
}

TEST(BytesTest, stringLengthCountsUpToTheZero) {
    EXPECT_EQ(stringLength(""), 0);
    EXPECT_EQ(stringLength("ms0:/log.txt"), 12);
}

TEST(BytesTest, compareStringsComparesUnsignedBytesExactly) {
    EXPECT_EQ(compareStrings("ms0:/log.txt", "ms0:/log.txt"), 0);
    EXPECT_EQ(compareStrings("", ""), 0);
    EXPECT_EQ(compareStrings("MS0:", "ms0:"), 'M' - 'm');
    EXPECT_EQ(compareStrings("ab", "abc"), -'c');
    EXPECT_EQ(compareStrings("abc", "ab"), 'c');
    EXPECT_EQ(compareStrings("\xFF", "\x01"), 0xFF - 0x01);
}

}  // namespace
