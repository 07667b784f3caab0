#include "host/module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include "host/input_file.h"
#include "host/module_file_check.h"
#include "host/printable_text.h"
#include "platform/host/host_control.h"
#include "platform/pspthreadman.h"

namespace {

constexpr int moduleThreadPriority = 32;
constexpr int moduleThreadStackSize = 256 * 1024;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// An address: at least 8 digits, all that it needs.
std::string hexWord(uintptr_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// A path or a name from the module file, quoted and made safe for the terminal.
std::string quoted(const std::string& text) {
    return "'" + printableText(text) + "'";
}

// Reads the file without blocking on something that is not a regular file, and checks it.
bool checkElfFile(const std::string& path, std::string& error) {
    std::vector<char> bytes;
    if (!readUserFile(path, moduleFileRole, bytes, error)) {
        return false;
    }
    return checkModuleFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), quoted(path), error);
}

// A loaded segment of the module: its addresses in this process.
struct Segment {
    uintptr_t start;
    uintptr_t end;
    bool writable;
};

struct SegmentSearch {
    const link_map* object;
    std::vector<Segment>* segments;
};

int collectSegments(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<SegmentSearch*>(data);
    if (info->dlpi_addr != search->object->l_addr || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search->object->l_name) != 0) {
        return 0;
    }
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        uintptr_t start = 0;
        uintptr_t end = 0;
        // A segment whose addresses would wrap holds nothing the tables may point to.
        if (header.p_type == PT_LOAD && header.p_memsz > 0 &&
            !__builtin_add_overflow(info->dlpi_addr, header.p_vaddr, &start) &&
            !__builtin_add_overflow(start, header.p_memsz, &end)) {
            search->segments->push_back({start, end, (header.p_flags & PF_W) != 0});
        }
    }
    return 1;
}

// What the loader does with a range of the module: reads it (tables, identifiers), or writes
// it (import slots), which needs a writable segment.
enum class Use { read, write };

// The module's tables are checked against the segments the object was loaded into.
class ModuleBounds {
public:
    explicit ModuleBounds(std::vector<Segment> segments) : segments_(std::move(segments)) {}

    // True when the size bytes at address lie in one segment that allows the use.
    bool holds(const void* address, uint64_t size, Use use = Use::read) const {
        const auto start = reinterpret_cast<uintptr_t>(address);
        for (const Segment& segment : segments_) {
            if (start >= segment.start && start < segment.end && size <= segment.end - start &&
                (use == Use::read || segment.writable)) {
                return true;
            }
        }
        return false;
    }

    // True when text points into the module and ends with a zero inside the same segment.
    bool holdsString(const char* text) const {
        const auto start = reinterpret_cast<uintptr_t>(text);
        for (const Segment& segment : segments_) {
            if (start >= segment.start && start < segment.end) {
                return std::memchr(text, 0, segment.end - start) != nullptr;
            }
        }
        return false;
    }

private:
    std::vector<Segment> segments_;
};

bool wordAligned(const void* address) {
    return reinterpret_cast<uintptr_t>(address) % PSP_WORD_BYTES == 0;
}

bool identifierAligned(const void* address) {
    return reinterpret_cast<uintptr_t>(address) % sizeof(uint32_t) == 0;
}

// Bytes of an export entry list of count identifiers: the identifiers, then at the next
// word boundary a word of address for each.
uint64_t exportEntriesBytes(uint64_t count) {
    return PSP_EXPORT_ADDRESSES_OFFSET(count) + count * PSP_WORD_BYTES;
}

// The address of the export entry list's index-th identifier.
uintptr_t exportAddress(const void* entries, uint64_t count, uint64_t index) {
    uintptr_t address = 0;
    std::memcpy(&address,
                static_cast<const char*>(entries) + PSP_EXPORT_ADDRESSES_OFFSET(count) + index * PSP_WORD_BYTES,
                sizeof address);
    return address;
}

// A range of the module that the loader reads (tables, identifiers) or writes (slots).
struct Range {
    uintptr_t start;
    uintptr_t end;
    std::string what;
};

Range rangeOf(const void* start, uint64_t size, const std::string& what) {
    const auto first = reinterpret_cast<uintptr_t>(start);
    return {first, static_cast<uintptr_t>(first + size), what};
}

std::string libraryLabel(const char* name) {
    return name == nullptr ? std::string("the system library") : quoted(name);
}

