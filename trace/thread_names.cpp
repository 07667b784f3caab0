// Thread names kept per thread. A console thread's name is fixed when the thread is created,
// and its id is not handed to another thread while the program runs: a name looked up once
// serves every later line of the thread. The names lie in a small table indexed by the
// thread's id; two threads whose ids share a slot take turns in it, and the one that finds
// the slot taken by another asks the kernel as before.
//
// Hooked calls of several threads read and fill the table at once, so a slot is read like a
// sequence lock: its owner's id before and after the copy of the name, the copy good only
// when both are the reader's id. A thread fills a slot only after taking it by compare-and-
// swap (owner slotBeingFilled meanwhile), so two writers never mix their names in one slot.
// Every access is atomic; the name's words are moved whole.
//
// The slot also keeps the head of its thread's last call line (the time stamp, the name, " - ",
// the marker and the call's name), so that a thread calling the same function again within the
// same millisecond copies it whole: the time stamp's text follows from its milliseconds alone.
// It is filled under the same protocol, and emptied whenever another thread's name fills the
// slot.
#include "trace/thread_names.h"

#include "platform/pspthreadman.h"
#include "trace/bytes.h"
#include "trace/text.h"

namespace {

const int32_t slotCount = 64;
static_assert((slotCount & (slotCount - 1)) == 0, "the slot is the id's low bits");
const int32_t slotBeingFilled = -1;
const int32_t nameBytes = static_cast<int32_t>(sizeof(SceKernelThreadInfo{}.name));
// The name moves a machine word at a time (four bytes on the console, eight on a 64-bit host).
typedef uintptr_t NameWord;
const int32_t nameWords = nameBytes / static_cast<int32_t>(sizeof(NameWord));
static_assert(nameBytes % sizeof(NameWord) == 0, "the name is moved in whole words");

// The longest head kept, in words: the time stamp and its blank, a thread's whole name, " - ",
// the marker and a call's name of up to 55 characters.
const int32_t headWords = keptHeadBytes / static_cast<int32_t>(sizeof(NameWord));
static_assert(keptHeadBytes % sizeof(NameWord) == 0, "the head is moved in whole words");

struct NameSlot {
    int32_t owner;  // the id of the thread whose name the slot holds; 0: none
    int32_t length;
    NameWord words[nameWords];
    // The owner's last line head: for headRecord's call named headName, of phase headPhase, its
    // time stamp showing headStamp.
    const void* headRecord;
    const char* headName;
    int32_t headPhase;
    uint32_t headStamp;
    int32_t headLength;  // -1: none kept
    int32_t headMarkerAt;
    NameWord head[headWords];
};

NameSlot slots[slotCount];

union NameText {
    NameWord words[nameWords];
    char text[nameBytes];
};

// A word at any address of the line.
struct __attribute__((__packed__, __may_alias__)) UnalignedNameWord {
    NameWord value;
};

// Copies the kept name of thread, all its words, to text (nameBytes of room) and gives its
// length; -1 when the slot holds no whole name of thread, text's bytes then being left over.
int32_t copyKeptName(int32_t thread, char* text) {
    NameSlot& slot = slots[thread & (slotCount - 1)];
    if (__atomic_load_n(&slot.owner, __ATOMIC_ACQUIRE) != thread) {
        return -1;
    }
#pragma GCC unroll 8
    for (int32_t i = 0; i < nameWords; ++i) {
        reinterpret_cast<UnalignedNameWord*>(text + sizeof(NameWord) * i)->value = __atomic_load_n(&slot.words[i], __ATOMIC_RELAXED);
    }
    int32_t length = __atomic_load_n(&slot.length, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return __atomic_load_n(&slot.owner, __ATOMIC_RELAXED) == thread ? length : -1;
}

// Keeps thread's name in its slot unless another thread is filling the slot right now.
void keepName(int32_t thread, const NameText& name, int32_t length) {
    NameSlot& slot = slots[thread & (slotCount - 1)];
    int32_t owner = __atomic_load_n(&slot.owner, __ATOMIC_RELAXED);
    if (owner == slotBeingFilled ||
        !__atomic_compare_exchange_n(&slot.owner, &owner, slotBeingFilled, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return;
    }
    // A reader that copies any word stored below sees the slot's owner changed afterwards.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (int32_t i = 0; i < nameWords; ++i) {
        __atomic_store_n(&slot.words[i], name.words[i], __ATOMIC_RELAXED);
    }
    __atomic_store_n(&slot.length, length, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.headLength, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.owner, thread, __ATOMIC_RELEASE);
}

// The calling thread's name from the kernel into name: empty when the kernel knows no such
// thread, cut at the record's last byte.
int32_t askedName(NameText& name) {
    SceKernelThreadInfo info;
    info.size = sizeof info;
    info.name[0] = 0;
    sceKernelReferThreadStatus(0, &info);
    info.name[nameBytes - 1] = 0;
    int32_t length = 0;
    for (; info.name[length] != 0; ++length) {
        name.text[length] = info.name[length];
    }
    for (int32_t i = length; i < nameBytes; ++i) {
        name.text[i] = 0;
    }
    return length;
}

}  // namespace

int32_t copyKeptHead(int32_t thread, const void* record, const char* name, int32_t phase, uint32_t stamp, char* text,
                     int32_t& markerAt) {
    if (thread <= 0) {
        return -1;
    }
    NameSlot& slot = slots[thread & (slotCount - 1)];
    if (__atomic_load_n(&slot.owner, __ATOMIC_ACQUIRE) != thread) {
        return -1;
    }
    int32_t length = __atomic_load_n(&slot.headLength, __ATOMIC_RELAXED);
    if (length < 0 || __atomic_load_n(&slot.headRecord, __ATOMIC_RELAXED) != record ||
        __atomic_load_n(&slot.headName, __ATOMIC_RELAXED) != name ||
        __atomic_load_n(&slot.headPhase, __ATOMIC_RELAXED) != phase ||
        __atomic_load_n(&slot.headStamp, __ATOMIC_RELAXED) != stamp) {
        return -1;
    }
    int32_t marker = __atomic_load_n(&slot.headMarkerAt, __ATOMIC_RELAXED);
    // The words that hold the head (a length from a slot being refilled meanwhile is checked
    // below, but bounded here).
    int32_t words = (length + static_cast<int32_t>(sizeof(NameWord)) - 1) / static_cast<int32_t>(sizeof(NameWord));
    if (words > headWords) {
        words = headWords;
    }
    for (int32_t i = 0; i < words; ++i) {
        reinterpret_cast<UnalignedNameWord*>(text + sizeof(NameWord) * i)->value =
            __atomic_load_n(&slot.head[i], __ATOMIC_RELAXED);
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&slot.owner, __ATOMIC_RELAXED) != thread) {
        return -1;
    }
    markerAt = marker;
    return length;
}

