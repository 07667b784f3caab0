// The hex-dump writer.
#include "trace/hex_dump.h"

#include "trace/log_writer.h"
#include "trace/text.h"

static const int32_t groupBytes = 16;

char* appendHexDump(char* lineStart, char* position, char* limit, const uint8_t* bytes, int32_t count,
                    uint32_t following, const char* columnOpen) {
    for (int32_t index = 0; index < count; index++) {
        if (index % groupBytes != 0) {
            position = appendCharacter(position, limit, ' ');
        }
        position = appendHex(position, limit, bytes[index], 2);
        bool groupEnds = index % groupBytes == groupBytes - 1;
        // With following 0, a count of 20 closes the group at index 15 (16 < 20) and leaves bytes
        // 16 to 19 open, while a count of 16 closes nothing.
        if (groupEnds && (index + 1 < count || following != 0)) {
            position = appendString(position, limit, columnOpen);
            // At index 31 this runs over bytes 16 to 31.
            for (int32_t column = index + 1 - groupBytes; column <= index; column++) {
                uint8_t byte = bytes[column];
                position = appendCharacter(position, limit, byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
            }
            position = appendCharacter(position, limit, '<');
            // writeLine hands back lineStart, so text the caller put before position appears on
            // the first line only.
            position = writeLine(lineStart, position);
        }
    }
    return position;
}
