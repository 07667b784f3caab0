// The adaptors between platform calls and traceSyscall: arguments packed into the eight
// argument words as the console's registers hold them, and results converted both ways.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "host/trace_adaptors.h"
#include "platform/host/host_control.h"
#include "platform/pspcalls.h"
#include "tests/support/temporary_card.h"

namespace {

// What the fake traceSyscall saw last, and what it answers.
struct TraceSyscallSeen {
    ArgumentWords words{};
    const TracedCall* record = nullptr;
    // Starts at ones so that the zeros the tests expect can only come from the adaptor's own call.
    TraceWord reserved[3] = {1, 1, 1};
    int calls = 0;
};
// The fakes are plain functions with no object to keep state in, so what they see and answer lives
// in these globals. SetUp resets them before each adaptor test.
TraceSyscallSeen seen;
uint64_t fakeResult = 0;
bool passThrough = false;  // call the record's target and answer its result

// Takes the place of traceSyscall through traceEntry. It notes the words and the record, then
// either answers fakeResult, to test how an adaptor converts a result, or calls the record's
// target, to test packing and unpacking in one round trip.
uint64_t fakeTraceSyscall(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1,
                          TraceWord t2, TraceWord t3, const TracedCall* record, TraceWord reserved1,
                          TraceWord reserved2, TraceWord reserved3) {
    seen.words = {a0, a1, a2, a3, t0, t1, t2, t3};
    seen.record = record;
    seen.reserved[0] = reserved1;
    seen.reserved[1] = reserved2;
    seen.reserved[2] = reserved3;
    ++seen.calls;
    return passThrough ? record->target(a0, a1, a2, a3, t0, t1, t2, t3) : fakeResult;
}

// Fake platform calls recording their arguments.
struct SeekArguments {
    SceUID fd = 0;
    SceOff offset = 0;
    int whence = 0;
};
SeekArguments seekSeen;
SceOff fakeSeekResult = 0;

// Has sceIoLseek's shape, a 64-bit offset between two 32-bit arguments, but keeps the unpacked
// values where a test can compare them.
SceOff fakeSeek(SceUID fd, SceOff offset, int whence) {
    seekSeen = {fd, offset, whence};
    return fakeSeekResult;
}

// Integers as their 32-bit patterns, pointers as their addresses.
std::vector<TraceWord> eightSeen;
// Eight one-word arguments of mixed types, enough to fill all the argument words. The short is
// sign-extended to int before it becomes a 32-bit pattern, so -7 is recorded as 0xFFFFFFF9.
int eightWords(int a, const char* b, unsigned c, int d, void* e, int f, short g, unsigned h) {
    eightSeen = {static_cast<uint32_t>(a), reinterpret_cast<TraceWord>(b), c,
                 static_cast<uint32_t>(d), reinterpret_cast<TraceWord>(e),
                 static_cast<uint32_t>(f), static_cast<uint32_t>(g), h};
    return -7;
}

std::vector<int64_t> mixedSeen;
// Two 64-bit arguments, each after a single 32-bit one, so both pairs need a skipped word and all
// eight words are used up.
int64_t mixed(int a, int64_t b, int c, int64_t d) {
    mixedSeen = {a, b, c, d};
    return b + d;
}

int negativeInt() { return -2; }
// Bit 31 is set but the type is unsigned, so widening to 64 bits must fill the high half with
// zeros, unlike negativeInt.
SceSize highUnsigned() { return 0x80000004u; }
void* highPointer() { return reinterpret_cast<void*>(0xC0001000u); }
// Above 4 GiB on a 64-bit host (where host pointers lie); 0x1000 on a 32-bit target.
const uintptr_t wholeAddress = static_cast<uintptr_t>(uint64_t{0x7FFD12340000} | 0x1000u);
void* wholePointer() { return reinterpret_cast<void*>(wholeAddress); }
// High bits that a non-pointer argument word may carry on a 64-bit host; none on 32-bit.
const TraceWord highBits = static_cast<TraceWord>(uint64_t{0xABCD00000000});
int voidCalls = 0;
void noResult(int) { ++voidCalls; }

class TraceAdaptorsTest : public ::testing::Test {
protected:
    // The entry is set before traceRunning, so the trace never counts as running without a
    // function to call.
    void SetUp() override {
        hostReset();
        seen = TraceSyscallSeen{};
        fakeResult = 0;
        passThrough = false;
        seekSeen = SeekArguments{};
        fakeSeekResult = 0;
        eightSeen.clear();
        mixedSeen.clear();
        voidCalls = 0;
        traceEntry = fakeTraceSyscall;
        traceRunning = true;
    }
    // The reverse of SetUp: the trace stops before its entry becomes null.
    void TearDown() override {
        traceRunning = false;
        traceEntry = nullptr;
    }
};

// A 64-bit argument starts at an even word. The fd takes a0, a1 is skipped, the offset's low half
// 0x55667788 goes to a2 and its high half 0x11223344 to a3, and whence follows in t0.
TEST_F(TraceAdaptorsTest, lseekOffsetTakesTheEvenOddPair) {
    fakeResult = 0x0000000123456789ull;
    SceOff result = CallAdaptor<&sceIoLseek>::adaptor(7, 0x1122334455667788ll, PSP_SEEK_END);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.words, (ArgumentWords{7, 0, 0x55667788u, 0x11223344u, PSP_SEEK_END, 0, 0, 0}));
    EXPECT_EQ(seen.record, &CallAdaptor<&sceIoLseek>::record);
    EXPECT_EQ(seen.reserved[0], 0u);
    EXPECT_EQ(seen.reserved[1], 0u);
    EXPECT_EQ(seen.reserved[2], 0u);
    EXPECT_EQ(result, 0x0000000123456789ll);

