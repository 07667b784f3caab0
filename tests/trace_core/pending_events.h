// Pending events as an installer lays them out in the event area, for the tests and the
// fuzz targets: the descriptor pointer (a word), the time, one 32-bit word per recorded
// register, the data, and zero filler up to a whole number of words.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "trace/trace_records.h"

inline void appendEventBytes(std::vector<uint8_t>& area, const void* bytes, size_t count) {
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    area.insert(area.end(), first, first + count);
}

// The descriptor pointer and the time, each at its offset from the entry's start (the area
// so far holds whole entries).
inline void appendEventHead(std::vector<uint8_t>& area, const EventDescriptor* descriptor, uint32_t time) {
    appendEventBytes(area, &descriptor, sizeof descriptor);
    appendEventBytes(area, &time, sizeof time);
}

inline void appendEventRegister(std::vector<uint8_t>& area, uint32_t word) {
    appendEventBytes(area, &word, sizeof word);
}

// Zero filler that ends the entry on a word boundary.
inline void padEventToWord(std::vector<uint8_t>& area) {
    area.resize((area.size() + PSP_WORD_BYTES - 1) / PSP_WORD_BYTES * PSP_WORD_BYTES, 0);
}

// One whole entry.
inline void appendPendingEvent(std::vector<uint8_t>& area, const EventDescriptor* descriptor, uint32_t time,
                               const std::vector<uint32_t>& registers, const std::vector<uint8_t>& data = {}) {
    appendEventHead(area, descriptor, time);
    for (uint32_t word : registers) {
        appendEventRegister(area, word);
    }
    appendEventBytes(area, data.data(), data.size());
    padEventToWord(area);
}