// Checks the bounds of one table list (exports or imports) given by module_info.
bool checkTableRange(const ModuleBounds& bounds, const void* start, const void* end, size_t entrySize,
                     const char* what, const std::string& name, std::string& error) {
    const auto first = reinterpret_cast<uintptr_t>(start);
    const auto last = reinterpret_cast<uintptr_t>(end);
    if (first == last) {
        return true;
    }
    if (last < first || (last - first) % entrySize != 0 || !wordAligned(start)) {
        error = name + ": malformed module_info: the " + what + " tables run from " + hexWord(first) + " to " +
                hexWord(last) + ", not a whole number of word-aligned " + std::to_string(entrySize) +
                "-byte entries";
        return false;
    }
    if (!bounds.holds(start, last - first)) {
        error = name + ": malformed module_info: the " + what + " tables (" + hexWord(first) + " to " +
                hexWord(last) + ") lie outside the module";
        return false;
    }
    return true;
}

bool checkExports(const ModuleBounds& bounds, const SceModuleInfo& info, const std::string& name,
                  std::vector<Range>& readRanges, std::string& error) {
    if (!checkTableRange(bounds, info.exportStart, info.exportEnd, sizeof(SceLibraryEntryTable), "export", name,
                         error)) {
        return false;
    }
    int index = 0;
    for (const SceLibraryEntryTable* table = info.exportStart; table != info.exportEnd; ++table, ++index) {
        const std::string label = name + ": export table " + std::to_string(index);
        if (table->libraryName != nullptr && !bounds.holdsString(table->libraryName)) {
            error = label + " has a library name outside the module";
            return false;
        }
        const std::string where = label + " (" + libraryLabel(table->libraryName) + ")";
        if (table->entryLength != PSP_EXPORT_ENTRY_WORDS) {
            error = where + " has an entry length of " + std::to_string(table->entryLength) + " words, not " +
                    std::to_string(PSP_EXPORT_ENTRY_WORDS);
            return false;
        }
        const uint64_t count = uint64_t{table->functionCount} + table->variableCount;
        if (count == 0) {
            continue;
        }
        if (!wordAligned(table->entries) || !bounds.holds(table->entries, exportEntriesBytes(count))) {
            error = where + " lists " + std::to_string(count) +
                    " identifiers and addresses that are not word-aligned inside the module";
            return false;
        }
        const std::string entriesLabel = "export table " + std::to_string(index) + "'s entries";
        readRanges.push_back(rangeOf(table->entries, exportEntriesBytes(count), entriesLabel));
        const auto* nids = static_cast<const uint32_t*>(table->entries);
        for (uint64_t entry = 0; entry < count; ++entry) {
            const uintptr_t address = exportAddress(table->entries, count, entry);
            if (!bounds.holds(reinterpret_cast<const void*>(address), 1)) {
                error = where + " exports " + hex(nids[entry]) + " at " + hexWord(address) + ", outside the module";
                return false;
            }
        }
    }
    return true;
}

// An import slot and the host call it gets once every import table has been checked.
using Binding = std::pair<ModuleImport, const HostCall*>;

// Checks one import table: its library name, entry length, no variables, and its identifiers
// and slots inside the module (the slots in writable data). Notes the identifiers among the
// ranges read and the slots among those written.
bool checkImportTable(const ModuleBounds& bounds, const SceLibraryStubTable& table, int index, const std::string& name,
                      std::vector<Range>& readRanges, std::vector<Range>& slotRanges, std::string& error) {
    const std::string label = name + ": import table " + std::to_string(index);
    if (table.libraryName == nullptr || !bounds.holdsString(table.libraryName)) {
        error = label + " has no library name inside the module";
        return false;
    }
    const std::string where = label + " (" + quoted(table.libraryName) + ")";
    if (table.entryLength != PSP_IMPORT_ENTRY_WORDS) {
        error = where + " has an entry length of " + std::to_string(table.entryLength) + " words, not " +
                std::to_string(PSP_IMPORT_ENTRY_WORDS);
        return false;
    }
    if (table.variableCount != 0) {
        error = where + " imports " + std::to_string(table.variableCount) +
                " variables; only functions can be imported";
        return false;
    }
    const uint64_t count = table.functionCount;
    if (count == 0) {
        return true;
    }
    if (!identifierAligned(table.nids) || !bounds.holds(table.nids, count * sizeof(uint32_t))) {
        error = where + " has its " + std::to_string(count) + " identifiers outside the module or not word-aligned";
        return false;
    }
    if (!wordAligned(table.slots) || !bounds.holds(table.slots, count * sizeof(PspImportSlot), Use::write)) {
        error = where + " has its " + std::to_string(count) +
                " slots outside the module's writable data or not word-aligned";
        return false;
    }
    const std::string tableLabel = "import table " + std::to_string(index);
    readRanges.push_back(rangeOf(table.nids, count * sizeof(uint32_t), tableLabel + "'s identifiers"));
    slotRanges.push_back(rangeOf(table.slots, count * sizeof(PspImportSlot), tableLabel + "'s slots"));
    return true;
}

