// The call wrapper: phases and flags read afresh at every step, the result handed back
// unchanged, the stack probe, and module_start and module_stop.
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/trace_calls/trace_calls_fixture.h"
#include "trace/call_wrapper.h"
#include "trace/log_writer.h"

namespace {

// What the hooked functions of these tests see and do.
struct HookedCallLog {
    // Counts entries into recordingTarget alone. The other targets in these tests leave this log
    // untouched.
    int calls = 0;
    TraceWord arguments[8] = {};
    // SetUp points this at the fixture's call, the record that traceOnWorker hands to the wrapper,
    // so that recordingTarget can alter its flags in mid-call.
    TracedCall* record = nullptr;
    uint32_t flagsDuringCall = 0;  // replaces the record's flags while the call runs
    // A separate switch, since 0 is itself a meaningful value for flagsDuringCall: without it,
    // "leave the flags alone" and "clear them all" would look the same.
    bool changeFlags = false;
    std::string logDuringCall;  // the log file as the hooked function found it
    // A copy of the fixture's directory, because recordingTarget is a free function and cannot
    // reach the fixture's members.
    std::string cardDirectory;
};
// Global because a call target is a plain function without a context argument. SetUp replaces it
// whole, so nothing recorded carries over from one test to the next.
HookedCallLog hooked;

// Stands in for the real call in most tests. The two halves of its result differ, so a result cut
// to 32 bits would be noticed; the log lines show just the low half, 0x9ABCDEF0.
uint64_t recordingTarget(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1, TraceWord t2,
                         TraceWord t3) {
    ++hooked.calls;
    TraceWord words[8] = {a0, a1, a2, a3, t0, t1, t2, t3};
    std::memcpy(hooked.arguments, words, sizeof words);
    if (hooked.changeFlags) {
        // Done before returning, so whatever the wrapper reads from the record after the call sees
        // the new flags, while what it read earlier is already settled.
        hooked.record->flags = hooked.flagsDuringCall;
    }
    // Reads the log from inside the call, which shows what had reached the file before the call
    // ended. If the file does not exist, nothing is inserted and logDuringCall becomes empty.
    std::ifstream file(hooked.cardDirectory + "/log.txt", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    hooked.logDuringCall = text.str();
    return 0x123456789ABCDEF0ull;
}

// Uses depth bytes of stack below its own entry, touching every one of them.
template <int depth>
__attribute__((noinline)) uint64_t deepTarget(TraceWord a0, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord,
                                              TraceWord) {
    // volatile forces the compiler to keep every store, and noinline keeps the array in a frame of
    // its own; otherwise the area could vanish and the measured depth with it.
    volatile uint8_t area[depth];
    for (int i = 0; i < depth; ++i) {
        // The cast wraps modulo 256: with a0 = 1, byte 0 gets 1, byte 254 gets 255 and byte 255
        // gets 0.
        area[i] = static_cast<uint8_t>(a0 + i);
    }
    return area[depth / 2];
}

// Touches no stack of its own: only the call itself can.
__attribute__((noinline)) uint64_t shallowTarget(TraceWord a0, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord,
                                                 TraceWord, TraceWord) {
    return a0;
}

class CallWrapperTest : public TraceCallsTest {
protected:
    void SetUp() override {
        TraceCallsTest::SetUp();
        // Must come before the fields below are filled, as it wipes the whole log. The base SetUp
        // runs earlier still, so that cardDirectory is copied as that leaves it.
        hooked = HookedCallLog{};
        hooked.record = &call;
        hooked.cardDirectory = cardDirectory;
        call.target = recordingTarget;
        call.name = "sceCall";
        call.argCount = 2;
        // One hexadecimal digit per argument, the lowest for the first. The expected lines show
        // how: digit 2 adds the quoted string, 0 gives plain hexadecimal and 1 gives decimal. So
        // 0x02 shows the first argument as a string and the second as 0x2.
        call.argTypes = 0x02;
    }

    // Makes one traced call on a thread named "worker", the name the log lines carry. The
    // remaining six arguments are fixed at 3 to 8, all different, so that a swapped or lost one
    // shows. The result is written through a reference, so this relies on runOnPspThread returning
    // only after the body has finished.
    uint64_t traceOnWorker(TraceWord a0, TraceWord a1) {
        uint64_t result = 0;
        runOnPspThread("worker", [&] { result = traceSyscall(a0, a1, 3, 4, 5, 6, 7, 8, &call, 0, 0, 0); });
        return result;
    }

    // The stack usage that a call of target reports.
    uint32_t measuredUsage(TraceTarget target) {
        // Drops earlier text, as the pattern below must match the entire buffer: exactly one stack
        // line and nothing else.
        state.bufferUsed = 0;
        call.target = target;
        // measureStack alone, so that no IN or OUT line joins the one to be parsed.
        call.flags = measureStack;
        traceOnWorker(1, 2);
        std::smatch match;
        // Kept in a named variable because match holds iterators into it and is read further down.
        std::string text = bufferText();
        static const std::regex stackLine("^Stack usage sceCall: 0x([0-9A-F]+)\n$");
        EXPECT_TRUE(std::regex_match(text, match, stackLine)) << text;
        // Without a match the failure is already recorded above; the early value avoids giving
        // std::stoul an empty string, on which it throws.
        return match.empty() ? 0xFFFFFFFF : static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 16));
    }
};

