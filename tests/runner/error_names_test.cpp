// Names of the console's error words in the runner's messages.
#include <gtest/gtest.h>

#include "host/error_names.h"
#include "platform/psperror.h"

namespace {

// Three tiers of answer are pinned: a known word gets hex plus a name; an errno-family word
// without a name falls back to its number, as 0x80010063 has low part 0x63 = 99; anything else
// stays bare hex, such as 0x00010002, whose low half is ENOENT's number but whose top bit is
// clear.
TEST(ErrorNames, wordsAndTheirTexts) {
    const std::pair<uint32_t, const char*> cases[] = {
        {SCE_ERROR_ERRNO_ENOENT, "0x80010002 (no such file or directory)"},
        {SCE_ERROR_ERRNO_EIO, "0x80010005 (input/output error)"},
        {SCE_ERROR_ERRNO_EEXIST, "0x80010011 (file exists)"},
        {SCE_ERROR_ERRNO_ENOSPC, "0x8001001C (no space left on device)"},
        // The console numbers a long name 91 (Linux: 36); 36 is another error there.
        {SCE_ERROR_ERRNO_ENAMETOOLONG, "0x8001005B (file or path name too long)"},
        {0x80010024, "0x80010024 (identifier removed)"},
        {0x8001005A, "0x8001005A (directory not empty)"},
        {0x80010058, "0x80010058 (function not implemented)"},
        {0x80010063, "0x80010063 (error number 99)"},
        {SCE_KERNEL_ERROR_ERROR, "0x80020001 (kernel error)"},
        {SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED, "0x800200D9 (memory block allocation failed)"},
        {SCE_KERNEL_ERROR_ILLEGAL_ENTRY, "0x80020192 (illegal entry point)"},
        {SCE_KERNEL_ERROR_UNKNOWN_THID, "0x80020198 (unknown thread id)"},
        {SCE_KERNEL_ERROR_BADF, "0x80020323 (bad file descriptor)"},
        {SCE_ERROR_INVALID_POINTER, "0x80000103 (invalid pointer)"},
        {SCE_ERROR_INVALID_SIZE, "0x80000104 (invalid size)"},
        {SCE_ERROR_INVALID_MODE, "0x80000107 (invalid mode)"},
        {SCE_ERROR_INVALID_VALUE, "0x800001FE (invalid value)"},
        {0x80123456, "0x80123456"},
        {0x00000400, "0x00000400"},
        {0x00010002, "0x00010002"},
    };
    for (const auto& [word, text] : cases) {
        EXPECT_EQ(describeResultWord(word), text);
    }
}

TEST(ErrorNames, everyWordTheHostLayerMakesFromAnErrnoHasAName) {
    // The card passes errno values below 35 through as they are (platform/host/card_paths.cpp).
    for (uint32_t number = 1; number < 35; ++number) {
        // A null name must stop the test here, because the checks below dereference it.
        const char* name = consoleErrorName(SCE_ERROR_ERRNO_FAMILY + number);
        ASSERT_NE(name, nullptr) << number;
        EXPECT_NE(name[0], 0) << number;
        for (const char* character = name; *character != 0; ++character) {
            // Names are plain lower-case words, so a raw symbol such as ENOENT in the table would
            // fail.
            EXPECT_FALSE(*character >= 'A' && *character <= 'Z') << name;
        }
    }
    // Number 0 in the family is not an error and has no name: the result is null, not an empty
    // string.
    EXPECT_EQ(consoleErrorName(SCE_ERROR_ERRNO_FAMILY), nullptr);
    // The two words on either side of the boundary: 0x80000000 has just the top bit set,
    // 0x7FFFFFFF every bit but that one.
    EXPECT_TRUE(isConsoleErrorWord(0x80000000u));
    EXPECT_FALSE(isConsoleErrorWord(0x7FFFFFFFu));
}

}  // namespace