    // A 64-bit result must use both halves: cut to its low 32 bits and zero-extended, this would
    // be 4294967294 instead of -2.
    fakeResult = 0xFFFFFFFFFFFFFFFEull;
    EXPECT_EQ(CallAdaptor<&sceIoLseek>::adaptor(7, 0, PSP_SEEK_SET), -2);
}

TEST_F(TraceAdaptorsTest, targetUnpacksTheSameWords) {
    // The fake entry calls through record->target when passThrough is on, so the record of a fake
    // call needs its target filled in first.
    CallAdaptor<&fakeSeek>::record.target = &CallAdaptor<&fakeSeek>::target;
    passThrough = true;
    fakeSeekResult = -0x100000001ll;
    SceOff result = CallAdaptor<&fakeSeek>::adaptor(-3, -0x200000000ll, 1);
    // The offset -0x200000000 is 0xFFFFFFFE00000000 as a bit pattern, so its low word is 0 and its
    // high word 0xFFFFFFFE. The fd -3 becomes 0xFFFFFFFD with no sign bits above the low 32.
    EXPECT_EQ(seen.words, (ArgumentWords{0xFFFFFFFDu, 0, 0, 0xFFFFFFFEu, 1, 0, 0, 0}));
    EXPECT_EQ(seekSeen.fd, -3);
    EXPECT_EQ(seekSeen.offset, -0x200000000ll);
    EXPECT_EQ(seekSeen.whence, 1);
    EXPECT_EQ(result, -0x100000001ll);
    // 0xDEAD sits in the skipped word a1 and must not leak into any argument: fd is still 9 and
    // the offset 5.
    EXPECT_EQ(CallAdaptor<&fakeSeek>::target(9, 0xDEAD, 5, 0, 0, 0, 0, 0), static_cast<uint64_t>(-0x100000001ll));
    EXPECT_EQ(seekSeen.fd, 9);
    EXPECT_EQ(seekSeen.offset, 5);
    // A non-pointer argument is the low 32 bits of its word (or of each word of its pair).
    CallAdaptor<&fakeSeek>::target(highBits | 9, 0, highBits | 5, highBits | 1, highBits | 2, 0, 0, 0);
    EXPECT_EQ(seekSeen.fd, 9);
    // The pair's low word gives 5 and its high word 1, hence 0x100000005. The stray bits above the
    // low 32 of each word are dropped before the halves are joined.
    EXPECT_EQ(seekSeen.offset, 0x100000005ll);
    EXPECT_EQ(seekSeen.whence, 2);
}