TEST_F(CallWrapperTest, withoutFlagsTheCallRunsAndNothingIsLogged) {
    // Cleared so that the later check proves the wrapper itself sets currentState, even on a call
    // that logs nothing.
    currentState = nullptr;
    static char path[] = "ms0:/data.bin";
    uint64_t result = traceOnWorker(wordOf(path), 2);
    EXPECT_EQ(result, 0x123456789ABCDEF0ull);
    EXPECT_EQ(hooked.calls, 1);
    const TraceWord expectedArguments[8] = {wordOf(path), 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(hooked.arguments, expectedArguments, sizeof expectedArguments), 0);
    EXPECT_EQ(currentState, &state);
    EXPECT_EQ(loggedText(), "");
}

TEST_F(CallWrapperTest, flagsChooseTheLinesOfACall) {
    static char path[] = "ms0:/data.bin";
    // Built at run time because the address of path is not fixed.
    const std::string arguments = " " + hex8(wordOf(path)) + "('ms0:/data.bin'), 0x2";
    const std::string start = "00:03.517 worker - ";
    const std::string stackLine = "Stack usage sceCall: 0x";
    struct FlagCase {
        const char* label;
        uint32_t flags;
        // Beginnings rather than whole lines, because free memory and stack depth vary from run to
        // run. An entry that ends in a newline still pins its whole line.
        std::vector<std::string> lineStarts;  // each logged line begins with one, in order
    };
    // The IN and OUT markers appear only when both log flags are set. With logBefore alone the
    // line ends in "= 0x0", there being no result yet. The free memory line precedes each logged
    // line but never stands alone, and the stack line falls between IN and OUT. 0x1F joins all
    // five flags.
    const std::vector<FlagCase> cases = {
        {"logBefore", logBefore, {start + "sceCall" + arguments + " = 0x0\n"}},
        {"logAfter", logAfter, {start + "sceCall" + arguments + " = 0x9ABCDEF0\n"}},
        {"logBefore and logAfter", logBefore | logAfter,
         {start + "IN  sceCall" + arguments + "\n", start + "OUT sceCall" + arguments + " = 0x9ABCDEF0\n"}},
        {"logFreeMemory alone adds to no line", logFreeMemory, {}},
        {"logFreeMemory with both", logFreeMemory | logBefore | logAfter,
         {"TotalFreeMem=0x", start + "IN  sceCall", "TotalFreeMem=0x", start + "OUT sceCall"}},
        {"measureStack", measureStack, {stackLine}},
        {"measureStack with both", measureStack | logBefore | logAfter,
         {start + "IN  sceCall", stackLine, start + "OUT sceCall"}},
        {"autoFlush alone", autoFlush, {}},
        {"every flag", 0x1F,
         {"TotalFreeMem=0x", start + "IN  sceCall", stackLine, "TotalFreeMem=0x", start + "OUT sceCall"}},
    };
    for (const FlagCase& flagCase : cases) {
        SCOPED_TRACE(flagCase.label);
        state.bufferUsed = 0;
        call.flags = flagCase.flags;
        EXPECT_EQ(traceOnWorker(wordOf(path), 2), 0x123456789ABCDEF0ull);
        std::istringstream text(bufferText());
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) {
            // getline strips the newline; it is put back so that entries ending in one can match.
            lines.push_back(line + "\n");
        }
        // ASSERT rather than EXPECT, since the loop below indexes lineStarts by the position in
        // lines and must not run past its end.
        ASSERT_EQ(lines.size(), flagCase.lineStarts.size()) << bufferText();
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].substr(0, flagCase.lineStarts[i].size()), flagCase.lineStarts[i]);
        }
    }
}

