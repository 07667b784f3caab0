// Call lines: every type code, the dumps, the decoder block, pointers the traced program
// cannot read, the bound of the line, and the calls on the log file that stay out of it.
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/memcheck_control.h"
#include "platform/pspmemcheck.h"
#include "platform/pspsysmem.h"
#include "tests/trace_calls/trace_calls_fixture.h"
#include "trace/call_line.h"
#include "trace/log_writer.h"

namespace {

using CallLineTest = TraceCallsTest;

// Hands logCall made-up calls and compares the text it appends to the log buffer with the exact
// line expected. The fixture's state and call are shared by the cases of a test: a case fills in
// call, empties the buffer by setting bufferUsed to 0, logs from a thread named "worker" and reads
// the buffer back. Most cases sit in tables, run by checkLines or by a loop of the test's own, and
// dumpText builds the hex dumps independently of the tracer. Other cases count kernel calls or
// place arguments against unreadable memory. This prefix fits phase 0 at the fixture's clock; the
// other phases add a marker before the name.
const char* const prefix = "00:03.517 worker - sceCall";

// The dump a call line shows for count bytes at address: the header line with lead in front,
// full groups with their character column, and the last group left open.
std::string dumpText(const std::string& lead, const void* address, int count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(address);
    std::string text = lead + hex8(wordOf(address)) + ":\n";
    for (int j = 0; j < count; ++j) {
        // The space goes in front of a byte, not behind it, so neither a group nor the dump ends
        // in one.
        if (j > 0 && j % 16 != 0) {
            text += " ";
        }
        // A group gets its character column only when the byte after it arrives. A dump of exactly
        // 16 bytes therefore has none, and one of 20 bytes has a column for the first 16 and
        // leaves the last four open.
        if (j > 0 && j % 16 == 0) {
            text += " >";
            for (int k = j - 16; k < j; ++k) {
                // Only 0x20 to 0x7E are shown as they are; other bytes, such as the 0x0D and 0x0A
                // of a line end, become a dot.
                text += (bytes[k] >= 0x20 && bytes[k] <= 0x7E) ? static_cast<char>(bytes[k]) : '.';
            }
            text += "<\n";
        }
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", bytes[j]);
        text += digits;
    }
    return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text cannot loop forever. The searched text must not be empty.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Replaces every "{i}" in pattern with hex8 of argument i.
std::string withPointers(std::string pattern, const std::vector<TraceWord>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        // The text put in holds no braces, so replacing one argument cannot create a marker for
        // another.
        pattern = replaceAll(pattern, "{" + std::to_string(i) + "}", hex8(arguments[i]));
    }
    return pattern;
}

// argTypes packs one four-bit code per argument, the first argument in the lowest digit. 0x0C2 on
// three arguments means a string (2), a block sized by the argument behind it (C) and a plain hex
// number (0).
struct LineCase {
    const char* label;
    int32_t argCount;
    uint32_t argTypes;
    std::vector<TraceWord> arguments;
    std::string expected;  // the whole logged text; "{i}" stands for hex8 of argument i
};

// Logs each case's line as a call with phase 0 and result 0x2A on a thread named "worker".
void checkLines(TraceState& state, TracedCall& call, const std::vector<LineCase>& cases) {
    call.name = "sceCall";
    runOnPspThread("worker", [&] {
        for (const LineCase& lineCase : cases) {
            SCOPED_TRACE(lineCase.label);
            // logCall appends to the buffer, so without this a case would also see the lines of
            // the ones before it.
            state.bufferUsed = 0;
            call.argCount = lineCase.argCount;
            call.argTypes = lineCase.argTypes;
            // Cases list only the words they need, at most eight; the rest stay zero.
            TraceWord arguments[8] = {};
            std::copy(lineCase.arguments.begin(), lineCase.arguments.end(), arguments);
            logCall(&call, 0, arguments, 0x2A);
            // The text is taken by its length, since bufferUsed and not a zero byte marks its end.
            EXPECT_EQ(std::string(state.buffer, state.bufferUsed), withPointers(lineCase.expected, lineCase.arguments));
        }
    });
}

TEST_F(CallLineTest, samplesOfTheFormatComeOutByteForByte) {
    // User memory lies at the console's own addresses: the samples' pointers are its bytes.
    uint8_t* base = static_cast<uint8_t*>(consoleMemory(0x221000));
    ASSERT_NE(base, nullptr);
    // The expected lines spell out their addresses, so the block has to start exactly at the user
    // memory base. From 0x08800000, offset 0x21C2D0 gives the 0x08A1C2D0 of the sample.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(base), uintptr_t{PSP_USER_MEMORY_BASE});
    char* path = reinterpret_cast<char*>(base + 0x21C2D0);
    std::strcpy(path, "ms0:/data.bin");
    uint8_t* block = base + 0x220000;
    // memcpy with a length is needed because the text has a zero byte in the middle. The 20 bytes
    // make one full group of 16 and an open one of four, as in the sample.
    std::memcpy(block, "Hello, world!\r\n\0\x01\x02\x03\x04", 20);

    std::string openLines =
        "00:03.517 worker - IN  sceIoOpen 0x08A1C2D0('ms0:/data.bin'), 0x1, 0x1FF\n"
        "00:03.524 worker - OUT sceIoOpen 0x08A1C2D0('ms0:/data.bin'), 0x1, 0x1FF = 0x4\n";
    std::string writeLines =
        "00:04.001 worker - IN  sceIoWrite 0x4, 0x08A20000:\n"
        "48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0D 0A 00 >Hello, world!...<\n"
        "01 02 03 04, 0x14\n";

    runOnPspThread("worker", [&] {
        hostSetVirtualClock(clockStart, 7000);
        call.argCount = 3;
        // Only the first argument has a code, 2 for a string; the other two default to hex.
        call.argTypes = 0x002;
        TraceWord openArguments[8] = {wordOf(path), 1, 0x1FF};
        logCall(&call, -1, openArguments, 0);
        logCall(&call, 1, openArguments, 4);
        EXPECT_EQ(bufferText(), openLines);

        state.bufferUsed = 0;
        // Moving the start time back to 4.001 seconds before the clock, with the step set to 0,
        // gives the stamp 00:04.001.
        state.startTime = static_cast<uint32_t>(clockStart - 4001000);
        hostSetVirtualClock(clockStart, 0);
        call.name = "sceIoWrite";
        // Code C stands on the second argument and takes its length from the third, 20, which is
        // still printed in its own place as 0x14.
        call.argTypes = 0x0C0;
        TraceWord writeArguments[8] = {4, wordOf(block), 20};
        logCall(&call, -1, writeArguments, 0);
        EXPECT_EQ(bufferText(), writeLines);
    });
}

TEST_F(CallLineTest, everyTypeCodeShowsItsArgument) {
    static char path[] = "ms0:/data.bin";
    static char empty[] = "";
    static uint32_t word = 0x1234;
    static uint32_t pair[2] = {1, 0xDEADBEEF};
    // Byte 0 is the length, byte 1 the family, bytes 2 and 3 the port with the high byte first
    // (0x1F90 = 8080), and the last four the address.
    static uint8_t socketAddress[8] = {0x10, 0x02, 0x1F, 0x90, 192, 168, 1, 20};
    // Bytes above 127 would come out negative if they were read as signed char.
    static uint8_t highSocketAddress[8] = {0xFF, 0xFF, 0xFF, 0xFF, 255, 254, 253, 252};
    // The first word of a sized block is its length in bytes and counts itself: 8 covers this word
    // and the next. The words are dumped in memory order, so 0xDDCCBBAA shows as AA BB CC DD.
    static uint32_t sizedBlock[2] = {8, 0xDDCCBBAA};
    static uint32_t emptySizedBlock[2] = {0, 0x11111111};
    static uint8_t bytes[384];
    for (int i = 0; i < 384; ++i) {
        // Steps of 7 from 0x20 mix printable and unprintable bytes within a group, so both sides
        // of the character column are exercised.
        bytes[i] = static_cast<uint8_t>(i * 7 + 0x20);
    }
    // Blocks longer than the plug-in copies at once.
    static uint8_t large[1000];
    for (int i = 0; i < 1000; ++i) {
        large[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // 200 words of four bytes are 800 bytes, so the size word covers exactly the whole array.
    static uint32_t largeSized[200] = {800};
    for (uint32_t i = 1; i < 200; ++i) {
        largeSized[i] = i * 0x01020304u;
    }
    const std::string start = prefix;
    // Besides the plain codes, the table fixes the edges. A null pointer shows as eight zeros with
    // nothing behind it. A size of zero or below still prints the pointer and colon, then no
    // bytes. Code C on the last argument has no size to take and shows nothing, though its comma
    // remains. An argCount below zero counts as none, and one above eight as eight.
    std::vector<LineCase> cases = {
        {"hex", 3, 0x000, {0, 0xFFFFFFFF, 0x1A}, start + " 0x0, 0xFFFFFFFF, 0x1A = 0x2A\n"},
        {"decimal", 4, 0x1111, {static_cast<uint32_t>(-5), 0, 2147483647, 0x80000000},
         start + " -5, 0, 2147483647, -2147483648 = 0x2A\n"},
        {"string", 1, 0x2, {wordOf(path)}, start + " {0}('ms0:/data.bin') = 0x2A\n"},
        {"empty string", 1, 0x2, {wordOf(empty)}, start + " {0}('') = 0x2A\n"},
        {"null string", 1, 0x2, {0}, start + " 0x00000000 = 0x2A\n"},
        {"int pointer", 1, 0x3, {wordOf(&word)}, start + " {0}(0x1234) = 0x2A\n"},
        {"null int pointer", 1, 0x3, {0}, start + " 0x00000000 = 0x2A\n"},
        {"int pair", 1, 0x4, {wordOf(pair)}, start + " {0}(0x00000001 0xDEADBEEF) = 0x2A\n"},
        {"null int pair", 1, 0x4, {0}, start + " 0x00000000 = 0x2A\n"},
        {"socket address", 1, 0xB, {wordOf(socketAddress)},
         start + " {0}(len=16, family=2, port=8080, addr=192.168.1.20) = 0x2A\n"},
        {"socket address bytes are unsigned", 1, 0xB, {wordOf(highSocketAddress)},
         start + " {0}(len=255, family=255, port=65535, addr=255.254.253.252) = 0x2A\n"},
        {"null socket address", 1, 0xB, {0}, start + " 0x00000000 = 0x2A\n"},
        {"sized block", 2, 0x05, {wordOf(sizedBlock), 3},
         start + " {0}:\n08 00 00 00 AA BB CC DD, 0x3 = 0x2A\n"},
        {"sized block of size 0", 2, 0x05, {wordOf(emptySizedBlock), 3}, start + " {0}:\n, 0x3 = 0x2A\n"},
        {"null sized block", 1, 0x5, {0}, start + " 0x00000000 = 0x2A\n"},
        {"block 16", 1, 0x8, {wordOf(bytes)}, dumpText(start + " ", bytes, 16) + " = 0x2A\n"},
        {"block 24", 1, 0x9, {wordOf(bytes)}, dumpText(start + " ", bytes, 24) + " = 0x2A\n"},
        {"block 60", 1, 0x7, {wordOf(bytes)}, dumpText(start + " ", bytes, 60) + " = 0x2A\n"},
        {"block 264", 1, 0x6, {wordOf(bytes)}, dumpText(start + " ", bytes, 264) + " = 0x2A\n"},
        {"block 384", 1, 0xA, {wordOf(bytes)}, dumpText(start + " ", bytes, 384) + " = 0x2A\n"},
        {"null block", 2, 0x0A, {0, 1}, start + " 0x00000000, 0x1 = 0x2A\n"},
        {"block sized by next", 2, 0x0C, {wordOf(bytes), 4}, dumpText(start + " ", bytes, 4) + ", 0x4 = 0x2A\n"},
        {"block sized by next 0", 2, 0x0C, {wordOf(bytes), 0}, start + " {0}:\n, 0x0 = 0x2A\n"},
        {"block sized by negative next", 2, 0x1C, {wordOf(bytes), static_cast<uint32_t>(-1)},
         start + " {0}:\n, -1 = 0x2A\n"},
        {"block sized by next as last argument", 2, 0xC0, {5, wordOf(bytes)}, start + " 0x5,  = 0x2A\n"},
        {"null block sized by next", 2, 0x0C, {0, 16}, start + " 0x00000000, 0x10 = 0x2A\n"},
        {"block sized by next over several copies", 2, 0x0C, {wordOf(large), 1000},
         dumpText(start + " ", large, 1000) + ", 0x3E8 = 0x2A\n"},
        {"sized block over several copies", 1, 0x5, {wordOf(largeSized)}, dumpText(start + " ", largeSized, 800) + " = 0x2A\n"},
        {"codes 14 and 15 show nothing", 3, 0x0FE, {1, 2, 3}, start + " , , 0x3 = 0x2A\n"},
        {"argCount 0", 0, 0x2, {wordOf(path)}, start + " = 0x2A\n"},
        {"negative argCount", -3, 0x0, {1}, start + " = 0x2A\n"},
        {"argCount above 8 shows eight", 9, 0x0, {1, 2, 3, 4, 5, 6, 7, 8},
         start + " 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8 = 0x2A\n"},
    };
    checkLines(state, call, cases);
}

TEST_F(CallLineTest, phasesGiveMarkersAndResults) {
    call.name = "sceCall";
    call.argCount = 1;
    // The same call is logged in the three phases without emptying the buffer. Phase -1 is marked
    // IN and has no result, since 0 is passed but not shown; phase 1 is marked OUT and phase 0 has
    // no marker, and both end in the result.
    TraceWord arguments[8] = {7};
    runOnPspThread("worker", [&] {
        logCall(&call, -1, arguments, 0);
        logCall(&call, 1, arguments, 0xFFFFFFFF);
        logCall(&call, 0, arguments, 0);
    });
    EXPECT_EQ(bufferText(),
              "00:03.517 worker - IN  sceCall 0x7\n"
              "00:03.517 worker - OUT sceCall 0x7 = 0xFFFFFFFF\n"
              "00:03.517 worker - sceCall 0x7 = 0x0\n");
}

TEST_F(CallLineTest, unreadablePointersShowAlone) {
    GuardedPages pages;
    GuardedPages stringPages;
    GuardedPages endlessPages;
    ASSERT_TRUE(pages.valid() && stringPages.valid() && endlessPages.valid());
    // The boundary is the first unreadable byte; what lies just below it can be read.
    uint8_t* boundary = pages.boundary();
    TraceWord unreadable = wordOf(boundary);
    // The two letters and their zero take up the last three readable bytes, so this string is
    // complete and must be shown.
    std::memcpy(stringPages.boundary() - 3, "ab", 3);
    TraceWord shortString = wordOf(stringPages.boundary() - 3);
    // Four letters and no zero: the end of the string could only be found in the unreadable page,
    // so no part of it is shown.
    std::memset(endlessPages.boundary() - 4, 'c', 4);
    TraceWord endlessString = wordOf(endlessPages.boundary() - 4);
    // Eight bytes are readable from here. That is too few for a block of 16 and, by a single byte,
    // for one of 9.
    TraceWord crossing = wordOf(boundary - 8);
    uint32_t sizeWord = 16;
    // The size word itself can be read and asks for 16 bytes, of which only eight are there, so
    // the failure comes after the size is known.
    std::memcpy(boundary - 8, &sizeWord, 4);
    TraceWord halfWord = wordOf(boundary - 2);
    // With 4000 readable bytes and a size of 4001, only the very last byte is out of reach. The
    // line must still show the pointer alone, without the part of the dump that could have been
    // read.
    uint32_t longSizeWord = 4001;
    uint8_t* longSized = boundary - 4000;
    std::memcpy(longSized, &longSizeWord, 4);

    const std::string start = prefix;
    std::vector<LineCase> cases;
    // These are the pointer codes that work with a single argument. Code 12 needs a size behind it
    // and is covered in the second table.
    for (uint32_t code : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 13u}) {
        cases.push_back({"unreadable pointer", 1, code, {unreadable}, start + " {0} = 0x2A\n"});
    }
    std::vector<LineCase> more = {
        {"unreadable block sized by next", 2, 0x0C, {unreadable, 16}, start + " {0}, 0x10 = 0x2A\n"},
        {"string ending before the unreadable page", 1, 0x2, {shortString}, start + " {0}('ab') = 0x2A\n"},
        {"string running into the unreadable page", 1, 0x2, {endlessString}, start + " {0} = 0x2A\n"},
        {"block 16 crossing into the unreadable page", 1, 0x8, {crossing}, start + " {0} = 0x2A\n"},
        {"sized block crossing into the unreadable page", 1, 0x5, {crossing}, start + " {0} = 0x2A\n"},
        {"size word crossing into the unreadable page", 1, 0x5, {halfWord}, start + " {0} = 0x2A\n"},
        {"int pointer crossing into the unreadable page", 1, 0x3, {halfWord}, start + " {0} = 0x2A\n"},
        {"int pair crossing into the unreadable page", 1, 0x4, {wordOf(boundary - 4)}, start + " {0} = 0x2A\n"},
        {"socket address crossing into the unreadable page", 1, 0xB, {wordOf(boundary - 4)},
         start + " {0} = 0x2A\n"},
        {"block sized by next crossing into the unreadable page", 2, 0x0C, {crossing, 9},
         start + " {0}, 0x9 = 0x2A\n"},
        {"long block sized by next crossing into the unreadable page", 2, 0x0C, {wordOf(boundary - 4000), 4001},
         start + " {0}, 0xFA1 = 0x2A\n"},
        {"long sized block crossing into the unreadable page", 1, 0x5, {wordOf(longSized)}, start + " {0} = 0x2A\n"},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    checkLines(state, call, cases);
}

TEST_F(CallLineTest, unmappedPointersShowAlone) {
    // Below the lowest address Linux lets a program map: never mapped, whatever the threads
    // of the test map meanwhile.
    const TraceWord gone = 0x1000;
    const std::string start = prefix;
    // In the decoder case the next argument is 0, which would ask for the sub-buffers too; as the
    // block itself cannot be read, nothing follows the call line.
    checkLines(state, call,
               {{"unmapped string", 1, 0x2, {gone}, start + " {0} = 0x2A\n"},
                {"unmapped block", 1, 0xA, {gone}, start + " {0} = 0x2A\n"},
                {"unmapped decoder block", 2, 0x0D, {gone, 0}, start + " {0}, 0x0 = 0x2A\n"}});
}

// Memory the check cannot place (the host's heap) goes to the kernel once per line, for all the
// line's pointer arguments together, and the line shows that copy: the log-file check of an
// open's path and the path shown share one.
TEST_F(CallLineTest, aLinesPointersIntoTheHeapAreCopiedByOneKernelCall) {
    std::unique_ptr<char[]> path(new char[32]);
    std::strcpy(path.get(), "ms0:/data.bin");
    std::unique_ptr<uint32_t[]> words(new uint32_t[2]{0x1234, 0xDEADBEEF});
    std::unique_ptr<uint8_t[]> socketAddress(new uint8_t[8]{0x10, 0x02, 0x1F, 0x90, 192, 168, 1, 20});
    std::unique_ptr<uint32_t[]> sizedBlock(new uint32_t[4]{16, 1, 2, 3});
    std::unique_ptr<uint8_t[]> block(new uint8_t[384]());
    char copy[8];
    // One copy is made before the method is read, because a host without process_vm_readv is found
    // out by trying. It also keeps first-use work out of the counts below.
    pspCopyReadable(copy, path.get(), sizeof copy);
    if (hostMemcheckMethod() != HostMemcheckMethod::processVmReadv) {
        GTEST_SKIP() << "process_vm_readv is not to be had here; the pipe takes more calls";
    }
    struct CountCase {
        const char* label;
        // The nid decides whether a path is compared with the log file's name: 0x109F50BC is
        // treated as an open, 0x6A638D83 is not. The open must not cost a second copy of its path.
        uint32_t nid;
        int32_t argCount;
        uint32_t argTypes;
        std::vector<TraceWord> arguments;
        unsigned long kernelCalls;
        const char* shows;  // a piece of the line made from the copy
    };
    // The expected count is 1 throughout. That includes one string passed twice, three different
    // pointers in a line, and a sized block, whose length is only known from the very memory being
    // copied.
    const std::vector<CountCase> cases = {
        {"open of a path", 0x109F50BC, 3, 0x002, {wordOf(path.get()), 1, 0x1FF}, 1, "('ms0:/data.bin'), 0x1"},
        {"string", 0x6A638D83, 1, 0x2, {wordOf(path.get())}, 1, "('ms0:/data.bin')"},
        {"the same string twice", 0x6A638D83, 2, 0x22, {wordOf(path.get()), wordOf(path.get())}, 1,
         "('ms0:/data.bin'), "},
        {"word, pair and socket address", 0x6A638D83, 3, 0xB43,
         {wordOf(words.get()), wordOf(words.get()), wordOf(socketAddress.get())}, 1, "(len=16, family=2, port=8080"},
        {"open of a path with a block behind", 0x109F50BC, 3, 0x0C2, {wordOf(path.get()), wordOf(block.get()), 200}, 1,
         "('ms0:/data.bin'), 0x"},
        {"sized block", 0x6A638D83, 1, 0x5, {wordOf(sizedBlock.get())}, 1, ":\n10 00 00 00 01 00"},
        {"block 384", 0x6A638D83, 1, 0xA, {wordOf(block.get())}, 1, ":\n00 00"},
        {"block sized by next", 0x6A638D83, 2, 0x0C, {wordOf(block.get()), 100}, 1, ":\n00 00"},
    };
    call.name = "sceCall";
    runOnPspThread("worker", [&] {
        for (const CountCase& countCase : cases) {
            SCOPED_TRACE(countCase.label);
            state.bufferUsed = 0;
            call.nid = countCase.nid;
            call.argCount = countCase.argCount;
            call.argTypes = countCase.argTypes;
            TraceWord arguments[8] = {};
            std::copy(countCase.arguments.begin(), countCase.arguments.end(), arguments);
            // The counter keeps running, so only the difference across logCall belongs to this
            // line.
            unsigned long before = hostMemcheckKernelCalls();
            logCall(&call, 0, arguments, 0);
            EXPECT_EQ(hostMemcheckKernelCalls() - before, countCase.kernelCalls);
            // A count alone would also be met by a line that shows nothing from memory, so a piece
            // that can only come from the copy is looked for as well.
            EXPECT_NE(bufferText().find(countCase.shows), std::string::npos) << bufferText();
        }
    });
}

// A line's pointers into the heap are copied together, and show the same whichever way the
// kernel is asked: a pointer into unreadable memory among them shows alone and leaves the
// others whole, and copies beyond the area the line's copies share (a string and one 384-byte
// block) are made once the line has shown those before them: three such blocks behind a
// string take a call each.
TEST_F(CallLineTest, copiesMadeTogetherShowWhatEachShowsAlone) {
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    const TraceWord unreadable = wordOf(pages.boundary());
    std::unique_ptr<char[]> path(new char[32]);
    std::strcpy(path.get(), "ms0:/data.bin");
    std::unique_ptr<uint32_t[]> words(new uint32_t[2]{0x1234, 0xDEADBEEF});
    // The three blocks lie back to back in one allocation; a copy with a wrong offset would show
    // bytes of its neighbour.
    std::unique_ptr<uint8_t[]> blocks(new uint8_t[3 * 384]);
    for (int i = 0; i < 3 * 384; ++i) {
        blocks[i] = static_cast<uint8_t>(i * 7);
    }
    const uint8_t* first = blocks.get();
    const uint8_t* second = blocks.get() + 384;
    const uint8_t* third = blocks.get() + 2 * 384;
    const std::string start = prefix;
    const std::string pathShown = hex8(wordOf(path.get())) + "('ms0:/data.bin')";
    const std::string wordShown = hex8(wordOf(words.get())) + "(0x1234)";
    const std::string pairShown = hex8(wordOf(words.get())) + "(0x00001234 0xDEADBEEF)";

    // kernelCalls is compared only where process_vm_readv is in use, while the text must be the
    // same with either method.
    struct TogetherCase {
        const char* label;
        int32_t argCount;
        uint32_t argTypes;
        std::vector<TraceWord> arguments;
        std::string expected;
        unsigned long kernelCalls;  // with process_vm_readv
    };
    // Types 0x4832 read from the right are string, word, 16-byte block and pair. A readable line
    // takes one kernel call, and an unreadable pointer adds a second. With three blocks of 384,
    // the string and the first block share a call and the other two take one each, which makes 3.
    // The nested dumpText calls pass the finished part of the line as the lead of the next dump.
    const std::vector<TogetherCase> cases = {
        {"string, word, block and pair", 4, 0x4832,
         {wordOf(path.get()), wordOf(words.get()), wordOf(first), wordOf(words.get())},
         dumpText(start + " " + pathShown + ", " + wordShown + ", ", first, 16) + ", " + pairShown + " = 0x2A\n", 1},
        {"unreadable word in the middle", 4, 0x4832,
         {wordOf(path.get()), unreadable, wordOf(first), wordOf(words.get())},
         dumpText(start + " " + pathShown + ", " + hex8(unreadable) + ", ", first, 16) + ", " + pairShown +
             " = 0x2A\n",
         2},
        {"unreadable string first", 3, 0x432, {unreadable, wordOf(words.get()), wordOf(words.get())},
         start + " " + hex8(unreadable) + ", " + wordShown + ", " + pairShown + " = 0x2A\n", 2},
        {"three blocks of 384 behind a string", 4, 0xAAA2,
         {wordOf(path.get()), wordOf(first), wordOf(second), wordOf(third)},
         dumpText(dumpText(dumpText(start + " " + pathShown + ", ", first, 384) + ", ", second, 384) + ", ", third,
                  384) +
             " = 0x2A\n",
         3},
    };
    call.name = "sceCall";
    call.nid = 0x6A638D83;
    // The method outlives the test, so it is kept here and put back at the end for the tests that
    // follow.
    HostMemcheckMethod saved = hostMemcheckMethod();
    for (HostMemcheckMethod method : {HostMemcheckMethod::processVmReadv, HostMemcheckMethod::pipeWrite}) {
        hostMemcheckSetMethod(method);
        // The process id is asked once; where process_vm_readv is missing, the pipe takes over.
        char warm[8];
        pspCopyReadable(warm, path.get(), sizeof warm);
        // Asked again after the warm-up copy, because the method just set may have been replaced
        // by the pipe. The counts are then left out and the trace names what really ran.
        bool byProcessVmReadv = hostMemcheckMethod() == HostMemcheckMethod::processVmReadv;
        SCOPED_TRACE(byProcessVmReadv ? "process_vm_readv" : "pipe");
        runOnPspThread("worker", [&] {
            for (const TogetherCase& togetherCase : cases) {
                SCOPED_TRACE(togetherCase.label);
                state.bufferUsed = 0;
                call.argCount = togetherCase.argCount;
                call.argTypes = togetherCase.argTypes;
                TraceWord arguments[8] = {};
                std::copy(togetherCase.arguments.begin(), togetherCase.arguments.end(), arguments);
                unsigned long before = hostMemcheckKernelCalls();
                logCall(&call, 0, arguments, 0x2A);
                EXPECT_EQ(bufferText(), togetherCase.expected);
                if (byProcessVmReadv) {
                    EXPECT_EQ(hostMemcheckKernelCalls() - before, togetherCase.kernelCalls);
                }
            }
        });
    }
    hostMemcheckSetMethod(saved);
}

// Another thread takes the memory a string argument lies in away and gives it back while lines
// are built: each line shows the string or the pointer alone, and none faults.
TEST_F(CallLineTest, memoryTakenAwayWhileLinesAreBuiltCannotFaultThem) {
    const size_t bytes = 2 * 4096;
    char* area = static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // The string starts eight bytes before the end of the first page, so "ms0:/cro" lies in one
    // page and the rest in the next, and either half may be missing when it is read.
    char* path = area + 4096 - 8;
    std::strcpy(path, "ms0:/crossing.bin");
    const std::string start = std::string(prefix) + " " + hex8(wordOf(path));
    const std::string shown = start + "('ms0:/crossing.bin') = 0x2A\n";
    const std::string alone = start + " = 0x2A\n";
    int shownCount = 0;
    call.name = "sceCall";
    call.argCount = 1;
    call.argTypes = argString;
    {
        // The inner scope ends the flickering before munmap gives the area back.
        FlickeringMemory flickering(area, bytes);
        runOnPspThread("worker", [&] {
            TraceWord arguments[8] = {wordOf(path)};
            // At least 5000 lines, and on until one has shown the string: on a busy machine the
            // flickering thread may hold the memory away for a whole batch.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; i < 5000 || (shownCount == 0 && std::chrono::steady_clock::now() < giveUp); ++i) {
                state.bufferUsed = 0;
                logCall(&call, 0, arguments, 0x2A);
                std::string line = bufferText();
                // A line with only part of the string would match neither text. ASSERT returns
                // from the lambda alone, so the area is still unmapped below.
                ASSERT_TRUE(line == shown || line == alone) << line;
                shownCount += line == shown ? 1 : 0;
            }
        });
    }
    munmap(area, bytes);
    // Without one line showing the string, the loop would have tested nothing but the unreadable
    // case.
    EXPECT_GT(shownCount, 0);
}

TEST_F(CallLineTest, longStringIsCutAndTheLineStillEndsWithItsNewline) {
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    std::string longText(300, 'A');
    static char heapless[301];
    // 301 bytes take the closing zero along, which makes this the properly ended one of the two
    // texts.
    std::memcpy(heapless, longText.c_str(), 301);
    // The same text without its zero, running into memory that cannot be read: only what the
    // line shows needs to be readable.
    char* unterminated = reinterpret_cast<char*>(pages.boundary() - 300);
    std::memset(unterminated, 'A', 300);

    call.name = "sceCall";
    call.argCount = 2;
    // The second argument has code 0 and would follow as 0x5, but the string uses up the line
    // before it is reached.
    call.argTypes = 0x02;
    for (const char* text : {static_cast<const char*>(heapless), static_cast<const char*>(unterminated)}) {
        state.bufferUsed = 0;
        TraceWord arguments[8] = {wordOf(text), 5};
        runOnPspThread("worker", [&] { logCall(&call, 1, arguments, 1); });
        std::string line = bufferText();
        // The limit counts the newline, so a cut line is exactly this long.
        ASSERT_EQ(line.size(), static_cast<size_t>(TRACE_CALL_LINE_BYTES));
        std::string head = "00:03.517 worker - OUT sceCall " + hex8(wordOf(text)) + "('";
        EXPECT_EQ(line.substr(0, head.size()), head);
        // Everything between the opening quote and the newline must be letters: the closing quote,
        // the second argument and the result are all lost to the cut.
        EXPECT_EQ(line.substr(head.size(), line.size() - 1 - head.size()), std::string(line.size() - 1 - head.size(), 'A'));
        EXPECT_EQ(line.back(), '\n');
    }
}

TEST_F(CallLineTest, dumpsFillTheLineToItsEndWithoutPassingIt) {
    // A header longer than the line: the pointer and the ":" are cut, and the dump lines and
    // the rest of the call line follow from the line start.
    static char longName[300];
    // 299 letters are written, and the last byte keeps the zero it has as a static.
    std::memset(longName, 'N', sizeof longName - 1);
    static uint8_t bytes[20] = {1, 2, 3};
    call.name = longName;
    call.argCount = 2;
    call.argTypes = 0x0C;
    TraceWord arguments[8] = {wordOf(bytes), 3};
    runOnPspThread("worker", [&] { logCall(&call, 0, arguments, 9); });
    std::string text = bufferText();
    size_t firstNewline = text.find('\n');
    // The newline takes the last place of the full line, at index TRACE_CALL_LINE_BYTES - 1, just
    // as with a long string.
    ASSERT_EQ(firstNewline, static_cast<size_t>(TRACE_CALL_LINE_BYTES - 1));
    // The dump starts on a line of its own, and so has room again for its three bytes, the size
    // and the result, although the pointer was cut away.
    EXPECT_EQ(text.substr(firstNewline + 1), "01 02 03, 0x3 = 0x9\n");
}

// The video decoder block of code 13 and the buffers it points to: console data, whose
// pointers are 32-bit words. Placed in user memory (makeDecoderBlocks).
struct DecoderBlocks {
    // 24 words of four bytes make the 96 bytes the dump of the block shows. The buffers below are
    // declared just as long as their dumps.
    uint32_t block[24] = {};
    uint8_t buffer2[40];
    uint32_t yuv[11] = {};
    uint8_t yuvBuffer1[36];
    uint8_t yuvBuffer2[32];
    uint8_t buffer3[40];
    uint8_t decodeSei[36];

    DecoderBlocks() {
        for (int i = 0; i < 24; ++i) {
            // Word i holds the byte i four times, for instance 0x05050505 for word 5, so a dump
            // starting at the wrong place is noticed.
            block[i] = 0x01010101u * static_cast<uint32_t>(i);
        }
        // The offsets in the labels are word index times four: 4 gives 16, 11 gives 44, 12 gives
        // 48 and 20 gives 80. Within yuv, 9 gives 36 and 10 gives 40.
        block[4] = consoleWord(buffer2);
        block[11] = consoleWord(yuv);
        block[12] = consoleWord(buffer3);
        block[20] = consoleWord(decodeSei);
        yuv[0] = 0x76757941;
        yuv[9] = consoleWord(yuvBuffer1);
        yuv[10] = consoleWord(yuvBuffer2);
        // Each buffer is filled with a byte of its own, so a dump taken from the wrong pointer
        // does not match.
        std::memset(buffer2, 0x42, sizeof buffer2);
        std::memset(yuvBuffer1, 0x31, sizeof yuvBuffer1);
        std::memset(yuvBuffer2, 0x32, sizeof yuvBuffer2);
        std::memset(buffer3, 0x33, sizeof buffer3);
        std::memset(decodeSei, 0x53, sizeof decodeSei);
    }
};

DecoderBlocks& makeDecoderBlocks() {
    void* memory = consoleMemory(sizeof(DecoderBlocks));
    EXPECT_NE(memory, nullptr);
    // The constructor stores the addresses of the object's own members, so it is built in place
    // and handed out by reference; a copy would still point into the first object.
    return *new (memory) DecoderBlocks;
}

std::string dumpLine(const char* label, const void* address, int count) {
    // Decoder dumps stand on lines of their own, so the last group, which dumpText leaves open, is
    // closed with a newline here.
    return dumpText(label, address, count) + "\n";
}

TEST_F(CallLineTest, decoderBlockDumpsItsBuffersWhenTheNextArgumentIsZero) {
    DecoderBlocks& blocks = makeDecoderBlocks();
    const std::string start = prefix;
    // The block itself has no label. It and Buffer2 are dumped whatever the next argument is,
    // while the remaining buffers need that argument to be 0.
    std::string blockAndBuffer2 = dumpLine("", blocks.block, 96) + dumpLine("Buffer2 Offset 16 ", blocks.buffer2, 40);
    std::string everything = blockAndBuffer2 + dumpLine("Yuv Offset 44 ", blocks.yuv, 44) +
                             dumpLine("Yuv.buffer1 Offset 36 ", blocks.yuvBuffer1, 36) +
                             dumpLine("Yuv.buffer2 Offset 40 ", blocks.yuvBuffer2, 32) +
                             dumpLine("Buffer3 Offset 48 ", blocks.buffer3, 40) +
                             dumpLine("DecodeSEI Offset 80 ", blocks.decodeSei, 36);
    TraceWord block = wordOf(blocks.block);
    checkLines(state, call,
               {{"next argument 0", 2, 0x0D, {block, 0}, start + " {0}, 0x0 = 0x2A\n" + everything},
                {"next argument 5", 2, 0x0D, {block, 5}, start + " {0}, 0x5 = 0x2A\n" + blockAndBuffer2},
                {"no next argument", 1, 0x0D, {block}, start + " {0} = 0x2A\n" + blockAndBuffer2},
                {"null decoder block", 2, 0x0D, {0, 0}, start + " 0x00000000, 0x0 = 0x2A\n"}});

    // Sub-buffers that are 0 are left out; one that cannot be read shows its pointer alone.
    GuardedPages pages(true);
    ASSERT_TRUE(pages.valid());
    DecoderBlocks& sparse = makeDecoderBlocks();
    // The pointers are changed before the expected text is built, because the dump of the block
    // includes these very words.
    sparse.block[4] = 0;
    sparse.block[12] = 0;
    sparse.block[20] = consoleWord(pages.boundary());
    sparse.yuv[9] = 0;
    // Buffer2, Yuv.buffer1 and Buffer3 disappear with their labels, while DecodeSEI keeps its
    // label and shows the pointer without the colon of a dump.
    std::string sparseText = dumpLine("", sparse.block, 96) + dumpLine("Yuv Offset 44 ", sparse.yuv, 44) +
                             dumpLine("Yuv.buffer2 Offset 40 ", sparse.yuvBuffer2, 32) + "DecodeSEI Offset 80 " +
                             hex8(wordOf(pages.boundary())) + "\n";
    DecoderBlocks& unreadableYuv = makeDecoderBlocks();
    // With the yuv block out of reach its two inner pointers are unknown, so their lines drop out;
    // Buffer3 and DecodeSEI must still come.
    unreadableYuv.block[11] = consoleWord(pages.boundary());
    std::string unreadableYuvText = dumpLine("", unreadableYuv.block, 96) +
                                    dumpLine("Buffer2 Offset 16 ", unreadableYuv.buffer2, 40) + "Yuv Offset 44 " +
                                    hex8(wordOf(pages.boundary())) + "\n" +
                                    dumpLine("Buffer3 Offset 48 ", unreadableYuv.buffer3, 40) +
                                    dumpLine("DecodeSEI Offset 80 ", unreadableYuv.decodeSei, 36);
    checkLines(state, call,
               {{"sparse block", 2, 0x0D, {wordOf(sparse.block), 0}, start + " {0}, 0x0 = 0x2A\n" + sparseText},
                {"unreadable yuv block", 2, 0x0D, {wordOf(unreadableYuv.block), 0},
                 start + " {0}, 0x0 = 0x2A\n" + unreadableYuvText}});
}

TEST_F(CallLineTest, freeMemoryLinePrecedesTheCallLine) {
    call.name = "sceCall";
    call.flags = logFreeMemory;
    TraceWord arguments[8] = {};
    runOnPspThread("worker", [&] { logCall(&call, 0, arguments, 1); });
    // The figures are read once the log buffer exists, so they equal the ones read now.
    char expected[128];
    std::snprintf(expected, sizeof expected, "TotalFreeMem=0x%X, MaxFreeMem=0x%X\n", sceKernelTotalFreeMemSize(),
                  sceKernelMaxFreeMemSize());
    // The memory line carries no time or thread name of its own; these start with the call line
    // behind it.
    EXPECT_EQ(bufferText(), std::string(expected) + "00:03.517 worker - sceCall = 0x1\n");
}

TEST_F(CallLineTest, callsOnTheLogFileStayOutOfTheLog) {
    static char logPath[] = TRACE_LOG_FILE_NAME;
    // Differs from the log's name only in letter case. This call is logged, so the comparison is
    // exact.
    static char upperCasePath[] = "MS0:/log.txt";
    static char longerPath[] = TRACE_LOG_FILE_NAME "2";
    static char shorterPath[] = "ms0:/log.tx";
    GuardedPages pages;
    ASSERT_TRUE(pages.valid());
    char* pathAtBoundary = reinterpret_cast<char*>(pages.boundary() - 5);
    // Five bytes without a zero: the path cannot be read to its end, so it is not taken for the
    // log's and the call is logged with the pointer alone.
    std::memcpy(pathAtBoundary, "ms0:/", 5);

    // From here on descriptor 7 stands for the open log file, and 8 for any other file.
    state.logFd = 7;
    struct ExclusionCase {
        const char* label;
        uint32_t nid;
        TraceWord first;
        const char* shown;  // how the line shows the first argument; null: nothing is logged
    };
    // Calls are left out by pairs of nid and argument: two nids when given the log's path, three
    // others when given its descriptor. The same path or descriptor with a different nid is logged
    // as usual.
    const std::vector<ExclusionCase> cases = {
        {"open of the log", 0x109F50BC, wordOf(logPath), nullptr},
        {"0x7C8EFE7D on the log", 0x7C8EFE7D, wordOf(logPath), nullptr},
        {"open of the log in other letter case", 0x109F50BC, wordOf(upperCasePath), "('MS0:/log.txt')"},
        {"open of a longer path", 0x109F50BC, wordOf(longerPath), "('" TRACE_LOG_FILE_NAME "2')"},
        {"open of a shorter path", 0x109F50BC, wordOf(shorterPath), "('ms0:/log.tx')"},
        {"open of a null path", 0x109F50BC, 0, ""},
        {"open of a path running into unreadable memory", 0x109F50BC, wordOf(pathAtBoundary), ""},
        {"write to the log", 0x42EC03AC, 7, nullptr},
        {"close of the log", 0x810C4BC3, 7, nullptr},
        {"0x747A373E on the log", 0x747A373E, 7, nullptr},
        {"write to another file", 0x42EC03AC, 8, ""},
        {"read of the log's descriptor", 0x6A638D83, 7, ""},
        {"another call with the log's path", 0x6A638D83, wordOf(logPath), "('" TRACE_LOG_FILE_NAME "')"},
    };
    call.name = "sceCall";
    call.argCount = 1;
    // With the memory line switched on, an excluded call must leave that line out too, not only
    // its own.
    call.flags = logFreeMemory;
    runOnPspThread("worker", [&] {
        for (const ExclusionCase& exclusion : cases) {
            SCOPED_TRACE(exclusion.label);
            state.bufferUsed = 0;
            call.nid = exclusion.nid;
            // Paths (and the null path) show as strings, descriptors as numbers.
            bool isPath = exclusion.first == 0 || exclusion.first > 0xFFFF;
            call.argTypes = isPath ? argString : argHex;
            TraceWord arguments[8] = {exclusion.first};
            logCall(&call, 0, arguments, 0);
            std::string text = bufferText();
            if (exclusion.shown == nullptr) {
                EXPECT_EQ(text, "");
                continue;
            }
            // to_string writes decimal, which reads the same as hex for 7 and 8; a descriptor
            // above 9 would need real hex digits.
            std::string first = isPath ? hex8(exclusion.first) : "0x" + std::to_string(exclusion.first);
            EXPECT_EQ(text.rfind("TotalFreeMem=", 0), 0u) << text;
            std::string line = "00:03.517 worker - sceCall " + first + exclusion.shown + " = 0x0\n";
            // Skipping to the first newline drops the memory line, whose figures are not fixed,
            // and leaves the call line to be compared whole.
            EXPECT_EQ(text.substr(text.find('\n') + 1), line);
        }
    });
}

}  // namespace
