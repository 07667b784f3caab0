// Adaptors between a module's platform calls and the trace plug-in's traceSyscall.
//
// The plug-in sees a hooked call as the console passes it: eight argument words, the
// contents of the argument registers a0-a3 and t0-t3, a word being the size of a pointer.
// The words have the same count and order on every target: each 32-bit integer takes one
// word in order, zero-extended; a 64-bit integer takes the next even-odd pair of words, its
// low 32 bits first, skipping one word when needed, so sceIoLseek(fd, offset, whence) gives
// fd, (unused), offset low, offset high, whence; only a pointer fills its word whole.
// Unused words are 0.
//
// For a platform call F, CallAdaptor<&F> has
// - adaptor: F's own signature; packs the arguments into the eight words and calls the
//   plug-in's traceSyscall with them and with its record, then converts the 64-bit result
//   back (the low 32 bits for a 32-bit result, all 64 for a pointer or a 64-bit one,
//   nothing for void);
// - target: unpacks the eight words the same way and calls F, giving its result in 64 bits.
//   A 32-bit result goes into the low half; the high half is its sign extension when the
//   result type is signed and 0 when it is unsigned, so that the 64-bit value equals the
//   call's own; a pointer result is its address;
// - record: its TracedCall, one per call, since a call is hooked at most once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/call_timing.h"
#include "platform/pspmodule.h"
#include "trace/trace_records.h"

using TraceEntry = decltype(&traceSyscall);
using ArgumentWords = std::array<TraceWord, 8>;

// The plug-in's traceSyscall that every adaptor calls while traceRunning is set.
inline TraceEntry traceEntry = nullptr;

// Whether adaptors enter the plug-in; once cleared, an adaptor that a module thread reached
// through a slot read before it was restored calls its target directly.
inline std::atomic<bool> traceRunning{false};

// Hooked calls under way in all threads and in this thread, so that stopping the trace can
// wait for calls already inside the plug-in before its last line.
inline std::atomic<int> hookedCallsUnderWay{0};
inline thread_local int hookedCallsOnThisThread = 0;

namespace traceWords {

// A 64-bit integer: it takes an even-odd pair of words on every target.
template <typename T>
constexpr bool isDoubleWord = std::is_integral_v<T> && sizeof(T) == 8;

// Integers of up to 32 bits and pointers take a word, 64-bit integers a pair.
template <typename T>
constexpr bool isWordType() {
    if constexpr (std::is_integral_v<T>) {
        return sizeof(T) <= 4 || sizeof(T) == 8;
    } else {
        return std::is_pointer_v<T>;
    }
}

// The first word of each parameter, in order.
template <typename... Params>
constexpr std::array<size_t, sizeof...(Params)> wordPositions() {
    std::array<size_t, sizeof...(Params)> positions{};
    [[maybe_unused]] size_t next = 0;
    [[maybe_unused]] size_t index = 0;
    ((next += isDoubleWord<Params> ? next % 2 : 0, positions[index++] = next, next += isDoubleWord<Params> ? 2 : 1),
     ...);
    return positions;
}

// Number of argument words the parameters take, skipped words included.
template <typename... Params>
constexpr size_t wordsUsed() {
    size_t next = 0;
    ((next += isDoubleWord<Params> ? next % 2 + 2 : 1), ...);
    return next;
}

// Puts one argument into its word, or its pair of words, low word first.
template <typename T>
void storeArgument(ArgumentWords& words, size_t position, T value) {
    if constexpr (std::is_pointer_v<T>) {
        words[position] = reinterpret_cast<TraceWord>(value);
    } else if constexpr (isDoubleWord<T>) {
        uint64_t bits = static_cast<uint64_t>(value);
        words[position] = static_cast<uint32_t>(bits);
        words[position + 1] = static_cast<uint32_t>(bits >> 32);
    } else {
        words[position] = static_cast<uint32_t>(value);
    }
}

// Takes one argument back from its word or pair.
template <typename T>
T loadArgument(const ArgumentWords& words, size_t position) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(words[position]);
    } else if constexpr (isDoubleWord<T>) {
        return static_cast<T>(uint64_t{lowWord(words[position])} | uint64_t{lowWord(words[position + 1])} << 32);
    } else {
        return static_cast<T>(lowWord(words[position]));
    }
}

// A result as the 64-bit value traceSyscall hands back: signed types sign-extended.
template <typename T>
uint64_t resultToWords(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else {
        return static_cast<uint64_t>(value);
    }
}

