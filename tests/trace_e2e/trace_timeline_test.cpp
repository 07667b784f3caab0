// The timeline's lines: JSON strings, a call's complete event, a thread's name.
#include <gtest/gtest.h>

#include <string>

#include "host/trace_timeline.h"

namespace {

// Checks the JSON text of a timeline's lines by exact comparison. Strings go through a small
// wrapper over appendJsonString first; the later tests format finished calls and thread names,
// whose strings need the same escaping. Calls are built by hand from a record, eight argument
// words and two tick counts. Expected texts that hold a real address are put together at run time
// by two helpers, since addresses can differ between runs.
std::string json(const std::string& text) {
    std::string out;
    appendJsonString(out, text.data(), text.size());
    return out;
}

TEST(TraceTimeline, jsonStrings) {
    // The raw literals use j as their delimiter, so the quotes just inside the parentheses belong
    // to the expected text. The input with a zero byte gives its length, or it would end there.
    const std::pair<std::string, std::string> cases[] = {
        {"ms0:/data/level01.bin", R"j("ms0:/data/level01.bin")j"},
        {"", R"j("")j"},
        {"say \"hi\" \\ bye /", R"j("say \"hi\" \\ bye /")j"},
        {"\b\f\n\r\t", R"j("\b\f\n\r\t")j"},
        {"\x01\x1f\x7f", R"j("\u0001\u001f\u007f")j"},
        {std::string("a\0b", 3), R"j("a\u0000b")j"},
        // Valid UTF-8 of two, three and four bytes stays as it is.
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
        // Each byte outside a valid sequence becomes U+FFFD.
        {"a\x80z", R"j("a\ufffdz")j"},
        {"\xC0\xAF", R"j("\ufffd\ufffd")j"},              // overlong '/'
        {"\xE0\x80\xAF", R"j("\ufffd\ufffd\ufffd")j"},    // overlong, three bytes
        {"\xED\xA0\x80", R"j("\ufffd\ufffd\ufffd")j"},    // a surrogate
        {"\xF4\x90\x80\x80", R"j("\ufffd\ufffd\ufffd\ufffd")j"},  // above U+10FFFF
        {"\xF5", R"j("\ufffd")j"},
        {"ok\xE2\x82", R"j("ok\ufffd\ufffd")j"},          // cut at the end
        {"\xE2\x82z", R"j("\ufffd\ufffdz")j"},            // cut before a plain byte
        {"\xFF\"", R"j("\ufffd\"")j"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json(text), expected) << expected;
    }
}

std::string hexOf(TraceWord word) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(word));
    return text;
}

// Only the low 32 bits count, read as signed, so an address under the decimal code loses its upper
// half and may come out negative.
std::string decimalOf(TraceWord word) {
    return std::to_string(static_cast<int32_t>(lowWord(word)));
}

