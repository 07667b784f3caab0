// Runs psphost on mutated copies of module files and counts how each run ended. For each file:
// every one-field change of the ELF header, of each program header and of each dynamic entry
// (the field set to 0, to all ones, to 0x12345 and to the file's size plus one), then a number of
// random changes of 1 to 8 bytes from a fixed seed. Each copy runs as
//
//     psphost --card SCRATCH --timeout N --script QUIT_SCRIPT COPY
//
// and is counted as: ran (status 0); refused (status 1 with one "psphost: " line on standard
// error besides the no-Landlock notice); signal (ended by a signal); 127 (status 127, the dynamic
// loader's fatal error); crashed (status 5: the mutated module crashed while it ran, and the
// runner reported it); timed out (status 4: the mutated module ignored the quit and the runner's
// own --timeout ended it); hung (killed by the harness 10 s after that); other (any other end,
// listed). Run by hand (docs/runner.md):
//
//     build/default/tests/runner/module_mutation_harness [--jobs N] [--timeout S] [--random N]
//         [--seed S] [--parts header,program,dynamic,random] [--list] MODULE_FILE...
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/exit_status.h"
#include "tests/runner/run_process.h"

namespace {

// One changed copy, kept as a label for --list and the bytes to overwrite, so that the whole list
// can be built without holding a full copy of the file for each run. The bytes are applied in
// order: where an offset occurs twice, the later value wins.
struct Mutation {
    std::string what;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // offset, new value
};

// A place in the file to overwrite. The size is at most 8, since mutationsOf handles field values
// as uint64_t.
struct Field {
    std::string name;
    size_t offset;
    size_t size;
};

// The fields of a header record at offset, given as (name, member offset, size).
void addFields(std::vector<Field>& fields, const std::string& prefix, size_t offset,
               std::initializer_list<std::tuple<const char*, size_t, size_t>> members) {
    for (const auto& [name, memberOffset, size] : members) {
        // For example, with the program headers at byte 64 of a 64-bit file, phdr[1] starts at 64
        // + 56 = 120 and its p_offset, 8 bytes in, lies at 128.
        fields.push_back({prefix + name, offset + memberOffset, size});
    }
}

// Label, offset and size all come from the one member name, so they cannot disagree.
#define MEMBER(Record, member) std::make_tuple(#member, offsetof(Record, member), sizeof(Record::member))

// Walks the unchanged file to find what to mutate. It uses the record layouts of the harness's own
// build, so the modules must have the same word size as the harness. Each table walk stops where
// the file ends, so every field returned lies inside the bytes.
std::vector<Field> fieldsOf(const std::string& bytes, const std::set<std::string>& parts) {
    std::vector<Field> fields;
    ElfW(Ehdr) header;
    if (bytes.size() < sizeof header) {
        // A file too short for a header has no fields; random changes are still made to it unless
        // it is empty.
        return fields;
    }
    std::memcpy(&header, bytes.data(), sizeof header);
    if (parts.count("header") != 0) {
        // The identification bytes form an array in the header, so they are listed by index. The
        // four magic bytes are not among them and change only in the random part.
        fields.push_back({"e_ident[EI_CLASS]", EI_CLASS, 1});
        fields.push_back({"e_ident[EI_DATA]", EI_DATA, 1});
        fields.push_back({"e_ident[EI_VERSION]", EI_VERSION, 1});
        fields.push_back({"e_ident[EI_OSABI]", EI_OSABI, 1});
        addFields(fields, "", 0,
                              {MEMBER(ElfW(Ehdr), e_type), MEMBER(ElfW(Ehdr), e_machine),
                               MEMBER(ElfW(Ehdr), e_version), MEMBER(ElfW(Ehdr), e_entry),
                               MEMBER(ElfW(Ehdr), e_phoff), MEMBER(ElfW(Ehdr), e_shoff),
                               MEMBER(ElfW(Ehdr), e_flags), MEMBER(ElfW(Ehdr), e_ehsize),
                               MEMBER(ElfW(Ehdr), e_phentsize), MEMBER(ElfW(Ehdr), e_phnum),
                               MEMBER(ElfW(Ehdr), e_shentsize), MEMBER(ElfW(Ehdr), e_shnum),
                               MEMBER(ElfW(Ehdr), e_shstrndx)});
    }
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        const size_t at = header.e_phoff + index * sizeof(ElfW(Phdr));
        // Later headers lie further on still, so the walk can stop at the first one that does not
        // fit.
        if (at + sizeof(ElfW(Phdr)) > bytes.size()) {
            break;
        }
        if (parts.count("program") != 0) {
            addFields(fields, "phdr[" + std::to_string(index) + "].", at,
                                  {MEMBER(ElfW(Phdr), p_type), MEMBER(ElfW(Phdr), p_flags),
                                   MEMBER(ElfW(Phdr), p_offset), MEMBER(ElfW(Phdr), p_vaddr),
                                   MEMBER(ElfW(Phdr), p_paddr), MEMBER(ElfW(Phdr), p_filesz),
                                   MEMBER(ElfW(Phdr), p_memsz), MEMBER(ElfW(Phdr), p_align)});
        }
        ElfW(Phdr) segment;
        std::memcpy(&segment, bytes.data() + at, sizeof segment);
        // The program headers are walked even when only "dynamic" was asked for, because the
        // dynamic table is found through its PT_DYNAMIC header.
        if (segment.p_type != PT_DYNAMIC || parts.count("dynamic") == 0) {
            continue;
        }
        // Counts only entries that fit whole in the segment: with 16-byte entries, 40 bytes give
        // entries 0 and 1.
        for (size_t entry = 0; (entry + 1) * sizeof(ElfW(Dyn)) <= segment.p_filesz; ++entry) {
            const size_t entryAt = segment.p_offset + entry * sizeof(ElfW(Dyn));
            if (entryAt + sizeof(ElfW(Dyn)) > bytes.size()) {
                break;
            }
            ElfW(Dyn) dynamic;
            std::memcpy(&dynamic, bytes.data() + entryAt, sizeof dynamic);
            // d_un is a union of a number and an address in the same bytes, so it is changed as
            // one field and labelled by hand.
            addFields(fields, "dyn[" + std::to_string(entry) + "].", entryAt,
                                 {MEMBER(ElfW(Dyn), d_tag), std::make_tuple("d_val", offsetof(ElfW(Dyn), d_un),
                                                                            sizeof(ElfW(Dyn)::d_un))});
            // Checked after the entry's fields were added, so the terminator is mutated too:
            // changing its tag takes away the end of the table. Anything behind it is left alone.
            if (dynamic.d_tag == DT_NULL) {
                break;
            }
        }
    }
    return fields;
}

