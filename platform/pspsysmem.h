// SysMemUserForUser: memory partitions and free-memory figures.
#pragma once

#include "psptypes.h"

#define PSP_MEMORY_PARTITION_USER 2
// The user partition's place in the console's memory map, and the most it can span.
#define PSP_USER_MEMORY_BASE 0x08800000u
#define PSP_USER_MEMORY_MAX_SIZE (512u * 1024u * 1024u)
#define PSP_SMEM_Low 0
#define PSP_SMEM_High 1

#define PSP_SYSMEM_CALLS(CALL) \
    CALL(SysMemUserForUser, SceUID, sceKernelAllocPartitionMemory, (SceUID partition, const char* name, int type, SceSize size, void* address), (partition, name, type, size, address)) \
    CALL(SysMemUserForUser, void*, sceKernelGetBlockHeadAddr, (SceUID block), (block)) \
    CALL(SysMemUserForUser, SceSize, sceKernelTotalFreeMemSize, (void), ()) \
    CALL(SysMemUserForUser, SceSize, sceKernelMaxFreeMemSize, (void), ())

PSP_SYSMEM_CALLS(PSP_DECLARE_CALL)