TEST_F(CallWrapperTest, autoFlushWritesTheLineBeforeTheCallAndTheRestAtTheEnd) {
    // Keeps one log file open across the calls, so what reaches it depends on flushing and not on
    // whether it can be opened.
    state.keepLogOpen = 1;
    openLog();
    ASSERT_GE(state.logFd, 0);
    call.flags = logBefore | logAfter | autoFlush;
    call.argCount = 0;
    traceOnWorker(1, 2);
    // Only the IN line is in the file while the call runs, which proves the flush comes before the
    // call and not just at the end.
    EXPECT_EQ(hooked.logDuringCall, "00:03.517 worker - IN  sceCall\n");
    EXPECT_EQ(logText(), "00:03.517 worker - IN  sceCall\n00:03.517 worker - OUT sceCall = 0x9ABCDEF0\n");
    EXPECT_EQ(bufferText(), "");

    // Without autoFlush the lines wait in the buffer.
    std::string flushed = logText();
    // The same call again with just autoFlush removed: the file must stay as it was, and both new
    // lines must be found in the buffer.
    call.flags = logBefore | logAfter;
    traceOnWorker(1, 2);
    EXPECT_EQ(logText(), flushed);
    EXPECT_EQ(bufferText(), "00:03.517 worker - IN  sceCall\n00:03.517 worker - OUT sceCall = 0x9ABCDEF0\n");
    closeLog();
}

