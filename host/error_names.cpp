/*
 * Turns a 32-bit result word into a fixed English description, or into printable text that holds
 * the word in hex. Two constant tables hold the names: one is keyed by the bare error number of
 * the errno family, the other by the whole word. The high half of the word decides which table is
 * searched, and the text builder reuses that test to print the number of an errno word that has no
 * name. Nothing here changes after compilation, so the functions keep no state and can be called
 * in any order.
 */
#include "host/error_names.h"

#include <cstdio>
#include <iterator>

#include "platform/psperror.h"

namespace {

struct NamedWord {
    // The key differs by table: the low 16 bits alone in errnoNames, the full 32-bit word in
    // systemNames. An entry written in the other form would never match.
    uint32_t word;
    // A string literal, so pointers handed out by the lookup stay valid for the whole run and are
    // not freed.
    const char* name;
};

// The console's C library error numbers (newlib's), as the host layer's 0x8001xxxx words carry
// them. Up to 34 they are the host's numbers too; from 35 on newlib numbers its own way.
constexpr NamedWord errnoNames[] = {
    {1, "operation not permitted"},
    {2, "no such file or directory"},
    {3, "no such process"},
    {4, "interrupted system call"},
    {5, "input/output error"},
    {6, "no such device or address"},
    {7, "argument list too long"},
    {8, "exec format error"},
    {9, "bad file number"},
    {10, "no children"},
    {11, "resource temporarily unavailable"},
    {12, "not enough memory"},
    {13, "permission denied"},
    {14, "bad address"},
    {15, "block device required"},
    {16, "device or resource busy"},
    {17, "file exists"},
    {18, "cross-device link"},
    {19, "no such device"},
    {20, "not a directory"},
    {21, "is a directory"},
    {22, "invalid argument"},
    {23, "too many open files in system"},
    {24, "too many open files"},
    {25, "not a character device"},
    {26, "text file busy"},
    {27, "file too large"},
    {28, "no space left on device"},
    {29, "illegal seek"},
    {30, "read-only file system"},
    {31, "too many links"},
    {32, "broken pipe"},
    {33, "mathematics argument out of domain of function"},
    {34, "result too large"},
    {35, "no message of desired type"},
    {36, "identifier removed"},
    {45, "deadlock"},
    {46, "no lock"},
    {60, "not a stream"},
    {61, "no data"},
    {62, "stream ioctl timeout"},
    {63, "no stream resources"},
    {67, "virtual circuit is gone"},
    {71, "protocol error"},
    {74, "multihop attempted"},
    {77, "bad message"},
    {79, "inappropriate file type or format"},
    {88, "function not implemented"},
    {89, "no more files"},
    {90, "directory not empty"},
    {91, "file or path name too long"},
    {92, "too many symbolic links"},
    {95, "operation not supported on socket"},
    {104, "connection reset by peer"},
    {105, "no buffer space available"},
    {106, "address family not supported by protocol family"},
    {107, "protocol wrong type for socket"},
    {108, "socket operation on non-socket"},
    {109, "protocol not available"},
    {111, "connection refused"},
    {112, "address already in use"},
    {113, "software caused connection abort"},
    {114, "network is unreachable"},
    {115, "network interface is not configured"},
    {116, "connection timed out"},
    {117, "host is down"},
    {118, "host is unreachable"},
    {119, "connection already in progress"},
    {120, "socket already connected"},
    {121, "destination address required"},
    {122, "message too long"},
    {123, "unknown protocol"},
    {125, "address not available"},
    {126, "connection aborted by network"},
    {127, "socket is already connected"},
    {128, "socket is not connected"},
    {132, "quota exceeded"},
    {133, "stale file handle"},
    {134, "not supported"},
    {135, "no medium"},
    {138, "illegal byte sequence"},
    {139, "value too large for defined data type"},
    {140, "operation canceled"},
};

// The kernel's and the system's words that the host layer returns.
constexpr NamedWord systemNames[] = {
    {SCE_ERROR_INVALID_POINTER, "invalid pointer"},
    {SCE_ERROR_INVALID_SIZE, "invalid size"},
    {SCE_ERROR_INVALID_MODE, "invalid mode"},
    {SCE_ERROR_INVALID_VALUE, "invalid value"},
    {SCE_KERNEL_ERROR_ERROR, "kernel error"},
    {SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCK, "illegal memory block"},
    {SCE_KERNEL_ERROR_ILLEGAL_PARTITION, "illegal partition"},
    {SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCKTYPE, "illegal memory block type"},
    {SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED, "memory block allocation failed"},
    {SCE_KERNEL_ERROR_NO_MEMORY, "not enough memory"},
    {SCE_KERNEL_ERROR_ILLEGAL_ENTRY, "illegal entry point"},
    {SCE_KERNEL_ERROR_ILLEGAL_PRIORITY, "illegal priority"},
    {SCE_KERNEL_ERROR_ILLEGAL_STACK_SIZE, "illegal stack size"},
    {SCE_KERNEL_ERROR_UNKNOWN_THID, "unknown thread id"},
    {SCE_KERNEL_ERROR_UNKNOWN_CBID, "unknown callback id"},
    {SCE_KERNEL_ERROR_NOT_DORMANT, "thread is not dormant"},
    {SCE_KERNEL_ERROR_MFILE, "too many open files"},
    {SCE_KERNEL_ERROR_NODEV, "no such device"},
    {SCE_KERNEL_ERROR_BADF, "bad file descriptor"},
};

// Linear search over the half-open range from begin to end. Entries need no sorting; if a key
// appeared twice, the first entry would win.
const char* find(const NamedWord* begin, const NamedWord* end, uint32_t key) {
    for (const NamedWord* entry = begin; entry != end; ++entry) {
        if (entry->word == key) {
            return entry->name;
        }
    }
    return nullptr;
}

// Compares only the high half, so the family holds whatever the number is: 0x80010002 and
// 0x80010063 both belong to it.
bool inErrnoFamily(uint32_t word) {
    return (word & 0xFFFF0000u) == SCE_ERROR_ERRNO_FAMILY;
}

}  // namespace

const char* consoleErrorName(uint32_t word) {
    if (inErrnoFamily(word)) {
        // The mask leaves the table's key: 0x8001005B gives 0x5B, which is 91, "file or path name
        // too long". A number missing from the table gives null and is not tried in systemNames.
        return find(std::begin(errnoNames), std::end(errnoNames), word & 0xFFFFu);
    }
    return find(std::begin(systemNames), std::end(systemNames), word);
}

std::string describeResultWord(uint32_t word) {
    // The longest form is ten characters of hex, a space, the name in parentheses and the ending
    // zero, so a name of up to 66 characters fits. snprintf would cut a longer one short, losing
    // the closing parenthesis.
    char text[80];
    const char* name = consoleErrorName(word);
    if (name != nullptr) {
        std::snprintf(text, sizeof text, "0x%08X (%s)", static_cast<unsigned>(word), name);
    } else if (inErrnoFamily(word)) {
        // The number is printed in decimal, as errnoNames lists it: 0x80010063 has no entry for
        // 0x63 and ends in "error number 99".
        std::snprintf(text, sizeof text, "0x%08X (error number %u)", static_cast<unsigned>(word),
                      static_cast<unsigned>(word & 0xFFFFu));
    } else {
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
    }
    // The return value is a std::string built from the buffer, so the text outlives this local
    // array.
    return text;
}
