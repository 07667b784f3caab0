// SysMemUserForUser on the host: the user partition (2) is an arena of real memory at the
// console's own address (PSP_USER_MEMORY_BASE), in which named blocks are placed at the low
// or the high end of the free space. Mapped at first use, never elsewhere: where those
// addresses are taken the host layer says so and ends the process.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/host/host_internal.h"
#include "platform/pspsysmem.h"

namespace {

constexpr uint32_t defaultUserMemorySize = 24u * 1024u * 1024u;
constexpr uint32_t blockGranule = 256;
constexpr size_t blockNameLength = 31;

struct MemoryBlock {
    int32_t id = 0;
    std::string name;
    uint32_t offset = 0;  // from the arena's base
    uint32_t size = 0;
};

std::mutex memoryLock;
uint32_t userMemorySize = defaultUserMemorySize;
uint8_t* arena = nullptr;  // mapped at first use, userMemorySize bytes
uint32_t arenaMappedSize = 0;
std::map<uint32_t, MemoryBlock> blocksByOffset;
std::map<int32_t, uint32_t> offsetsById;
// The span of every block handed out since the last reset, which the reset gives back as
// fresh zero pages: the rest of the arena is still untouched.
uint32_t handedOutStart = UINT32_MAX;
uint32_t handedOutEnd = 0;

// Maps the arena if it is missing or of another size. Caller holds memoryLock.
void ensureArenaLocked() {
    if (arena != nullptr && arenaMappedSize == userMemorySize) {
        return;
    }
    if (arena != nullptr) {
        munmap(arena, arenaMappedSize);
        arena = nullptr;
        arenaMappedSize = 0;
    }
    std::string error;
    if (!hostMapAtConsoleAddress(PSP_USER_MEMORY_BASE, userMemorySize, -1, "user memory", error)) {
        hostConsoleMemoryFailure(error);
    }
    arena = reinterpret_cast<uint8_t*>(uintptr_t{PSP_USER_MEMORY_BASE});
    arenaMappedSize = userMemorySize;
}

// Calls visit(offset, size) for every free gap, lowest first. Caller holds memoryLock.
template <typename Visit>
void forEachGap(Visit visit) {
    uint32_t cursor = 0;
    for (const auto& entry : blocksByOffset) {
        if (entry.first > cursor) {
            visit(cursor, entry.first - cursor);
        }
        cursor = entry.first + entry.second.size;
    }
    if (userMemorySize > cursor) {
        visit(cursor, userMemorySize - cursor);
    }
}

uint32_t largestGapLocked() {
    uint32_t largest = 0;
    forEachGap([&](uint32_t, uint32_t size) {
        if (size > largest) {
            largest = size;
        }
    });
    return largest;
}

}  // namespace

void hostResetSysMem() {
    std::lock_guard<std::mutex> guard(memoryLock);
    blocksByOffset.clear();
    offsetsById.clear();
    userMemorySize = defaultUserMemorySize;
    if (arena != nullptr && handedOutStart < handedOutEnd) {
        // Fresh zero pages, as after a new mapping.
        uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        uint32_t start = handedOutStart / page * page;
        // The mapping's length is whole pages, so the last page lies inside it.
        uint32_t end = (handedOutEnd + page - 1) / page * page;
        madvise(arena + start, end - start, MADV_DONTNEED);
    }
    handedOutStart = UINT32_MAX;
    handedOutEnd = 0;
}

void hostSetUserMemorySize(uint32_t bytes) {
    std::lock_guard<std::mutex> guard(memoryLock);
    if (!blocksByOffset.empty()) {
        return;
    }
    userMemorySize = bytes / blockGranule * blockGranule;
}

SceUID sceKernelAllocPartitionMemory(SceUID partition, const char* name, int type, SceSize size, void*) {
    hostEnterPlatformCall();
    if (partition == 1 || partition == 3 || partition == 4) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ILLEGAL_PARTITION);
    }
    if (partition != PSP_MEMORY_PARTITION_USER) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCK);
    }
    if (name == nullptr) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ERROR);
    }
    if (type != PSP_SMEM_Low && type != PSP_SMEM_High) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_ILLEGAL_MEMBLOCKTYPE);
    }
    if (size == 0 || size > 0xFFFFFFFFu - (blockGranule - 1)) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED);
    }
    uint32_t rounded = (size + blockGranule - 1) / blockGranule * blockGranule;
    int fault = hostTakeFault(HostFault::partitionAlloc);
    if (fault != 0) {
        return fault;
    }
    std::lock_guard<std::mutex> guard(memoryLock);
    ensureArenaLocked();
    bool found = false;
    uint32_t placed = 0;
    forEachGap([&](uint32_t offset, uint32_t gap) {
        if (gap < rounded) {
            return;
        }
        if (type == PSP_SMEM_Low) {
            if (!found) {
                placed = offset;
                found = true;
            }
        } else {
            placed = offset + gap - rounded;
            found = true;
        }
    });
    if (!found) {
        return static_cast<SceUID>(SCE_KERNEL_ERROR_MEMBLOCK_ALLOC_FAILED);
    }
    MemoryBlock block;
    block.id = hostNewUid();
    block.name = std::string(name, strnlen(name, blockNameLength));
    block.offset = placed;
    block.size = rounded;
    offsetsById[block.id] = placed;
    blocksByOffset[placed] = block;
    handedOutStart = placed < handedOutStart ? placed : handedOutStart;
    handedOutEnd = placed + rounded > handedOutEnd ? placed + rounded : handedOutEnd;
    return block.id;
}

void* sceKernelGetBlockHeadAddr(SceUID blockId) {
    hostEnterPlatformCall();
    std::lock_guard<std::mutex> guard(memoryLock);
    auto found = offsetsById.find(blockId);
    if (found == offsetsById.end()) {
        return nullptr;
    }
    return arena + found->second;
}

SceSize sceKernelTotalFreeMemSize(void) {
    hostEnterPlatformCall();
    std::lock_guard<std::mutex> guard(memoryLock);
    SceSize total = 0;
    forEachGap([&](uint32_t, uint32_t size) { total += size; });
    return total;
}

SceSize sceKernelMaxFreeMemSize(void) {
    hostEnterPlatformCall();
    std::lock_guard<std::mutex> guard(memoryLock);
    return largestGapLocked();
}

std::string hostBlockName(SceUID blockId) {
    std::lock_guard<std::mutex> guard(memoryLock);
    auto found = offsetsById.find(blockId);
    if (found == offsetsById.end()) {
        return std::string();
    }
    return blocksByOffset[found->second].name;
}