TEST_F(CallWrapperTest, flagsChangedDuringTheCallTakeEffectAtTheNextStep) {
    // No arguments, so the expected lines hold just the markers, name and result.
    call.argCount = 0;
    hooked.changeFlags = true;
    struct ChangeCase {
        const char* label;
        uint32_t before;
        uint32_t during;
        std::string expected;
    };
    const std::string start = "00:03.517 worker - ";
    // Each case gives the flags at entry, the flags the call leaves behind, and the text. For
    // "logAfter cleared", entry sees both flags and writes "IN", then the later reading finds no
    // logAfter and writes no OUT line. For "logAfter set", entry sees logBefore alone, so neither
    // line gets a marker although both are written.
    const std::vector<ChangeCase> cases = {
        // The first reading alone decides the markers.
        {"logAfter cleared", logBefore | logAfter, logBefore, start + "IN  sceCall\n"},
        {"logAfter set", logBefore, logBefore | logAfter, start + "sceCall = 0x0\n" + start + "sceCall = 0x9ABCDEF0\n"},
        {"logBefore cleared", logBefore | logAfter, logAfter, start + "IN  sceCall\n" + start + "OUT sceCall = 0x9ABCDEF0\n"},
        // A probe this call never filled is not scanned; a filled one need not be.
        {"measureStack set", logAfter, logAfter | measureStack, start + "sceCall = 0x9ABCDEF0\n"},
        {"measureStack cleared", measureStack | logAfter, logAfter, start + "sceCall = 0x9ABCDEF0\n"},
    };
    for (const ChangeCase& change : cases) {
        SCOPED_TRACE(change.label);
        state.bufferUsed = 0;
        // Needed in every round, because the previous call left its own "during" flags in the
        // record.
        call.flags = change.before;
        hooked.flagsDuringCall = change.during;
        traceOnWorker(1, 2);
        EXPECT_EQ(bufferText(), change.expected);
    }

    // autoFlush set during the call flushes at the end.
    state.bufferUsed = 0;
    state.keepLogOpen = 1;
    openLog();
    call.flags = logBefore;
    hooked.flagsDuringCall = logAfter | autoFlush;
    traceOnWorker(1, 2);
    // The first line was still waiting in the buffer during the call, as autoFlush was not yet
    // set; the flush at the end then writes both lines in order.
    EXPECT_EQ(hooked.logDuringCall, "");
    EXPECT_EQ(logText(), start + "sceCall = 0x0\n" + start + "sceCall = 0x9ABCDEF0\n");
    closeLog();
}

TEST_F(CallWrapperTest, linesShowTheArgumentsOfTheCallAndWhatTheyPointToWhenBuilt) {
    char path[] = "before";
    // Without captures the lambda converts to a plain function pointer. "after!" is as long as
    // "before", so the copy fits the array exactly. The pointer stays the same in both lines; only
    // the text read through it differs.
    call.target = [](TraceWord a0, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord) -> uint64_t {
        std::strcpy(reinterpret_cast<char*>(a0), "after!");
        return 0;
    };
    call.flags = logBefore | logAfter;
    traceOnWorker(wordOf(path), 2);
    std::string pointer = hex8(wordOf(path));
    EXPECT_EQ(bufferText(), "00:03.517 worker - IN  sceCall " + pointer + "('before'), 0x2\n" +
                                "00:03.517 worker - OUT sceCall " + pointer + "('after!'), 0x2 = 0x0\n");
}

// What a hooked call changes while it runs, for the OUT line to show.
std::function<void()> changeDuringCall;

// Lets a plain function pointer run a capturing function. changeDuringCall must be set before each
// call through here: an empty one throws, and one left from another test may hold that test's
// fixture.
uint64_t changingTarget(TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord) {
    changeDuringCall();
    return 0;
}