// Looks each identifier of a checked import table up in the host layer's table of calls; false
// naming the first one it does not know.
bool findImportedCalls(const SceLibraryStubTable& table, const std::string& name, std::vector<Binding>& bindings,
                       std::string& error) {
    for (uint64_t entry = 0; entry < table.functionCount; ++entry) {
        const uint32_t nid = table.nids[entry];
        const HostCall* call = hostFindCall(nid);
        if (call == nullptr) {
            error = name + " imports the unknown function " + hex(nid) + " from library " +
                    quoted(table.libraryName) + ": the module cannot be loaded";
            return false;
        }
        ModuleImport import;
        import.library = table.libraryName;
        import.name = call->name;
        import.nid = nid;
        import.slot = &table.slots[entry];
        bindings.emplace_back(import, call);
    }
    return true;
}

// No slot may lie on a range the loader reads nor on another table's slots.
bool checkSlotsApart(const std::vector<Range>& readRanges, const std::vector<Range>& slotRanges,
                     const std::string& name, std::string& error) {
    for (size_t slots = 0; slots < slotRanges.size(); ++slots) {
        const Range& written = slotRanges[slots];
        std::vector<Range> others = readRanges;
        others.insert(others.end(), slotRanges.begin() + slots + 1, slotRanges.end());
        for (const Range& other : others) {
            if (written.start < other.end && other.start < written.end) {
                error = name + ": " + written.what + " overlap " + other.what;
                return false;
            }
        }
    }
    return true;
}

// Checks the import tables and binds every slot; nothing is written unless every
// identifier is known and no slot lies on a table, an identifier list or another slot.
bool bindImports(const ModuleBounds& bounds, const SceModuleInfo& info, const std::string& name,
                 std::vector<Range> readRanges, std::vector<ModuleImport>& imports, std::string& error) {
    if (!checkTableRange(bounds, info.importStart, info.importEnd, sizeof(SceLibraryStubTable), "import", name,
                         error)) {
        return false;
    }
    const uintptr_t importBytes =
        reinterpret_cast<uintptr_t>(info.importEnd) - reinterpret_cast<uintptr_t>(info.importStart);
    readRanges.push_back(rangeOf(info.importStart, importBytes, "the import tables"));
    std::vector<Range> slotRanges;
    std::vector<Binding> bindings;
    int index = 0;
    for (const SceLibraryStubTable* table = info.importStart; table != info.importEnd; ++table, ++index) {
        if (!checkImportTable(bounds, *table, index, name, readRanges, slotRanges, error) ||
            !findImportedCalls(*table, name, bindings, error)) {
            return false;
        }
    }
    if (!checkSlotsApart(readRanges, slotRanges, name, error)) {
        return false;
    }
    for (auto& [import, call] : bindings) {
        *import.slot = call->address;
        imports.push_back(import);
    }
    return true;
}

// Runs a module entry on a thread of its own, as the loader does. The block handed to the
// thread holds a heap pointer to its share of this record, then the caller's argument block:
// the record outlives a caller that stopped waiting.
struct EntryCall {
    PspModuleEntry entry;
    std::promise<int> result;
};

int moduleEntryThread(SceSize argLength, void* argPointer) {
    std::shared_ptr<EntryCall>* share = nullptr;
    std::memcpy(&share, argPointer, sizeof share);
    const std::shared_ptr<EntryCall> call = std::move(*share);
    delete share;
    const SceSize length = argLength - sizeof share;
    void* arguments = length == 0 ? nullptr : static_cast<char*>(argPointer) + sizeof share;
    call->result.set_value(call->entry(length, arguments));
    return 0;
}