// The same file, parts, count and seed give the same list in the same order, so a label printed by
// --list can be reproduced.
std::vector<Mutation> mutationsOf(const std::string& bytes, const std::set<std::string>& parts, int randomCount,
                                  uint64_t seed) {
    std::vector<Mutation> mutations;
    const uint64_t pastTheFile = bytes.size() + 1;
    const std::pair<const char*, uint64_t> values[] = {
        {"0", 0}, {"all ones", ~uint64_t{0}}, {"0x12345", 0x12345}, {"size+1", pastTheFile}};
    for (const Field& field : fieldsOf(bytes, parts)) {
        uint64_t original = 0;
        // Copying the low bytes into a zeroed 64-bit value gives the field's number on a
        // little-endian machine, the byte order the writes below use as well.
        std::memcpy(&original, bytes.data() + field.offset, field.size);
        // Holds the values after they are cut to the field's size, because different values can
        // become equal there.
        std::set<uint64_t> tried;
        for (const auto& [label, value] : values) {
            // Shifting a 64-bit value by 64 is undefined, so the 8-byte field has its own mask.
            // For 2 bytes the formula gives 0xFFFF.
            const uint64_t mask = field.size == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * field.size)) - 1;
            const uint64_t cut = value & mask;
            // Skips values that change nothing or repeat an earlier one. In a one-byte field
            // 0x12345 is cut to 0x45; with a file of 0x1244 bytes, size+1 is 0x1245 and also
            // becomes 0x45, so it is run once. A field therefore gives at most four mutations.
            if (cut == (original & mask) || !tried.insert(cut).second) {
                continue;
            }
            Mutation mutation{field.name + " = " + label, {}};
            for (size_t byte = 0; byte < field.size; ++byte) {
                // Lowest byte first: 0x2345 is stored as 0x45, then 0x23.
                mutation.bytes.push_back({field.offset + byte, static_cast<uint8_t>(cut >> (8 * byte))});
            }
            mutations.push_back(mutation);
        }
    }
    // An empty file is left out because the offset is taken modulo its size.
    if (parts.count("random") != 0 && !bytes.empty()) {
        // One generator serves all random mutations in turn, so a larger --random keeps the
        // earlier ones unchanged and adds new ones after them.
        std::mt19937_64 random(seed);
        for (int index = 0; index < randomCount; ++index) {
            Mutation mutation;
            const int count = static_cast<int>(random() % 8) + 1;
            std::ostringstream what;
            what << "random " << index << ":";
            for (int change = 0; change < count; ++change) {
                const size_t offset = random() % bytes.size();
                const auto value = static_cast<uint8_t>(random());
                mutation.bytes.push_back({offset, value});
                what << " [" << offset << "]=" << static_cast<unsigned>(value);
            }
            mutation.what = what.str();
            mutations.push_back(mutation);
        }
    }
    return mutations;
}