// The OUT line is built from what holds after the call: the strings' text, the call's name and
// codes, and the clock, whether or not the IN line's text can stand for it.
TEST_F(CallWrapperTest, theOutLineShowsWhatTheCallChanged) {
    // Static, so that the captureless lambdas below can name them. The longest text, "before, and
    // after", takes 18 bytes with its terminator.
    static char first[32];
    static char second[32];
    const std::string start = "00:03.517 worker - ";
    const std::string firstWord = hex8(wordOf(first));
    const std::string inLine = start + "IN  sceCall " + firstWord + "('before'), 0x2\n";
    struct ChangeCase {
        const char* label;
        uint32_t argTypes;
        TraceWord secondArgument;
        std::function<void()> change;
        std::string expected;  // both lines
    };
    // Cases differ in one change each, made after the IN line is built. With codes 0x10 the first
    // argument loses its string and the second turns from 0x2 to 2. For the clock, 400
    // microseconds stay within .517, 1500 reach .518, and 60000000 turn 00:03 into 01:03.
    const std::vector<ChangeCase> cases = {
        {"nothing changes", 0x02, 2, [] {}, inLine + start + "OUT sceCall " + firstWord + "('before'), 0x2 = 0x0\n"},
        {"the string grows", 0x02, 2, [] { std::strcpy(first, "before, and after"); },
         inLine + start + "OUT sceCall " + firstWord + "('before, and after'), 0x2 = 0x0\n"},
        {"the string shrinks", 0x02, 2, [] { std::strcpy(first, "bef"); },
         inLine + start + "OUT sceCall " + firstWord + "('bef'), 0x2 = 0x0\n"},
        {"the string empties", 0x02, 2, [] { first[0] = 0; },
         inLine + start + "OUT sceCall " + firstWord + "(''), 0x2 = 0x0\n"},
        {"the call's name changes", 0x02, 2, [this] { call.name = "sceRenamed"; },
         inLine + start + "OUT sceRenamed " + firstWord + "('before'), 0x2 = 0x0\n"},
        {"the codes change", 0x02, 2, [this] { call.argTypes = 0x10; },
         inLine + start + "OUT sceCall " + firstWord + ", 2 = 0x0\n"},
        {"the second of two strings changes", 0x22, wordOf(second), [] { std::strcpy(second, "changed"); },
         start + "IN  sceCall " + firstWord + "('before'), " + hex8(wordOf(second)) + "('other')\n" + start +
             "OUT sceCall " + firstWord + "('before'), " + hex8(wordOf(second)) + "('changed') = 0x0\n"},
        {"the clock moves on within the millisecond", 0x02, 2, [] { hostSetVirtualClock(clockStart + 400, 0); },
         inLine + start + "OUT sceCall " + firstWord + "('before'), 0x2 = 0x0\n"},
        {"the clock moves on to the next millisecond", 0x02, 2, [] { hostSetVirtualClock(clockStart + 1500, 0); },
         inLine + "00:03.518 worker - OUT sceCall " + firstWord + "('before'), 0x2 = 0x0\n"},
        {"the clock moves on by a minute", 0x02, 2, [] { hostSetVirtualClock(clockStart + 60000000, 0); },
         inLine + "01:03.517 worker - OUT sceCall " + firstWord + "('before'), 0x2 = 0x0\n"},
    };
    for (const ChangeCase& changeCase : cases) {
        SCOPED_TRACE(changeCase.label);
        // From here on, everything a case may have altered is put back: both strings, the clock,
        // the name and the codes. A new case that changes something else needs its reset here too.
        std::strcpy(first, "before");
        std::strcpy(second, "other");
        hostSetVirtualClock(clockStart, 0);
        state.bufferUsed = 0;
        call.name = "sceCall";
        call.argTypes = changeCase.argTypes;
        call.flags = logBefore | logAfter;
        call.target = changingTarget;
        changeDuringCall = changeCase.change;
        traceOnWorker(wordOf(first), changeCase.secondArgument);
        EXPECT_EQ(bufferText(), changeCase.expected);
    }
}

