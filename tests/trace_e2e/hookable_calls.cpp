#include "tests/trace_e2e/hookable_calls.h"

#include <cstddef>
#include <sstream>

#include "host/trace_adaptors.h"
#include "platform/pspcalls.h"
#include "trace/trace_records.h"

namespace {

// The console's names of the eight argument registers, in word order.
const char* const registerNames[8] = {"a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3"};

// The records whose suggested code depends on their layout; the build checks the layout.
static_assert(sizeof(SceKernelTimeval) == 8 && sizeof(SceKernelTimezone) == 8, "code 4 shows two 32-bit words");
static_assert(offsetof(SceKernelThreadInfo, size) == 0 && offsetof(SceKernelThreadOptParam, size) == 0,
              "code 5 takes the block's size from its first word");
static_assert(sizeof(SceCtrlData) == 16, "code 8 shows 16 bytes");

// A parameter as the table spells it.
struct Parameter {
    std::string type;
    std::string name;
};

// Splits "(const char* file, int flags)" into types and names; "(void)" has none.
std::vector<Parameter> parseParameters(const std::string& text) {
    std::string inner = text.substr(1, text.size() - 2);
    std::vector<Parameter> parameters;
    if (inner == "void") {
        return parameters;
    }
    std::stringstream pieces(inner);
    for (std::string piece; std::getline(pieces, piece, ',');) {
        size_t first = piece.find_first_not_of(' ');
        size_t nameStart = piece.find_last_of(" *");
        parameters.push_back({piece.substr(first, nameStart + 1 - first), piece.substr(nameStart + 1)});
    }
    return parameters;
}

// The text without its trailing blanks.
std::string trimmed(const std::string& text) {
    size_t last = text.find_last_not_of(' ');
    return text.substr(0, last + 1);
}

// The type code suggested for a parameter, by the type the table spells.
unsigned codeFor(const std::vector<Parameter>& parameters, size_t index) {
    const std::string type = trimmed(parameters[index].type);
    bool sizeFollows = index + 1 < parameters.size() && trimmed(parameters[index + 1].type) == "SceSize";
    if (type == "const char*") {
        return argString;
    }
    if (type == "const void*" && sizeFollows) {
        return argBlockSizedByNext;
    }
    if (type == "SceKernelTimeval*" || type == "SceKernelTimezone*") {
        return argIntPairPointer;
    }
    if (type == "SceKernelThreadInfo*" || type == "SceKernelThreadOptParam*") {
        return argSizedBlock;
    }
    if (type == "SceCtrlData*") {
        return argBlock16;
    }
    if (type == "int") {
        return argDecimal;
    }
    return argHex;
}

// What the table and the adaptors know of one call.
struct CallFacts {
    const char* library;
    const char* result;
    const char* name;
    const char* parameters;
    std::vector<size_t> positions;  // first word of each parameter
    std::vector<bool> doubleWords;  // whether each parameter takes a pair of words
    size_t wordsUsed;
};

template <typename Result, typename... Params>
CallFacts factsOf(Result (*)(Params...), const char* library, const char* result, const char* name,
                  const char* parameters) {
    auto positions = traceWords::wordPositions<Params...>();
    return {library,
            result,
            name,
            parameters,
            std::vector<size_t>(positions.begin(), positions.end()),
            {traceWords::isDoubleWord<Params>...},
            traceWords::wordsUsed<Params...>()};
}

#define HOOKABLE_CALL_FACTS(library, result, name, parameters, arguments) \
    factsOf(&name, #library, #result, #name, #parameters),

const std::vector<CallFacts>& allCallFacts() {
    static const std::vector<CallFacts> facts = {PSP_ALL_CALLS(HOOKABLE_CALL_FACTS)};
    return facts;
}

// The words column and the TYPES field of one call.
void describeWords(const CallFacts& call, std::string& words, std::string& types) {
    std::vector<Parameter> parameters = parseParameters(call.parameters);
    std::vector<std::string> wordText(call.wordsUsed, "unused");
    std::vector<unsigned> codes(call.wordsUsed, argHex);
    for (size_t index = 0; index < parameters.size(); ++index) {
        size_t word = call.positions[index];
        std::string shown = "`" + parameters[index].name + "` " + trimmed(parameters[index].type);
        codes[word] = codeFor(parameters, index);
        if (call.doubleWords[index]) {
            wordText[word] = shown + " low";
            wordText[word + 1] = shown + " high";
        } else {
            wordText[word] = shown;
        }
    }
    words.clear();
    types.clear();
    for (size_t word = 0; word < call.wordsUsed; ++word) {
        words += (word > 0 ? ", " : "") + std::string(registerNames[word]) + " " + wordText[word];
        types += (word > 0 ? "," : "") + std::to_string(codes[word]);
    }
    if (call.wordsUsed == 0) {
        words = "none";
        types = "-";
    }
}

}  // namespace

std::vector<HookableCall> hookableCalls() {
    std::vector<HookableCall> calls;
    for (const CallFacts& call : allCallFacts()) {
        std::string words;
        std::string types;
        describeWords(call, words, types);
        calls.push_back({call.library, call.name, call.result, words,
                         "call " + std::string(call.name) + " " + std::to_string(call.wordsUsed) + " " + types +
                             " logBefore+logAfter"});
    }
    return calls;
}

std::string hookableCallsPage() {
    std::ostringstream page;
    page << "# Calls a trace configuration can hook\n\n"
            "Generated from the call tables of `platform/*.h` (`PSP_ALL_CALLS`) by\n"
            "`tests/trace_e2e/hookable_calls.cpp`; do not edit by hand. The test\n"
            "`HookableCallsPage.matchesTheCallTables` fails when this page and the tables differ.\n"
            "Regenerate it with\n\n"
            "    cmake --build --preset default --target trace_hookable_calls_page\n\n"
            "The configuration's format is in docs/trace-installer.md. Every call of the tables has an\n"
            "adaptor, so each can be hooked. The words are the argument registers as the adaptors fill\n"
            "them: a 32-bit argument takes one word, a 64-bit one the next even-odd pair (low half first),\n"
            "skipping a word when needed; the line shows `ARGCOUNT` words from a0.\n\n"
            "The suggested line shows every word the call uses, with a type code chosen by the\n"
            "parameter's type as the table spells it: `const char*` 2 (string); `const void*` before a\n"
            "`SceSize` 12 (block sized by the next argument); `SceKernelTimeval*` and\n"
            "`SceKernelTimezone*` 4 (pointed-to pair); `SceKernelThreadInfo*` and\n"
            "`SceKernelThreadOptParam*` 5 (block sized by its first word); `SceCtrlData*` 8 (16-byte\n"
            "block); `int` 1 (decimal); anything else, unused words included, 0 (hex). A plain `void*`\n"
            "stays 0: a buffer the call fills holds old data before the call. Type codes:\n\n"
            "| code | shown as |\n|---|---|\n"
            "| 0 | hex number |\n| 1 | signed decimal number |\n| 2 | pointer and the string it points to |\n"
            "| 3 | pointer and the 32-bit word it points to |\n| 4 | pointer and the two 32-bit words it points to |\n"
            "| 5 | pointer and a hex dump of the block, sized by its first 32-bit word |\n"
            "| 6, 7, 8, 9, 10 | pointer and a hex dump of 264, 60, 16, 24, 384 bytes |\n"
            "| 11 | pointer and the socket address it points to |\n"
            "| 12 | pointer and a hex dump sized by the next argument |\n"
            "| 13 | pointer, then the video decoder block's dumps |\n| 14, 15 | nothing |\n\n"
            "| library | call | result | argument words | suggested configuration line |\n"
            "|---|---|---|---|---|\n";
    for (const HookableCall& call : hookableCalls()) {
        page << "| " << call.library << " | `" << call.name << "` | " << call.result << " | " << call.words << " | `"
             << call.configLine << "` |\n";
    }
    return page.str();
}
