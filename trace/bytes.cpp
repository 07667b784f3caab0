// Byte copy, string length and string comparison, written out by hand: the module carries no
// C library, and CMakeLists.txt keeps the compiler from turning these loops back into calls
// of memcpy or strlen.
#include "trace/bytes.h"

#include "platform/psptypes.h"

// The memory view for the byte routines' word moves (a word is the size of a pointer): it may
// alias any buffer and lie at any address (the machine moves it with its unaligned loads and
// stores, which cost aligned ones nothing more on the host).
struct __attribute__((__packed__, __may_alias__)) UnalignedWord {
    uintptr_t value;
};
static const int32_t wordBytes = static_cast<int32_t>(PSP_WORD_BYTES);

// Sixteen bytes moved at once: one register move where the machine has 16-byte registers,
// word moves elsewhere.
typedef uint8_t SixteenBytes __attribute__((vector_size(16)));
struct __attribute__((__packed__, __may_alias__)) UnalignedChunk {
    SixteenBytes value;
};
static const int32_t chunkBytes = static_cast<int32_t>(sizeof(SixteenBytes));

void copyBytes(void* destination, const void* source, int32_t count) {
    uint8_t* to = static_cast<uint8_t*>(destination);
    const uint8_t* from = static_cast<const uint8_t*>(source);
    if (count < wordBytes) {
        for (int32_t index = 0; index < count; index++) {
            to[index] = from[index];
        }
        return;
    }
    if (count <= chunkBytes) {
        // Whole words, then the last word over the bytes they leave, read before any is written.
        uintptr_t lastWord = reinterpret_cast<const UnalignedWord*>(from + count - wordBytes)->value;
        for (int32_t index = 0; index + wordBytes < count; index += wordBytes) {
            reinterpret_cast<UnalignedWord*>(to + index)->value =
                reinterpret_cast<const UnalignedWord*>(from + index)->value;
        }
        reinterpret_cast<UnalignedWord*>(to + count - wordBytes)->value = lastWord;
        return;
    }
    // The last chunk is read first and written last, over the bytes the whole chunks leave: so
    // the bytes left over take one move, and an overlapping downward move still reads each
    // byte before it is overwritten (each chunk is read before it is written, too).
    SixteenBytes lastChunk = reinterpret_cast<const UnalignedChunk*>(from + count - chunkBytes)->value;
    uint8_t* lastTo = to + count - chunkBytes;
    while (count > chunkBytes) {
        reinterpret_cast<UnalignedChunk*>(to)->value = reinterpret_cast<const UnalignedChunk*>(from)->value;
        to += chunkBytes;
        from += chunkBytes;
        count -= chunkBytes;
    }
    reinterpret_cast<UnalignedChunk*>(lastTo)->value = lastChunk;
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
