/*
 * Copies a string into a new one, letting printable ASCII and whole UTF-8 sequences through and
 * writing each other byte as an escape. printableText walks the text, asks printableSequenceLength
 * about bytes from 0x80 up and hands what is rejected to appendEscaped. A rejected byte moves the
 * walk on by one only, so the bytes after it are judged afresh.
 */
#include "host/printable_text.h"

#include <cstdio>

namespace {

void appendEscaped(std::string& out, unsigned char byte) {
    // Four characters and the closing zero: byte 0x1B gives \x1B.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
}

// The length of the valid UTF-8 sequence of two to four bytes at text[at] that encodes no C1
// control character; 0 when there is none.
size_t printableSequenceLength(const std::string& text, size_t at) {
    const auto byte = [&](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned long lowest = 0;
    unsigned long code = 0;
    // 0xC0 and 0xC1 could start only overlong forms, so they fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, lowest = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, lowest = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, lowest = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t index = 1; index < length; ++index) {
        if ((byte(at + index) & 0xC0u) != 0x80u) {
            return 0;
        }
        // Six bits per continuation byte: C3 A9 gives 0x03, then 0xC0 | 0x29 = 0xE9.
        code = (code << 6) | (byte(at + index) & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    const bool c1Control = code >= 0x80 && code <= 0x9F;
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
    if (code < lowest || code > 0x10FFFF || surrogate || c1Control) {
        return 0;
    }
    return length;
}

}  // namespace

std::string printableText(const std::string& text, Newlines newlines) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte >= 0x20 && byte < 0x7F) || (byte == '\n' && newlines == Newlines::keep)) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const size_t length = byte >= 0x80 ? printableSequenceLength(text, at) : 0;
        if (length == 0) {
            appendEscaped(out, byte);
            ++at;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}
