// The page docs/trace-hookable-calls.md, made from the call tables (platform/*.h through
// PSP_ALL_CALLS): every call a trace configuration can hook, its argument words as the
// adaptors pack them, and a configuration line with type codes that suit its parameters.
#pragma once

#include <string>
#include <vector>

// One hookable call and the configuration line suggested for it.
struct HookableCall {
    std::string library;
    std::string name;
    std::string result;
    std::string words;       // "a0 `fd` SceUID, a1 unused, ..."
    std::string configLine;  // "call NAME ARGCOUNT TYPES logBefore+logAfter"
};

// Every call of the tables, in the tables' order.
std::vector<HookableCall> hookableCalls();

// The whole markdown page.
std::string hookableCallsPage();
