// IoFileMgrForUser: files on the memory card ("ms0:").
#pragma once

#include "psptypes.h"

// Gives the open flags and seek origins, and declares the file calls from one table. The
// descriptor from sceIoOpen goes to the read, write, seek and close calls, while sceIoRemove takes
// a path.
#define PSP_O_RDONLY 0x0001
#define PSP_O_WRONLY 0x0002
// Both access bits together, 1 + 2 = 3, so testing the write bit also finds files opened for both.
#define PSP_O_RDWR 0x0003
#define PSP_O_APPEND 0x0100
#define PSP_O_CREAT 0x0200
#define PSP_O_TRUNC 0x0400
#define PSP_O_EXCL 0x0800

#define PSP_SEEK_SET 0
#define PSP_SEEK_CUR 1
#define PSP_SEEK_END 2

#define PSP_IOFILEMGR_CALLS(CALL) \
    CALL(IoFileMgrForUser, SceUID, sceIoOpen, (const char* file, int flags, SceMode mode), (file, flags, mode)) \
    CALL(IoFileMgrForUser, int, sceIoClose, (SceUID fd), (fd)) \
    CALL(IoFileMgrForUser, int, sceIoRead, (SceUID fd, void* data, SceSize size), (fd, data, size)) \
    CALL(IoFileMgrForUser, int, sceIoWrite, (SceUID fd, const void* data, SceSize size), (fd, data, size)) \
    CALL(IoFileMgrForUser, SceOff, sceIoLseek, (SceUID fd, SceOff offset, int whence), (fd, offset, whence)) \
    CALL(IoFileMgrForUser, int, sceIoRemove, (const char* file), (file)) \
    CALL(IoFileMgrForUser, int, sceIoSync, (const char* device, unsigned int flag), (device, flag))

PSP_IOFILEMGR_CALLS(PSP_DECLARE_CALL)
