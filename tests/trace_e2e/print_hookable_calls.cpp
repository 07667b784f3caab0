// Prints docs/trace-hookable-calls.md as the call tables make it (the build's
// trace_hookable_calls_page target writes it there).
#include <iostream>

#include "tests/trace_e2e/hookable_calls.h"

int main() {
    std::cout << hookableCallsPage();
    return std::cout.good() ? 0 : 1;
}
