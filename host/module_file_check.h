// The loader's check of a module file's bytes before the dynamic loader sees them: an ELF
// shared object of this build's class, byte order and processor, with its program headers,
// segments and section headers inside the file. A file that is no module, or one cut short,
// then gets a message instead of a fault inside the dynamic loader (a segment past the end of
// the file would fault when touched).
#pragma once

#include <cstddef>
#include <string>

// True when the size bytes at bytes pass; false with a message starting with name (the file's
// name as the user gave it, quoted) otherwise. Reads nothing outside the bytes, whatever
// offsets and counts the headers hold.
bool checkModuleFile(const unsigned char* bytes, size_t size, const std::string& name, std::string& error);