TEST_F(TraceAdaptorsTest, eightArgumentsFillEveryWord) {
    CallAdaptor<&eightWords>::record.target = &CallAdaptor<&eightWords>::target;
    passThrough = true;
    const char* text = "abc";
    int local = 0;
    int result = CallAdaptor<&eightWords>::adaptor(-1, text, 0xFFFFFFF0u, 4, &local, 6, -7, 8);
    // Negative integers are zero-extended; pointers fill their words whole.
    ArgumentWords expected{0xFFFFFFFFu, reinterpret_cast<TraceWord>(text), 0xFFFFFFF0u, 4,
                           reinterpret_cast<TraceWord>(&local), 6, 0xFFFFFFF9u, 8};
    EXPECT_EQ(seen.words, expected);
    EXPECT_EQ(eightSeen, std::vector<TraceWord>(expected.begin(), expected.end()));
    // The -7 passes through the target's 64-bit result and back through the adaptor, so its sign
    // must survive both conversions.
    EXPECT_EQ(result, -7);
}

TEST_F(TraceAdaptorsTest, secondPairSkipsAWordToStayEven) {
    CallAdaptor<&mixed>::record.target = &CallAdaptor<&mixed>::target;
    passThrough = true;
    int64_t result = CallAdaptor<&mixed>::adaptor(1, 0x0000000200000003ll, 4, -1);
    // The 1 takes a0 and a1 is skipped. The second argument fills a2 and a3 as 3 and 2, the 4
    // takes t0, t1 is skipped, and -1 fills t2 and t3 with ones.
    EXPECT_EQ(seen.words, (ArgumentWords{1, 0, 3, 2, 4, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(mixedSeen, (std::vector<int64_t>{1, 0x0000000200000003ll, 4, -1}));
    // 0x200000003 plus -1, a sum that is right only if both pairs were put together again in full.
    EXPECT_EQ(result, 0x0000000200000002ll);
}

// With traceRunning false the adaptor must go past traceEntry, so the fake entry counts no call
// while fakeSeek still gets its arguments unchanged.
TEST_F(TraceAdaptorsTest, stoppedTraceCallsTheTargetDirectly) {
    traceRunning = false;
    fakeSeekResult = 44;
    EXPECT_EQ(CallAdaptor<&fakeSeek>::adaptor(5, 0x700000000ll, 2), 44);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(seekSeen.fd, 5);
    EXPECT_EQ(seekSeen.offset, 0x700000000ll);
    EXPECT_EQ(seekSeen.whence, 2);
    // Whatever the adaptor counts while a call is under way must be taken back by the time it
    // returns, on this direct path too.
    EXPECT_EQ(hookedCallsUnderWay.load(), 0);
}

TEST_F(TraceAdaptorsTest, thirtyTwoBitResultsExtendByTheirSign) {
    // Signed results repeat their sign bit in the high half, unsigned ones and pointers get zeros
    // there, and a void call answers 0.
    EXPECT_EQ(CallAdaptor<&negativeInt>::target(0, 0, 0, 0, 0, 0, 0, 0), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(CallAdaptor<&highUnsigned>::target(0, 0, 0, 0, 0, 0, 0, 0), 0x0000000080000004ull);
    EXPECT_EQ(CallAdaptor<&highPointer>::target(0, 0, 0, 0, 0, 0, 0, 0), 0x00000000C0001000ull);
    EXPECT_EQ(CallAdaptor<&wholePointer>::target(0, 0, 0, 0, 0, 0, 0, 0), uint64_t{wholeAddress});
    EXPECT_EQ(CallAdaptor<&noResult>::target(5, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(voidCalls, 1);
}

TEST_F(TraceAdaptorsTest, adaptorsTakeTheLowHalfOfThirtyTwoBitResultsAndPointersWhole) {
    // The high half is a pattern no 32-bit result could produce, so it shows up if an adaptor
    // fails to drop it.
    fakeResult = 0x12345678FFFFFFFEull;
    EXPECT_EQ(CallAdaptor<&negativeInt>::adaptor(), -2);
    EXPECT_EQ(CallAdaptor<&highUnsigned>::adaptor(), 0xFFFFFFFEu);
    // The cast to uintptr_t keeps the expectation right on both targets: the whole value on a
    // 64-bit host, the low half on a 32-bit one.
    EXPECT_EQ(CallAdaptor<&highPointer>::adaptor(), reinterpret_cast<void*>(static_cast<uintptr_t>(fakeResult)));
    fakeResult = wholeAddress;
    EXPECT_EQ(CallAdaptor<&wholePointer>::adaptor(), wholePointer());
    CallAdaptor<&noResult>::adaptor(3);
    EXPECT_EQ(seen.words[0], 3u);
    // One for each adaptor called above, the void one included: a call without a result still goes
    // through the entry.
    EXPECT_EQ(seen.calls, 5);
}

TEST_F(TraceAdaptorsTest, everyHostCallHasItsOwnAdaptor) {
    const std::vector<HostCall>& calls = hostCalls();
    const std::vector<TraceAdaptor>& adaptors = traceAdaptors();
    ASSERT_EQ(adaptors.size(), calls.size());
    for (size_t index = 0; index < calls.size(); ++index) {
        const TraceAdaptor* adaptor = findTraceAdaptor(calls[index].name);
        ASSERT_NE(adaptor, nullptr) << calls[index].name;
        EXPECT_STREQ(adaptor->name, calls[index].name);
        // Each adaptor is compared with those earlier in the table. Calls of the same signature
        // must not share a record, as the record is what tells traceSyscall which call it has.
        for (size_t other = 0; other < index; ++other) {
            EXPECT_NE(adaptors[other].record, adaptor->record) << calls[index].name;
            EXPECT_NE(adaptors[other].adaptor, adaptor->adaptor) << calls[index].name;
        }
    }
    EXPECT_EQ(findTraceAdaptor("sceIoFoo"), nullptr);
}

TEST_F(TraceAdaptorsTest, tableTargetsReachTheHostLayer) {
    TemporaryCard card;
    ASSERT_TRUE(card.make("trace_adaptors"));
    SceUID fd = sceIoOpen("ms0:/ten.bin", PSP_O_WRONLY | PSP_O_CREAT, 0777);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sceIoWrite(fd, "0123456789", 10), 10);

    const TraceAdaptor* seek = findTraceAdaptor("sceIoLseek");
    ASSERT_NE(seek, nullptr);
    // The pair 0xFFFFFFFD, 0xFFFFFFFF is the offset -3, and three bytes back from the end of the
    // ten written is position 7.
    EXPECT_EQ(seek->target(static_cast<uint32_t>(fd), 0, 0xFFFFFFFDu, 0xFFFFFFFFu, PSP_SEEK_END, 0, 0, 0), 7u);
    const TraceAdaptor* close = findTraceAdaptor("sceIoClose");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->target(static_cast<uint32_t>(fd), 0, 0, 0, 0, 0, 0, 0), 0u);
    // The descriptor was closed just above, so this second close fails. Its negative 32-bit error
    // must fill the high half with ones.
    EXPECT_EQ(close->target(static_cast<uint32_t>(fd), 0, 0, 0, 0, 0, 0, 0) >> 32, 0xFFFFFFFFu)
        << "a negative error extends into the high word";

    const TraceAdaptor* remove = findTraceAdaptor("sceIoRemove");
    ASSERT_NE(remove, nullptr);
    const char* path = "ms0:/ten.bin";
    EXPECT_EQ(remove->target(reinterpret_cast<TraceWord>(path), 0, 0, 0, 0, 0, 0, 0), 0u);
    hostReset();
    // rmdir takes only an empty folder, so success shows that the remove target deleted the real
    // file.
    EXPECT_EQ(rmdir(card.folder().c_str()), 0) << "the card holds nothing more";
}


// The summary's timing: targets count on each thread, and the totals sum every thread's calls.
int timedCall(int result, unsigned sleepMicroseconds) {
    usleep(sleepMicroseconds);
    return result;
}
unsigned timedUnsigned(unsigned result) {
    return result;
}

TEST(CallTiming, targetsCountCallsErrorsAndTimeOnEveryThread) {
    using Timed = CallAdaptor<&timedCall>;
    using Unsigned = CallAdaptor<&timedUnsigned>;
    // The index is the call's place in the list given to startCallTiming, and later in the totals.
    // The two must agree: timedCall is second, so it has 1.
    Timed::timingIndex = 1;
    Unsigned::timingIndex = 0;
    // The result kind decides whether a high bit means an error, which is why it goes in beside
    // the name.
    startCallTiming({{"timedUnsigned", Unsigned::resultKind}, {"timedCall", Timed::resultKind}});
    constexpr int threads = 4;
    constexpr int callsPerThread = 50;
    std::vector<std::thread> running;
    for (int thread = 0; thread < threads; ++thread) {
        running.emplace_back([] {
            for (int call = 0; call < callsPerThread; ++call) {
                // Every fifth call fails with an error word; the unsigned call's high bit is no error.
                const uint32_t result = call % 5 == 0 ? SCE_ERROR_ERRNO_ENOENT : 3;
                // Only a thread's first call sleeps, which gives each thread a known least time
                // without slowing the other 49 calls.
                Timed::target(result, call == 0 ? 2000 : 0, 0, 0, 0, 0, 0, 0);
                Unsigned::target(0x80000000u, 0, 0, 0, 0, 0, 0, 0);
            }
        });
    }
    // Every thread has ended before the totals are collected, so their counts must outlive the
    // threads that made them.
    for (std::thread& thread : running) {
        thread.join();
    }
    stopCallTiming();
    // Not counted: the timing is off.
    Timed::target(SCE_ERROR_ERRNO_ENOENT, 0, 0, 0, 0, 0, 0, 0);
    const std::vector<CallTotals> totals = collectCallTotals();
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[1].calls, uint64_t{threads * callsPerThread});
    // Calls 0, 5, 10 up to 45 fail, ten in each thread, so four threads give 40 errors in 200
    // calls.
    EXPECT_EQ(totals[1].errors, uint64_t{threads * callsPerThread / 5});
    EXPECT_GE(totals[1].maximumNanoseconds, 2000000u);  // the first call of a thread sleeps 2 ms
    // Time is summed over threads even where they slept side by side: four sleeps of 2 ms make at
    // least 8 ms.
    EXPECT_GE(totals[1].totalNanoseconds, uint64_t{threads} * 2000000u);
    EXPECT_LE(totals[1].maximumNanoseconds, totals[1].totalNanoseconds);
    EXPECT_EQ(totals[0].calls, uint64_t{threads * callsPerThread});
    EXPECT_EQ(totals[0].errors, 0u);
    // A new timing starts from nothing.
    startCallTiming({{"timedCall", Timed::resultKind}});
    stopCallTiming();
    EXPECT_EQ(collectCallTotals()[0].calls, 0u);
}

}  // namespace