void keepHead(int32_t thread, const void* record, const char* name, int32_t phase, uint32_t stamp, const char* text,
              int32_t length, int32_t markerAt) {
    if (thread <= 0 || length > keptHeadBytes) {
        return;
    }
    // Only into the thread's own slot, which holds its name, and only while no other thread
    // is filling it.
    NameSlot& slot = slots[thread & (slotCount - 1)];
    int32_t owner = thread;
    if (!__atomic_compare_exchange_n(&slot.owner, &owner, slotBeingFilled, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return;
    }
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // The words that hold the head, as copyKeptHead copies them: bytes past the head's end are
    // never shown, as a line goes on (or ends) there.
    int32_t words = (length + static_cast<int32_t>(sizeof(NameWord)) - 1) / static_cast<int32_t>(sizeof(NameWord));
    for (int32_t i = 0; i < words; ++i) {
        __atomic_store_n(&slot.head[i], reinterpret_cast<const UnalignedNameWord*>(text + sizeof(NameWord) * i)->value,
                         __ATOMIC_RELAXED);
    }
    __atomic_store_n(&slot.headRecord, record, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.headName, name, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.headPhase, phase, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.headStamp, stamp, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.headMarkerAt, markerAt, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.headLength, length, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.owner, thread, __ATOMIC_RELEASE);
}

char* appendThreadName(char* position, char* limit) {
    return appendNameOfThread(sceKernelGetThreadId(), position, limit);
}

char* appendNameOfThread(int32_t thread, char* position, char* limit) {
    if (position > limit) {
        position = limit;
    }
    // With room for the whole record's name the kept one is copied straight into the line.
    if (thread > 0 && limit - position >= nameBytes) {
        int32_t length = copyKeptName(thread, position);
        if (length >= 0) {
            position[length] = 0;
            return position + length;
        }
    }
    NameText name;
    int32_t length = askedName(name);
    if (thread > 0) {
        keepName(thread, name, length);
    }
    return appendText(position, limit, name.text, length);
}

void resetThreadNames() {
    for (int32_t i = 0; i < slotCount; ++i) {
        __atomic_store_n(&slots[i].owner, 0, __ATOMIC_RELAXED);
    }
}
