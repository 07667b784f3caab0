#include "host/module_file_check.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

#include "platform/psptypes.h"

namespace {

#if defined(__x86_64__)
constexpr int hostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int hostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int hostMachine = EM_386;
#elif defined(__mips__)
constexpr int hostMachine = EM_MIPS;
#else
constexpr int hostMachine = EM_NONE;
#endif

// The ELF class of this build's own objects: a module must have the same word size.
constexpr int hostElfClass = PSP_WORD_LAYOUT(ELFCLASS32, ELFCLASS64);
constexpr const char* hostElfClassText = PSP_WORD_LAYOUT("32-bit", "64-bit");

// Where a table of count entries of entrySize bytes from offset ends in the file: wraps when
// that end lies beyond 2^64.
struct Extent {
    uint64_t end = 0;
    bool wraps = false;
};

Extent extentOf(uint64_t offset, uint64_t count, uint64_t entrySize) {
    Extent extent;
    uint64_t length = 0;
    extent.wraps = __builtin_mul_overflow(count, entrySize, &length) ||
                   __builtin_add_overflow(offset, length, &extent.end);
    return extent;
}

// True when the table lies inside a file of fileSize bytes. Overflow-checked arithmetic only, so
// that no offset or count near the top of the range can wrap past the check.
bool inside(const Extent& extent, uint64_t fileSize) {
    return !extent.wraps && extent.end <= fileSize;
}

// "NAME is truncated: its WHAT at byte N, past the end of the file (SIZE bytes)".
std::string pastTheEnd(const std::string& name, const std::string& whatEnds, const Extent& extent,
                       uint64_t fileSize) {
    const std::string at = extent.wraps ? "beyond byte 2^64" : "at byte " + std::to_string(extent.end);
    return name + " is truncated: its " + whatEnds + " " + at + ", past the end of the file (" +
           std::to_string(fileSize) + " bytes)";
}

}  // namespace

bool checkModuleFile(const unsigned char* bytes, size_t size, const std::string& name, std::string& error) {
    const uint64_t fileSize = size;
    ElfW(Ehdr) header;
    if (fileSize < EI_NIDENT || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) {
        error = name + " is not a module file: it is not an ELF file";
        return false;
    }
    if (fileSize < sizeof header) {
        error = name + " is truncated: " + std::to_string(fileSize) + " bytes, shorter than an ELF header";
        return false;
    }
    if (bytes[EI_CLASS] != hostElfClass || bytes[EI_DATA] != ELFDATA2LSB) {
        error = name + " is not a module file: not a " + hostElfClassText + " little-endian ELF file";
        return false;
    }
    std::memcpy(&header, bytes, sizeof header);
    if (hostMachine != EM_NONE && header.e_machine != hostMachine) {
        error = name + " is built for another processor (ELF machine " + std::to_string(header.e_machine) + ")";
        return false;
    }
    if (header.e_type != ET_DYN) {
        error = name + " is not a module file: not an ELF shared object";
        return false;
    }
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0) {
        error = name + " is not a module file: it has no valid program headers";
        return false;
    }
    const Extent headers = extentOf(header.e_phoff, header.e_phnum, sizeof(ElfW(Phdr)));
    if (!inside(headers, fileSize)) {
        error = pastTheEnd(name, "program headers end", headers, fileSize);
        return false;
    }
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, bytes + header.e_phoff + index * sizeof segment, sizeof segment);
        const Extent contents = extentOf(segment.p_offset, 1, segment.p_filesz);
        if (!inside(contents, fileSize)) {
            error = pastTheEnd(name, "segment " + std::to_string(index) + " ends", contents, fileSize);
            return false;
        }
    }
    const Extent sections = extentOf(header.e_shoff, header.e_shnum, header.e_shentsize);
    if (header.e_shoff != 0 && !inside(sections, fileSize)) {
        error = pastTheEnd(name, "section headers end", sections, fileSize);
        return false;
    }
    return true;
}