// The caller's result from the 64-bit value: a pointer whole, the low 32 bits of a 32-bit
// integer, or both halves of a 64-bit one.
// What the reports make of a result of this type.
template <typename T>
constexpr CallResultKind resultKindOf() {
    if constexpr (std::is_void_v<T>) {
        return CallResultKind::none;
    } else if constexpr (std::is_pointer_v<T>) {
        return CallResultKind::address;
    } else if constexpr (isDoubleWord<T>) {
        return CallResultKind::doubleWord;
    } else if constexpr (std::is_signed_v<T>) {
        return CallResultKind::signedWord;
    } else {
        return CallResultKind::unsignedWord;
    }
}

template <typename T>
T resultFromWords(uint64_t words) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(words));
    } else if constexpr (isDoubleWord<T>) {
        return static_cast<T>(words);
    } else {
        return static_cast<T>(static_cast<uint32_t>(words));
    }
}

}  // namespace traceWords

template <auto Function>
struct CallAdaptor;

template <typename Result, typename... Params, Result (*Function)(Params...)>
struct CallAdaptor<Function> {
    static_assert((traceWords::isWordType<Params>() && ...), "every argument fits one word or an even-odd pair");
    static_assert(std::is_void_v<Result> || traceWords::isWordType<Result>(), "the result fits 64 bits");
    static_assert(traceWords::wordsUsed<Params...>() <= 8, "a hooked call passes at most eight argument words");

    static inline TracedCall record{};
    // The call's place among the hooked calls, set by the installer when it times them.
    static inline uint32_t timingIndex = 0;
    static constexpr CallResultKind resultKind = traceWords::resultKindOf<Result>();

    static Result adaptor(Params... arguments) {
        ArgumentWords words{};
        storeAll(words, std::index_sequence_for<Params...>{}, arguments...);
        uint64_t result = 0;
        ++hookedCallsUnderWay;
        if (traceRunning.load()) {
            ++hookedCallsOnThisThread;
            result = traceEntry(words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7],
                                &record, 0, 0, 0);
            --hookedCallsOnThisThread;
            --hookedCallsUnderWay;
        } else {
            --hookedCallsUnderWay;
            result = callWith(words, std::index_sequence_for<Params...>{});
        }
        if constexpr (!std::is_void_v<Result>) {
            return traceWords::resultFromWords<Result>(result);
        }
    }

    // Times the original function when asked to: the clock is read right around it, so the
    // plug-in's logging before and after is not counted.
    static uint64_t target(TraceWord a0, TraceWord a1, TraceWord a2, TraceWord a3, TraceWord t0, TraceWord t1,
                           TraceWord t2, TraceWord t3) {
        const ArgumentWords words{a0, a1, a2, a3, t0, t1, t2, t3};
        if (!callTimingOn.load(std::memory_order_relaxed)) {
            return callWith(words, std::index_sequence_for<Params...>{});
        }
        const uint64_t start = cycleClockTicks();
        const uint64_t result = callWith(words, std::index_sequence_for<Params...>{});
        const uint64_t end = cycleClockTicks();
        recordFinishedCall({timingIndex, resultKind, &record, words.data(), start, end, result});
        return result;
    }

private:
    static constexpr auto positions = traceWords::wordPositions<Params...>();

    template <size_t... Index>
    static void storeAll([[maybe_unused]] ArgumentWords& words, std::index_sequence<Index...>, Params... arguments) {
        (traceWords::storeArgument(words, positions[Index], arguments), ...);
    }

    template <size_t... Index>
    static uint64_t callWith([[maybe_unused]] const ArgumentWords& words, std::index_sequence<Index...>) {
        if constexpr (std::is_void_v<Result>) {
            Function(traceWords::loadArgument<Params>(words, positions[Index])...);
            return 0;
        } else {
            return traceWords::resultToWords(Function(traceWords::loadArgument<Params>(words, positions[Index])...));
        }
    }
};

// One platform call of the host layer's table with its adaptor.
struct TraceAdaptor {
    const char* name;
    TracedCall* record;
    PspImportSlot adaptor;
    TraceTarget target;
    uint32_t* timingIndex;
    CallResultKind resultKind;
};

// An adaptor for every platform call the host layer implements, in the table's order.
const std::vector<TraceAdaptor>& traceAdaptors();

// The adaptor of the call with this name; null when there is none.
const TraceAdaptor* findTraceAdaptor(const std::string& name);
