// Text from a file or a module that the runner puts into its own messages, made safe for a
// terminal: a module file chooses its library names and, through the dynamic loader's messages,
// other bytes too, and must not be able to send escape sequences or break a message into lines.
#pragma once

#include <string>

// The text with every control character (C0, DEL, the C1 range U+0080 to U+009F) and every byte
// that is not part of valid UTF-8 written as \xNN; printable ASCII and other valid UTF-8 stay.
// Newlines are kept when keepNewlines is set (for passing on whole output), escaped otherwise.
enum class Newlines { escape, keep };
std::string printableText(const std::string& text, Newlines newlines = Newlines::escape);