// The OUT line's string is compared with the IN line's where it lies when the check places its
// memory: a change of any one character (in the first word, the middle or the last byte) or of
// where the string ends shows on the OUT line, for strings shorter than a word, of whole words
// and in between, in every place the check answers for and on the heap, which it asks about.
TEST_F(CallWrapperTest, theOutLineShowsEveryChangeOfTheInLinesString) {
    static char inStaticData[40];
    char* inUserMemory = static_cast<char*>(consoleMemory(40));
    ASSERT_NE(inUserMemory, nullptr);
    std::vector<char> onHeap(40);
    const std::vector<std::string> texts = {"", "before", "ms0:/abc", "ms0:/data/abc.bi", "ms0:/data/level01.bin"};
    const std::string start = "00:03.517 worker - ";
    call.flags = logBefore | logAfter;
    call.target = changingTarget;
    runOnPspThread("worker", [&] {
        char onStack[40];
        const std::vector<std::pair<const char*, char*>> places = {
            {"static data", inStaticData}, {"stack", onStack}, {"user memory", inUserMemory}, {"heap", onHeap.data()}};
        for (const auto& [placeName, placeOfText] : places) {
            SCOPED_TRACE(placeName);
            char* place = placeOfText;
            for (const std::string& text : texts) {
                std::vector<std::string> afters = {text, text + "x"};
                if (!text.empty()) {
                    afters.push_back(text.substr(0, text.size() - 1));
                    for (size_t at : {size_t{0}, text.size() / 2, text.size() - 1}) {
                        std::string changed = text;
                        changed[at] = static_cast<char>(changed[at] ^ 1);
                        afters.push_back(changed);
                    }
                }
                for (const std::string& after : afters) {
                    SCOPED_TRACE("'" + text + "' to '" + after + "'");
                    std::strcpy(place, text.c_str());
                    state.bufferUsed = 0;
                    changeDuringCall = [&] { std::strcpy(place, after.c_str()); };
                    traceSyscall(wordOf(place), 2, 3, 4, 5, 6, 7, 8, &call, 0, 0, 0);
                    const std::string pointer = hex8(wordOf(place));
                    EXPECT_EQ(bufferText(), start + "IN  sceCall " + pointer + "('" + text + "'), 0x2\n" + start +
                                                "OUT sceCall " + pointer + "('" + after + "'), 0x2 = 0x0\n");
                }
            }
        }
    });
}

// A call on a path whose path comes to name the log file during the call logs no OUT line, and
// one whose path stops naming it logs its OUT line alone; the same when the line shows another
// string than the path.
TEST_F(CallWrapperTest, aPathThatComesToNameTheLogFileDuringTheCallDecidesTheOutLine) {
    static char path[64];
    static char other[] = "other";
    const std::string start = "00:03.517 worker - ";
    const std::string pathWord = hex8(wordOf(path));
    char pathNumber[24];
    std::snprintf(pathNumber, sizeof pathNumber, "0x%llX", static_cast<unsigned long long>(wordOf(path)));
    struct PathCase {
        const char* label;
        uint32_t argTypes;
        TraceWord secondArgument;
        const char* before;
        const char* after;
        std::string expected;
    };
    const std::vector<PathCase> cases = {
        {"another path", 0x02, 2, "ms0:/log.txu", "ms0:/log.txu",
         start + "IN  sceIoOpen " + pathWord + "('ms0:/log.txu'), 0x2\n" + start + "OUT sceIoOpen " + pathWord +
             "('ms0:/log.txu'), 0x2 = 0x0\n"},
        {"comes to name the log", 0x02, 2, "ms0:/log.txu", TRACE_LOG_FILE_NAME,
         start + "IN  sceIoOpen " + pathWord + "('ms0:/log.txu'), 0x2\n"},
        {"stops naming the log", 0x02, 2, TRACE_LOG_FILE_NAME, "ms0:/log.txu",
         start + "OUT sceIoOpen " + pathWord + "('ms0:/log.txu'), 0x2 = 0x0\n"},
        {"names the log throughout", 0x02, 2, TRACE_LOG_FILE_NAME, TRACE_LOG_FILE_NAME, ""},
        {"shown as a number beside a string, comes to name the log", 0x20, wordOf(other), "ms0:/log.txu",
         TRACE_LOG_FILE_NAME,
         start + "IN  sceIoOpen " + pathNumber + ", " + hex8(wordOf(other)) + "('other')\n"},
    };
    for (const PathCase& pathCase : cases) {
        SCOPED_TRACE(pathCase.label);
        std::strcpy(path, pathCase.before);
        state.bufferUsed = 0;
        call.nid = 0x109F50BC;
        call.name = "sceIoOpen";
        call.argTypes = pathCase.argTypes;
        call.flags = logBefore | logAfter;
        call.target = changingTarget;
        const char* after = pathCase.after;
        changeDuringCall = [after] { std::strcpy(path, after); };
        traceOnWorker(wordOf(path), pathCase.secondArgument);
        EXPECT_EQ(bufferText(), pathCase.expected);
    }
}