TEST(TraceTimeline, callEvents) {
    static char path[] = "ms0:/a\"b\n";
    static const std::string longText(300, 'x');
    // Page 1 is never mapped (mmap_min_addr): the readability check cannot read it.
    const TraceWord unreadable = 0x1000;
    const TraceWord pathWord = reinterpret_cast<TraceWord>(path);
    const TraceWord longWord = reinterpret_cast<TraceWord>(longText.c_str());
    // In the order a0 to a3, t0 to t3. 0xFFFFFFFB shows as -5 under the decimal code. All eight
    // words are needed: an argument count of 12 still shows eight.
    const TraceWord words[8] = {pathWord, 0xFFFFFFFBu, 0x1FF, 7, unreadable, 0, longWord, 0};
    struct Case {
        const char* what;
        int32_t argCount;
        // Four bits per argument, the lowest for a0. 0x2E012 makes a0 a string (2), a1 decimal (1)
        // and a2 hex (0), leaves out a3 (E) and makes t0 a string (2), which shows its bare
        // pointer as the text is unreadable.
        uint32_t argTypes;
        CallResultKind kind;
        // The upper half matters for doubleWord: the sign-extended 0xFFFFFFFF8001001C is named as
        // an error, while 0x80010002 with a zero upper half stays a plain number.
        uint64_t result;
        std::string expectedArgs;
    };
    const Case cases[] = {
        {"string, decimal, hex, nothing, unreadable string; an int's error named", 5, 0x2E012,
         CallResultKind::signedWord, 0xFFFFFFFF80010002u,
         R"j("a0":"ms0:/a\"b\n","a1":-5,"a2":"0x1FF","t0":"0x1000","result":"0x80010002 (no such file or directory)")j"},
        {"block codes show their pointer; an unsigned result in hex", 3, 0xC73, CallResultKind::unsignedWord,
         0x80000000u, R"j("a0":")j" + hexOf(pathWord) + R"j(","a1":"0xFFFFFFFB","a2":"0x1FF","result":"0x80000000")j"},
        {"a long string cut at 256 bytes; a null string; a 64-bit error named", 8, 0x22000002,
         CallResultKind::doubleWord, 0xFFFFFFFF8001001Cu,
         R"j("a0":"ms0:/a\"b\n","a1":"0xFFFFFFFB","a2":"0x1FF","a3":"0x7","t0":"0x1000","t1":"0x0","t2":")j" +
             std::string(256, 'x') + R"j(...","t3":"0x0","result":"0x8001001C (no space left on device)")j"},
        {"a 64-bit result that is no error word", 0, 0, CallResultKind::doubleWord, 0x80010002u,
         R"j("result":"0x80010002")j"},
        {"no arguments, no result", 0, 0, CallResultKind::none, 0, ""},
        {"an argument count above 8 shows eight words", 12, 0x11111111, CallResultKind::address, 0x7F00DEADBEEFu,
         R"j("a0":)j" + decimalOf(pathWord) + R"j(,"a1":-5,"a2":511,"a3":7,"t0":4096,"t1":0,"t2":)j" +
             decimalOf(longWord) + R"j(,"t3":0,"result":"0x7F00DEADBEEF")j"},
    };
    for (const Case& test : cases) {
        TracedCall record{};
        record.name = "sceIoOpen";
        record.argCount = test.argCount;
        record.argTypes = test.argTypes;
        // At 1 ns per tick from origin 1000000, the start lies 1500 ticks in, giving ts 1.500, and
        // the 2250 ticks to the end give dur 2.250, both in microseconds.
        const FinishedCall call{3, test.kind, &record, words, 1000000 + 1500, 1000000 + 3750, test.result};
        EXPECT_EQ(callEventJson(call, TickScale{1000000, 1.0}, 7, 9),
                  R"j({"name":"sceIoOpen","cat":"call","ph":"X","ts":1.500,"dur":2.250,"pid":7,"tid":9,"args":{)j" +
                      test.expectedArgs + "}}")
            << test.what;
    }
}

// Ticks become microseconds at the scale's rate; a start before the origin shows as 0, and an
// end before the start (a counter read on another processor) as no time.
TEST(TraceTimeline, callTimesInTicksOfTheScale) {
    TracedCall record{};
    record.name = "sceIoRead";
    const TraceWord words[8] = {};
    struct Case {
        uint64_t start, end;
        TickScale scale;
        const char* times;
    };
    // In the first row 6000 ticks of 0.25 ns are 1500 ns, so ts is 1.500. In the third, the 2
    // ticks from the real start make 0.5 ns, rounded up to 0.001; counted from the origin, the one
    // tick left would show 0.000.
    const Case cases[] = {
        {500000 + 6000, 500000 + 15000, {500000, 0.25}, R"j("ts":1.500,"dur":2.250)j"},
        {3000000000ull + 4000000000ull, 3000000000ull + 4000000003ull, {3000000000ull, 0.4}, R"j("ts":1600000.000,"dur":0.001)j"},
        {499999, 500001, {500000, 0.25}, R"j("ts":0.000,"dur":0.001)j"},
        {500010, 500000, {500000, 2.0}, R"j("ts":0.020,"dur":0.000)j"},
    };
    for (const Case& test : cases) {
        const FinishedCall call{0, CallResultKind::none, &record, words, test.start, test.end, 0};
        EXPECT_EQ(callEventJson(call, test.scale, 7, 9), std::string(R"j({"name":"sceIoRead","cat":"call","ph":"X",)j") +
                                                            test.times + R"j(,"pid":7,"tid":9,"args":{}})j")
            << test.times;
    }
}

TEST(TraceTimeline, threadNames) {
    EXPECT_EQ(threadNameJson(7, 9, "user_main"),
              R"j({"name":"thread_name","ph":"M","pid":7,"tid":9,"args":{"name":"user_main"}})j");
    // A thread's name is escaped like a call's string argument, so a quote or control byte in it
    // cannot break the line.
    EXPECT_EQ(threadNameJson(7, 10, "a\"b\x01"),
              R"j({"name":"thread_name","ph":"M","pid":7,"tid":10,"args":{"name":"a\"b\u0001"}})j");
    EXPECT_EQ(threadNameJson(7, 11, ""), R"j({"name":"thread_name","ph":"M","pid":7,"tid":11,"args":{"name":""}})j");
}

}  // namespace
