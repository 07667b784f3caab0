#include "host/address_layout.h"

#include <sys/personality.h>
#include <unistd.h>

namespace {

// personality's argument that reads the current persona without changing it.
constexpr unsigned long queryPersona = 0xFFFFFFFF;

}  // namespace

void runWithoutAddressRandomisation(char** argv) {
    const int persona = personality(queryPersona);
    if (persona == -1 || (persona & ADDR_NO_RANDOMIZE) != 0) {
        return;
    }
    if (personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1) {
        return;
    }
    // A system that accepts the call but keeps the flag off would otherwise run this again
    // in the new image, for ever.
    if ((personality(queryPersona) & ADDR_NO_RANDOMIZE) == 0) {
        return;
    }
    execv("/proc/self/exe", argv);
    personality(static_cast<unsigned long>(persona));
}