enum class Outcome { ran, refused, crashed, timedOut, signal, status127, hung, other };
// Indexed by the enum's value, so both lists must keep the same order and length.
const char* const outcomeNames[] = {"ran", "refused", "crashed", "timed out", "signal", "127", "hung", "other"};

// A slot for one child process. A pid of -1 marks it free; mutation is the index of the change
// being run. killed is set when the harness ends the run itself, which the wait status alone could
// not tell from a signal of the run's own.
struct Run {
    pid_t pid = -1;
    size_t mutation = 0;
    std::chrono::steady_clock::time_point killAt;
    bool killed = false;
};

bool oneRefusalLine(const std::string& err) {
    std::istringstream lines(err);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // The notice is dropped before the prefix is tested, so it neither counts as the refusal
        // nor spoils it.
        if (line.find("the module runs without the sandbox") != std::string::npos) {
            continue;
        }
        if (line.rfind("psphost: ", 0) != 0) {
            return false;
        }
        ++count;
    }
    // Silence is not a refusal, and neither are two messages.
    return count == 1;
}

// The order of the tests matters. A run killed by the harness also counts as ended by a signal, so
// killed comes first; WEXITSTATUS has a meaning only after a normal exit, so signals come before
// it. A failed status without exactly one refusal line falls through to other.
Outcome classify(int status, bool killed, const std::string& err) {
    if (killed) {
        return Outcome::hung;
    }
    if (WIFSIGNALED(status)) {
        return Outcome::signal;
    }
    const int code = WEXITSTATUS(status);
    if (code == exitCode(ExitStatus::ended)) {
        return Outcome::ran;
    }
    if (code == exitCode(ExitStatus::failed) && oneRefusalLine(err)) {
        return Outcome::refused;
    }
    if (code == 127) {
        return Outcome::status127;
    }
    if (code == exitCode(ExitStatus::moduleCrashed)) {
        return Outcome::crashed;
    }
    if (code == exitCode(ExitStatus::timedOut)) {
        return Outcome::timedOut;
    }
    return Outcome::other;
}

// The timeout stays text because it is handed to psphost as given; runAll converts it only to work
// out its own deadline.
struct Settings {
    std::string psphost = PSPHOST_PATH;
    int jobs = 4;
    std::string timeout = "10";
    int randomCount = 1000;
    uint64_t seed = 1;
    std::set<std::string> parts = {"header", "program", "dynamic", "random"};
    bool list = false;
};