// One thread's calls one after another, of different calls and phases: each line shows its own
// call's name and marker, whatever the line before it showed.
TEST_F(CallWrapperTest, aThreadsCallsInTurnShowTheirOwnNamesAndMarkers) {
    // A copy, so it shares call's target; only the name and the argument count are then changed.
    TracedCall other = call;
    other.name = "sceOther";
    other.argCount = 0;
    call.argCount = 0;
    struct Step {
        TracedCall* record;
        uint32_t flags;
    };
    // The order mixes repeats of the same call, switches to the other one and changes between
    // marked and unmarked lines, so a line start carried over wrongly from the previous line would
    // show.
    const std::vector<Step> steps = {
        {&call, logBefore | logAfter}, {&call, logBefore | logAfter}, {&other, logBefore | logAfter},
        {&call, logBefore},            {&call, logAfter},             {&call, logBefore | logAfter},
        {&other, logAfter},
    };
    // All steps share one thread body, unlike traceOnWorker, which goes through runOnPspThread for
    // each call.
    runOnPspThread("worker", [&] {
        for (const Step& step : steps) {
            step.record->flags = step.flags;
            traceSyscall(1, 2, 3, 4, 5, 6, 7, 8, step.record, 0, 0, 0);
        }
    });
    const std::string start = "00:03.517 worker - ";
    EXPECT_EQ(bufferText(), start + "IN  sceCall\n" + start + "OUT sceCall = 0x9ABCDEF0\n" +  //
                                start + "IN  sceCall\n" + start + "OUT sceCall = 0x9ABCDEF0\n" +  //
                                start + "IN  sceOther\n" + start + "OUT sceOther = 0x9ABCDEF0\n" +  //
                                start + "sceCall = 0x0\n" +  //
                                start + "sceCall = 0x9ABCDEF0\n" +  //
                                start + "IN  sceCall\n" + start + "OUT sceCall = 0x9ABCDEF0\n" +  //
                                start + "sceOther = 0x9ABCDEF0\n");
}

// The head a thread keeps holds its line's time stamp: a later call of the same function shows
// its own time, whether the clock stayed within the millisecond or moved on by a millisecond, a
// second or a minute, and back.
TEST_F(CallWrapperTest, aThreadsNextCallOfTheSameFunctionShowsItsOwnTimeStamp) {
    call.argCount = 0;
    call.flags = logBefore | logAfter;
    const std::vector<std::pair<uint64_t, std::string>> steps = {
        {uint64_t{clockStart}, "00:03.517"}, {clockStart + 999, "00:03.517"},      {clockStart + 1000, "00:03.518"},
        {clockStart + 1000000, "00:04.517"}, {clockStart + 60000000, "01:03.517"}, {clockStart + 400, "00:03.517"},
    };
    std::string expected;
    runOnPspThread("worker", [&] {
        for (const auto& [time, text] : steps) {
            hostSetVirtualClock(time, 0);
            traceSyscall(1, 2, 3, 4, 5, 6, 7, 8, &call, 0, 0, 0);
            expected += text + " worker - IN  sceCall\n" + text + " worker - OUT sceCall = 0x9ABCDEF0\n";
        }
    });
    EXPECT_EQ(bufferText(), expected);
}

