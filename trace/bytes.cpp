// Byte copy, string length and string comparison, written out by hand: the module carries no
// C library, and CMakeLists.txt keeps the compiler from turning these loops back into calls
// of memcpy or strlen.
#include "trace/bytes.h"

#include "platform/psptypes.h"

// The memory view for copyBytes' word moves (a word is the size of a pointer): it may alias
// any buffer and lie at any address (the machine moves it with its unaligned loads and
// stores, which cost aligned ones nothing more on the host).
struct __attribute__((__packed__, __may_alias__)) UnalignedWord {
    uintptr_t value;
};
static const int32_t wordBytes = static_cast<int32_t>(PSP_WORD_BYTES);

void copyBytes(void* destination, const void* source, int32_t count) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    const uint8_t* from = static_cast<const uint8_t*>(source);
    if (count < wordBytes) {
        for (int32_t index = 0; index < count; index++) {
            to[index] = from[index];
        }
        return;
    }
    // The last word is read first and written last, over the bytes the whole words leave: so
    // the bytes left over take one move, and an overlapping downward move still reads each
    // byte before it is overwritten.
    uintptr_t lastWord = reinterpret_cast<const UnalignedWord*>(from + count - wordBytes)->value;
    uint8_t* lastTo = to + count - wordBytes;
    // Four words at a time while four remain, then single words while more than the last one
    // remain. Four words read before four are written keeps an overlapping downward move right.
    while (count >= 4 * wordBytes) {
        const UnalignedWord* fromWords = reinterpret_cast<const UnalignedWord*>(from);
        UnalignedWord* toWords = reinterpret_cast<UnalignedWord*>(to);
        uintptr_t word0 = fromWords[0].value;
        uintptr_t word1 = fromWords[1].value;
        uintptr_t word2 = fromWords[2].value;
        uintptr_t word3 = fromWords[3].value;
        toWords[0].value = word0;
        toWords[1].value = word1;
        toWords[2].value = word2;
        toWords[3].value = word3;
        to += 4 * wordBytes;
        from += 4 * wordBytes;
        count -= 4 * wordBytes;
    }
    while (count > wordBytes) {
        reinterpret_cast<UnalignedWord*>(to)->value = reinterpret_cast<const UnalignedWord*>(from)->value;
        to += wordBytes;
        from += wordBytes;
        count -= wordBytes;
    }
    reinterpret_cast<UnalignedWord*>(lastTo)->value = lastWord;
}

bool sameBytes(const void* first, const void* second, int32_t count) {
    const uint8_t* left = static_cast<const uint8_t*>(first);
    const uint8_t* right = static_cast<const uint8_t*>(second);
    if (count < wordBytes) {
        for (int32_t index = 0; index < count; index++) {
            if (left[index] != right[index]) {
                return false;
            }
        }
        return true;
    }
    // Whole words, then the last word, which may overlap the one before it.
    int32_t index = 0;
    for (; index + wordBytes < count; index += wordBytes) {
        if (reinterpret_cast<const UnalignedWord*>(left + index)->value !=
            reinterpret_cast<const UnalignedWord*>(right + index)->value) {
            return false;
        }
    }
    index = count - wordBytes;
    return reinterpret_cast<const UnalignedWord*>(left + index)->value ==
           reinterpret_cast<const UnalignedWord*>(right + index)->value;
}

int32_t stringLength(const char* text) {
    int32_t length = 0;
    while (text[length] != 0) {
        length++;
    }
    return length;
}