// Runs every mutation of one module file, at most settings.jobs at once; returns the counts.
std::map<Outcome, int> runAll(const std::string& modulePath, const Settings& settings, const std::string& scratch) {
    const std::string original = readTextFile(modulePath);
    const std::vector<Mutation> mutations = mutationsOf(original, settings.parts, settings.randomCount, settings.seed);
    writeTextFile(scratch + "/quit.txt", "quit\n");
    std::map<Outcome, int> counts;
    std::vector<Run> slots(settings.jobs);
    // Files are named by slot, such as "0-module.so", so runs at the same time never share one and
    // later runs reuse them.
    const auto slotPath = [&](size_t slot, const std::string& name) {
        return scratch + "/" + std::to_string(slot) + "-" + name;
    };
    size_t next = 0;
    size_t running = 0;
    // The extra 10 s let the runner's own timeout act first: "10" gives 10 * 1000 + 10000 = 20000
    // ms.
    const auto bound = std::chrono::milliseconds(static_cast<long>(std::stod(settings.timeout) * 1000) + 10000);
    // Goes on after the last mutation has been started, until every child has been collected.
    while (next < mutations.size() || running > 0) {
        for (size_t slot = 0; slot < slots.size() && next < mutations.size(); ++slot) {
            if (slots[slot].pid > 0) {
                continue;
            }
            // Every copy starts from the original, so changes do not add up.
            std::string bytes = original;
            for (const auto& [offset, value] : mutations[next].bytes) {
                bytes[offset] = static_cast<char>(value);
            }
            const std::string copy = slotPath(slot, "module.so");
            writeTextFile(copy, bytes);
            // Made beforehand, so that standard error holds only what the run itself printed.
            const std::string card = slotPath(slot, "ms0");
            mkdir(card.c_str(), 0755);
            const std::string errPath = slotPath(slot, "err");
            const pid_t child = fork();
            if (child == 0) {
                const int null = open("/dev/null", O_RDWR);
                // O_TRUNC clears what the slot's previous run printed, which would otherwise be
                // classified with this one.
                const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(err, STDERR_FILENO);
                // Gives the child a process group of its own, so that the kill below also reaches
                // processes it has started.
                setpgid(0, 0);
                execl(settings.psphost.c_str(), settings.psphost.c_str(), "--card", card.c_str(), "--timeout",
                      settings.timeout.c_str(), "--script", (scratch + "/quit.txt").c_str(), copy.c_str(),
                      static_cast<char*>(nullptr));
                // Reached only if execl fails. _exit skips the harness's destructors and buffered
                // output, which belong to the parent; status 126 is counted as other.
                _exit(126);
            }
            slots[slot] = {child, next, std::chrono::steady_clock::now() + bound, false};
            ++next;
            ++running;
        }
        int status = 0;
        // Does not block, because deadlines must be checked while children are still running. With
        // nothing to collect, the turn ends in a short sleep instead of spinning.
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) {
            const auto now = std::chrono::steady_clock::now();
            for (Run& run : slots) {
                if (run.pid > 0 && !run.killed && now > run.killAt) {
                    kill(-run.pid, SIGKILL);
                    // Covers a child that has not reached setpgid yet, for which there is no group
                    // to signal.
                    kill(run.pid, SIGKILL);
                    // The slot stays taken until waitpid reports the child; the flag keeps it from
                    // being signalled again and makes classify return hung.
                    run.killed = true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        for (size_t slot = 0; slot < slots.size(); ++slot) {
            if (slots[slot].pid != ended) {
                continue;
            }
            // Must be read before the slot is freed, since the next run in it overwrites the file.
            const std::string err = readTextFile(slotPath(slot, "err"));
            const Outcome outcome = classify(status, slots[slot].killed, err);
            ++counts[outcome];
            // Lists only the unexpected ends, each with the first line of its standard error.
            if (settings.list && outcome != Outcome::ran && outcome != Outcome::refused) {
                std::printf("  %s: %s (status 0x%x) %s\n", outcomeNames[static_cast<int>(outcome)],
                            mutations[slots[slot].mutation].what.c_str(), static_cast<unsigned>(status),
                            err.substr(0, err.find('\n')).c_str());
            }
            slots[slot].pid = -1;
            --running;
        }
    }
    return counts;
}

// Returns false, which brings up the usage text, for an unknown option or when no module file is
// given. An option that lacks its value matches none of the named branches and ends up in the "--"
// test as unknown. Options and files may be mixed in any order.
bool parseArguments(int argc, char** argv, Settings& settings, std::vector<std::string>& modules) {
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        const bool hasValue = index + 1 < argc;
        if (argument == "--jobs" && hasValue) {
            // atoi gives 0 for text that is not a number. With no slots runAll could start nothing
            // and would loop forever, so at least one is kept.
            settings.jobs = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--timeout" && hasValue) {
            settings.timeout = argv[++index];
        } else if (argument == "--random" && hasValue) {
            settings.randomCount = std::atoi(argv[++index]);
        } else if (argument == "--seed" && hasValue) {
            settings.seed = std::strtoull(argv[++index], nullptr, 10);
        } else if (argument == "--psphost" && hasValue) {
            settings.psphost = argv[++index];
        } else if (argument == "--parts" && hasValue) {
            // The given parts replace the default set instead of adding to it.
            settings.parts.clear();
            std::istringstream parts(argv[++index]);
            std::string part;
            while (std::getline(parts, part, ',')) {
                settings.parts.insert(part);
            }
        } else if (argument == "--list") {
            settings.list = true;
        } else if (argument.rfind("--", 0) == 0) {
            return false;
        } else {
            modules.push_back(argument);
        }
    }
    return !modules.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::vector<std::string> modules;
    if (!parseArguments(argc, argv, settings, modules)) {
        std::fprintf(stderr,
                     "usage: module_mutation_harness [--jobs N] [--timeout S] [--random N] [--seed S] "
                     "[--parts header,program,dynamic,random] [--psphost PATH] [--list] MODULE_FILE...\n");
        return 2;
    }
    // Shared by all modules. That works because runAll returns only when none of its children is
    // left.
    TemporaryDirectory scratch;
    bool clean = true;
    std::printf("%-28s %7s %7s %7s %7s %9s %7s %7s %7s %7s\n", "module file", "runs", "ran", "refused", "crashed",
                "timed out", "signal", "127", "hung", "other");
    for (const std::string& module : modules) {
        if (settings.list) {
            std::printf("%s:\n", module.c_str());
        }
        const std::map<Outcome, int> counts = runAll(module, settings, scratch.path());
        int runs = 0;
        for (const auto& [outcome, count] : counts) {
            // Each run is counted under exactly one outcome, so the sum is the number of
            // mutations.
            runs += count;
        }
        const auto count = [&](Outcome outcome) {
            // An outcome that never occurred has no entry in the map and counts as 0.
            const auto found = counts.find(outcome);
            return found == counts.end() ? 0 : found->second;
        };
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        const std::string name = module.substr(module.rfind('/') + 1);
        std::printf("%-28s %7d %7d %7d %7d %9d %7d %7d %7d %7d\n", name.c_str(), runs, count(Outcome::ran),
                    count(Outcome::refused), count(Outcome::crashed), count(Outcome::timedOut), count(Outcome::signal),
                    count(Outcome::status127), count(Outcome::hung), count(Outcome::other));
        // Shows each row as soon as its module is done, even when the output goes to a pipe or a
        // file.
        std::fflush(stdout);
        // One bad module is remembered while the rest still run. Crashed, timed-out and other runs
        // appear in the table but do not change the exit status.
        clean = clean && count(Outcome::signal) == 0 && count(Outcome::status127) == 0 && count(Outcome::hung) == 0;
    }
    // Non-zero when any run died of a signal, ended with 127 or hung: what the runner must never do.
    return clean ? 0 : 1;
}