TEST_F(CallWrapperTest, stackUsageIsTheDepthTheCallReached) {
    // The call itself may push its return address (x86-64), or nothing (MIPS keeps it in a
    // register).
    uint32_t shallow = measuredUsage(shallowTarget);
#if defined(__mips__)
    EXPECT_EQ(shallow, 0u);
#else
    EXPECT_LE(shallow, 64u);
#endif
    // The probe starts a few bytes below traceSyscall's frame, where the hooked function's
    // frame begins; the hooked function's frame adds its own bytes to the area it touches.
    uint32_t oneKilobyte = measuredUsage(deepTarget<1024>);
    uint32_t twoKilobytes = measuredUsage(deepTarget<2048>);
    // The lower bound gives up probeTopGap, because the bytes touched within that gap lie above
    // the probe and go uncounted. The upper bound allows 512 bytes for the rest of the frame.
    EXPECT_GE(oneKilobyte, 1024u - probeTopGap);
    EXPECT_LE(oneKilobyte, 1024u + 512u);
    EXPECT_GE(twoKilobytes, 2048u - probeTopGap);
    EXPECT_LE(twoKilobytes, 2048u + 512u);
    // Deeper than the probe: all of it.
    EXPECT_EQ(measuredUsage(deepTarget<8192>), 0x1000u);
    // The scan clears the words it passed, so a later shallow call is not misled.
    EXPECT_EQ(measuredUsage(shallowTarget), shallow);
}

TEST_F(CallWrapperTest, resultIsHandedBackWhole) {
    // Joins the first, second and eighth arguments: 0x80000000 ^ 8 = 0x80000008 above 0xFFFFFFFF.
    // Both halves have their top bit set, so sign extension or truncation on the way back would
    // alter the value.
    call.target = [](TraceWord a0, TraceWord a1, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord, TraceWord t3) -> uint64_t {
        return (static_cast<uint64_t>(a1 ^ t3) << 32) | a0;
    };
    call.flags = logAfter;
    call.argCount = 0;
    EXPECT_EQ(traceOnWorker(0xFFFFFFFF, 0x80000000), 0x80000008FFFFFFFFull);
    EXPECT_EQ(bufferText(), "00:03.517 worker - sceCall = 0xFFFFFFFF\n");
}

TEST_F(CallWrapperTest, moduleStartDoesNothing) {
    currentState = nullptr;
    EXPECT_EQ(module_start(0, nullptr), 0);
    EXPECT_EQ(currentState, nullptr);
}

TEST_F(CallWrapperTest, moduleStopBeforeAnyCallDoesNothing) {
    // No call has set currentState, so module_stop has no state to work on: it creates no log file
    // and leaves the buffer unallocated.
    currentState = nullptr;
    EXPECT_EQ(module_stop(0, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(cardDirectory + "/log.txt"));
    EXPECT_EQ(state.buffer, nullptr);
}

TEST_F(CallWrapperTest, moduleStopWritesBufferedTextAheadOfItsLine) {
    // Every write fails while the kept-open log is closed, so the lines gather in the buffer.
    state.keepLogOpen = 1;
    // With bufferFirst off, module_stop sends its line to the file. The buffered call lines have
    // to go out ahead of it, or the log would be out of order.
    state.bufferFirst = 0;
    call.flags = logBefore | logAfter;
    call.argCount = 0;
    traceOnWorker(1, 2);
    std::string callLines = "00:03.517 worker - IN  sceCall\n00:03.517 worker - OUT sceCall = 0x9ABCDEF0\n";
    EXPECT_EQ(bufferText(), callLines);
    EXPECT_EQ(module_stop(0, nullptr), 0);
    EXPECT_EQ(logText(), callLines + "OmbrelTrace - module_stop\n");
    // module_stop leaves no descriptor open and nothing in the buffer.
    EXPECT_EQ(state.logFd, -1);
    EXPECT_EQ(state.bufferUsed, 0);
}

TEST_F(CallWrapperTest, moduleStopLineJoinsTheBufferWhenTextGoesThereFirst) {
    // Here bufferFirst keeps the fixture's value, unlike the test above: the stop line is appended
    // behind the call's line, and the file receives nothing.
    call.flags = logAfter;
    call.argCount = 0;
    traceOnWorker(1, 2);
    EXPECT_EQ(module_stop(0, nullptr), 0);
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(bufferText(), "00:03.517 worker - sceCall = 0x9ABCDEF0\nOmbrelTrace - module_stop\n");
    EXPECT_EQ(state.logFd, -1);
}

}  // namespace
