// Basic types of the console's system calls, and the conventions every platform
// header relies on.
//
// A word is the size of a pointer (uintptr_t), and records check their offsets for both word
// sizes with PSP_WORD_LAYOUT: the word model, whose rules and record layouts
// docs/architecture.md gives.
#pragma once

#include <stdint.h>

static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a word (the size of a pointer) is 4 or 8 bytes");
static_assert(sizeof(uintptr_t) == sizeof(void*), "a word holds a pointer whole");

// Bytes in a word.
#define PSP_WORD_BYTES (sizeof(uintptr_t))
// A record offset or size as it is on a 32-bit target and on a 64-bit one.
#define PSP_WORD_LAYOUT(bytes32, bytes64) (sizeof(void*) == 4 ? (bytes32) : (bytes64))

typedef int32_t SceUID;
typedef uint32_t SceSize;
typedef int32_t SceSSize;
typedef int SceMode;
typedef int64_t SceOff;
typedef uint32_t SceUInt;
typedef uint32_t SceUInt32;
typedef int32_t SceInt32;

// Every platform call is declared from its library's table of calls:
// CALL(library, result type, name, (parameters), (argument names)).
// The same tables give the host layer its table of calls and a module its import stubs,
// so a call is written down once.
#define PSP_DECLARE_CALL(library, result, name, parameters, arguments) extern "C" result name parameters;

// Any negative result is an error. Kernel errors are 0x8002xxxx.
#define SCE_KERNEL_ERROR_ERROR 0x80020001
#define SCE_KERNEL_ERROR_ILLEGAL_PARTITION 0x800200D6
#define SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCK 0x800200D2
#define SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCKTYPE 0x800200D8
#define SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED 0x800200D9
#define SCE_KERNEL_ERROR_ILLEGAL_PRIORITY 0x80020193
#define SCE_KERNEL_ERROR_ILLEGAL_STACK_SIZE 0x80020194
#define SCE_KERNEL_ERROR_UNKNOWN_THID 0x80020198
#define SCE_KERNEL_ERROR_NOT_DORMANT 0x800201A4
#define SCE_KERNEL_ERROR_MFILE 0x80020320
#define SCE_KERNEL_ERROR_NODEV 0x80020321
#define SCE_KERNEL_ERROR_BADF 0x80020323
#define SCE_KERNEL_ERROR_UNKNOWN_CBID 0x800201A1
#define SCE_KERNEL_ERROR_NO_MEMORY 0x80020190

// File errors are 0x80010000 + errno.
#define SCE_ERROR_ERRNO_ENOENT 0x80010002
#define SCE_ERROR_ERRNO_EIO 0x80010005
#define SCE_ERROR_ERRNO_EBADF 0x80010009
#define SCE_ERROR_ERRNO_EEXIST 0x80010011
#define SCE_ERROR_ERRNO_EISDIR 0x80010015
#define SCE_ERROR_ERRNO_EINVAL 0x80010016
#define SCE_ERROR_ERRNO_ENOSPC 0x8001001C
#define SCE_ERROR_ERRNO_EROFS 0x8001001E
