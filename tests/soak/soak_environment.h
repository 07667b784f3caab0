// The soaks' counts and seeds from the environment.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// A number from the environment, or the fallback when the variable is unset or empty. A
// value that is not a whole number from minimum to maximum fails the test instead of
// running some other count.
inline bool environmentNumber(const char* name, uint32_t fallback, uint32_t minimum, uint32_t maximum,
                              uint32_t& number) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) {
        number = fallback;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != 0 || errno != 0 || value < minimum || value > maximum) {
        ADD_FAILURE() << name << "=" << text << " is not a whole number from " << minimum << " to " << maximum;
        return false;
    }
    number = static_cast<uint32_t>(value);
    return true;
}
