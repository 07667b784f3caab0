// Fuzzes the loader's check of a module file's bytes (host/module_file_check.*), the part of
// loading that runs before the dynamic loader sees the file: any bytes through checkModuleFile,
// as the runner reads a module file or a trace plug-in. The input is the file, exactly as long
// as it is, so that the address sanitizer reports any read past its end.
//
// Checked:
// - a file that passes is what the check promises, computed here again in 128-bit arithmetic
//   where nothing can wrap: an ELF header of this build's class, little-endian, a shared object,
//   with program headers of the right size, all of them, every segment's bytes and the section
//   headers (when it has any) inside the file;
// - a file that is refused gets one line naming it.
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/module_file_check.h"

namespace {

const std::string fileName = "'fuzz.so'";

using Wide = unsigned __int128;

bool insideFile(Wide offset, Wide length, size_t size) {
    return offset + length <= size;
}

void checkAccepted(const uint8_t* data, size_t size) {
    ElfW(Ehdr) header;
    fuzzCheck(size >= sizeof header, "an accepted file holds an ELF header");
    std::memcpy(&header, data, sizeof header);
    fuzzCheck(std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0, "an accepted file is an ELF file");
    fuzzCheck(header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32),
              "an accepted file has this build's class");
    fuzzCheck(header.e_ident[EI_DATA] == ELFDATA2LSB, "an accepted file is little-endian");
    fuzzCheck(header.e_type == ET_DYN, "an accepted file is a shared object");
    fuzzCheck(header.e_phentsize == sizeof(ElfW(Phdr)) && header.e_phnum > 0,
              "an accepted file has program headers of the right size");
    fuzzCheck(insideFile(header.e_phoff, Wide{header.e_phnum} * sizeof(ElfW(Phdr)), size),
              "an accepted file's program headers lie inside it");
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, data + header.e_phoff + index * sizeof segment, sizeof segment);
        fuzzCheck(insideFile(segment.p_offset, segment.p_filesz, size), "an accepted file's segments lie inside it");
    }
    fuzzCheck(header.e_shoff == 0 || insideFile(header.e_shoff, Wide{header.e_shnum} * header.e_shentsize, size),
              "an accepted file's section headers lie inside it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    if (checkModuleFile(data, size, fileName, error)) {
        checkAccepted(data, size);
        return 0;
    }
    fuzzCheck(error.rfind(fileName + " ", 0) == 0, "a refusal names the file");
    fuzzCheck(error.find('\n') == std::string::npos, "a refusal is one line");
    return 0;
}