// The entry's result; none when a deadline is given and the entry has not returned by then.
std::optional<int> runModuleEntry(const LoadedModule& module, uint32_t nid, const char* threadName,
                                  SceSize argLength, void* argPointer,
                                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    const void* address = findModuleExport(module, nid);
    if (address == nullptr) {
        return SCE_KERNEL_ERROR_ERROR;
    }
    auto call = std::make_shared<EntryCall>();
    call->entry = reinterpret_cast<PspModuleEntry>(const_cast<void*>(address));
    std::future<int> result = call->result.get_future();
    auto* share = new std::shared_ptr<EntryCall>(call);
    std::vector<char> block(sizeof share + argLength);
    std::memcpy(block.data(), &share, sizeof share);
    if (argLength > 0 && argPointer != nullptr) {
        std::memcpy(block.data() + sizeof share, argPointer, argLength);
    }
    const SceUID thread = sceKernelCreateThread(threadName, moduleEntryThread, moduleThreadPriority,
                                                moduleThreadStackSize, PSP_THREAD_ATTR_USER, nullptr);
    if (thread < 0) {
        delete share;
        return thread;
    }
    const int started = sceKernelStartThread(thread, static_cast<SceSize>(block.size()), block.data());
    if (started < 0) {
        delete share;
        return started;
    }
    if (deadline && result.wait_until(*deadline) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

}  // namespace

bool loadModule(const std::string& path, LoadedModule& module, std::string& error) {
    module = LoadedModule{};
    if (!checkElfFile(path, error)) {
        return false;
    }
    const std::string name = quoted(path);
    // A path without a slash would be searched for in the library path: name it exactly.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot load " + name + ": " + (reason != nullptr ? printableText(reason) : "unknown error");
        return false;
    }
    auto fail = [&](const std::string& message) {
        dlclose(handle);
        error = message;
        return false;
    };
    link_map* object = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &object) != 0 || object == nullptr) {
        return fail("cannot load " + name + ": its loaded segments cannot be found");
    }
    std::vector<Segment> segments;
    SegmentSearch search{object, &segments};
    dl_iterate_phdr(collectSegments, &search);
    const ModuleBounds bounds(std::move(segments));

    dlerror();
    const auto* info = static_cast<const SceModuleInfo*>(dlsym(handle, "module_info"));
    if (info == nullptr) {
        return fail(name + " is not a module file: it exports no module_info");
    }
    if (!wordAligned(info) || !bounds.holds(info, sizeof *info)) {
        return fail(name + " is not a module file: its module_info lies outside it");
    }
    if (std::memchr(info->name, 0, sizeof info->name) == nullptr) {
        return fail(name + ": malformed module_info: the module name has no terminating zero");
    }
    std::vector<Range> readRanges = {rangeOf(info, sizeof *info, "module_info")};
    if (!checkExports(bounds, *info, name, readRanges, error)) {
        return fail(error);
    }
    const uintptr_t exportBytes =
        reinterpret_cast<uintptr_t>(info->exportEnd) - reinterpret_cast<uintptr_t>(info->exportStart);
    readRanges.push_back(rangeOf(info->exportStart, exportBytes, "the export tables"));
    std::vector<ModuleImport> imports;
    if (!bindImports(bounds, *info, name, std::move(readRanges), imports, error)) {
        return fail(error);
    }
    module.path = path;
    module.handle = handle;
    module.info = info;
    module.imports = std::move(imports);
    return true;
}

void unloadModule(LoadedModule& module) {
    if (module.handle != nullptr) {
        dlclose(module.handle);
    }
    module = LoadedModule{};
}

const void* findModuleExport(const LoadedModule& module, uint32_t nid) {
    if (module.info == nullptr) {
        return nullptr;
    }
    for (const SceLibraryEntryTable* table = module.info->exportStart; table != module.info->exportEnd; ++table) {
        if (table->libraryName != nullptr) {
            continue;
        }
        const uint32_t count = uint32_t{table->functionCount} + table->variableCount;
        const auto* nids = static_cast<const uint32_t*>(table->entries);
        for (uint32_t entry = 0; entry < count; ++entry) {
            if (nids[entry] == nid) {
                return reinterpret_cast<const void*>(exportAddress(table->entries, count, entry));
            }
        }
    }
    return nullptr;
}

int startModule(const LoadedModule& module, SceSize argLength, void* argPointer) {
    return *runModuleEntry(module, PSP_NID_MODULE_START, "module_start", argLength, argPointer);
}

int stopModule(const LoadedModule& module, SceSize argLength, void* argPointer) {
    if (findModuleExport(module, PSP_NID_MODULE_STOP) == nullptr) {
        return 0;
    }
    return *runModuleEntry(module, PSP_NID_MODULE_STOP, "module_stop", argLength, argPointer);
}

bool stopModuleBefore(const LoadedModule& module, std::chrono::steady_clock::time_point deadline, int& result) {
    result = 0;
    if (findModuleExport(module, PSP_NID_MODULE_STOP) == nullptr) {
        return true;
    }
    const std::optional<int> stopped =
        runModuleEntry(module, PSP_NID_MODULE_STOP, "module_stop", 0, nullptr, deadline);
    if (stopped) {
        result = *stopped;
    }
    return stopped.has_value();
}
