#include "host/terminal_output_filter.h"

#include <algorithm>

namespace {

constexpr unsigned char escapeByte = 0x1b;
constexpr unsigned char bell = 0x07;
constexpr unsigned char cancel = 0x18;
constexpr unsigned char substitute = 0x1a;
constexpr unsigned char deleteByte = 0x7f;
// U+FFFD, in place of bytes that are not UTF-8.
const char replacementCharacter[] = "\xEF\xBF\xBD";

bool isParameterByte(unsigned char byte) {
    return byte >= 0x30 && byte <= 0x3f;
}
bool isIntermediateByte(unsigned char byte) {
    return byte >= 0x20 && byte <= 0x2f;
}
bool isFinalByte(unsigned char byte) {
    return byte >= 0x40 && byte <= 0x7e;
}
// The controls the view's output and ordinary text use.
bool isKeptControl(unsigned char byte) {
    return byte == '\n' || byte == '\r' || byte == '\t' || byte == '\b';
}

bool digitsAndSemicolons(const std::string& parameters) {
    return std::all_of(parameters.begin(), parameters.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
}

}  // namespace

void TerminalOutputFilter::pass(const char* data, size_t size, std::string& out) {
    out.reserve(out.size() + size);
    size_t index = 0;
    while (index < size) {
        if (state_ == State::ground) {
            // A run of printable ASCII, the bulk of any output, goes on in one piece.
            size_t end = index;
            while (end < size && static_cast<unsigned char>(data[end]) >= 0x20 &&
                   static_cast<unsigned char>(data[end]) < deleteByte) {
                ++end;
            }
            if (end > index) {
                out.append(data + index, end - index);
                index = end;
                continue;
            }
        }
        step(static_cast<unsigned char>(data[index]), out);
        ++index;
    }
}

void TerminalOutputFilter::finish(std::string& out) {
    if (state_ == State::utf8) {
        out += replacementCharacter;
    }
    state_ = State::ground;
}

std::string TerminalOutputFilter::restoreSequence() const {
    std::string sequence;
    if (attributesChanged_) {
        sequence += "\x1b[0m";
    }
    if (cursorHidden_) {
        sequence += "\x1b[?25h";
    }
    if (alternateScreen_) {
        sequence += "\x1b[?1049l";
    }
    return sequence;
}

void TerminalOutputFilter::step(unsigned char byte, std::string& out) {
    switch (state_) {
    case State::ground:
        ground(byte, out);
        return;
    case State::utf8:
        utf8Byte(byte, out);
        return;
    case State::escape:
        if (byte == '[') {
            state_ = State::controlSequence;
            sequenceLength_ = 0;
            intermediate_ = false;
        } else if (byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X') {
            state_ = State::string;  // OSC, DCS, APC, PM, SOS
        } else if (isIntermediateByte(byte)) {
            state_ = State::escapeIntermediate;
        } else if (byte >= 0x30 && byte <= 0x7e) {
            state_ = State::ground;  // a two-byte escape sequence, dropped
        } else {
            control(byte, out);
        }
        return;
    case State::escapeIntermediate:
        if (byte >= 0x30 && byte <= 0x7e) {
            state_ = State::ground;
        } else if (!isIntermediateByte(byte)) {
            control(byte, out);
        }
        return;
    case State::controlSequence:
    case State::overlongSequence:
        sequenceByte(byte, out);
        return;
    case State::string:
        // The string's content is dropped up to its end: BEL (which ends OSC), ST (ESC \, whose
        // ESC starts an escape sequence of its own here, as in the terminal), CAN or SUB.
        if (byte == bell || byte == cancel || byte == substitute) {
            state_ = State::ground;
        } else if (byte == escapeByte) {
            state_ = State::escape;
        }
        return;
    }
}

void TerminalOutputFilter::ground(unsigned char byte, std::string& out) {
    if ((byte >= 0x20 && byte < deleteByte) || isKeptControl(byte)) {
        out += static_cast<char>(byte);
        return;
    }
    if (byte == escapeByte) {
        state_ = State::escape;
        return;
    }
    if (byte < 0x80) {
        return;  // any other C0 control, and DEL
    }
    character_[0] = byte;
    characterLength_ = 1;
    if (byte >= 0xC2 && byte <= 0xDF) {
        characterNeeded_ = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        characterNeeded_ = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        characterNeeded_ = 4;
    } else {
        out += replacementCharacter;  // a continuation byte alone (C1 bytes among them), or no UTF-8 lead
        return;
    }
    state_ = State::utf8;
}

// A byte that is not part of the sequence under way, as the terminal takes it: ESC starts a new
// one, CAN and SUB cancel it, a C0 control acts at once and the sequence goes on; anything else
// ends the sequence and is read as text.
void TerminalOutputFilter::control(unsigned char byte, std::string& out) {
    if (byte == escapeByte) {
        state_ = State::escape;
    } else if (byte == cancel || byte == substitute) {
        state_ = State::ground;
    } else if (byte < 0x20) {
        if (isKeptControl(byte)) {
            out += static_cast<char>(byte);
        }
    } else if (byte != deleteByte) {
        state_ = State::ground;
        ground(byte, out);
    }
}

void TerminalOutputFilter::sequenceByte(unsigned char byte, std::string& out) {
    if (isParameterByte(byte)) {
        if (state_ == State::overlongSequence || intermediate_) {
            intermediate_ = true;  // a parameter after an intermediate byte: malformed, never kept
        } else if (sequenceLength_ < sequenceLimit) {
            sequence_[sequenceLength_++] = static_cast<char>(byte);
        } else {
            state_ = State::overlongSequence;
        }
    } else if (isIntermediateByte(byte)) {
        intermediate_ = true;
    } else if (isFinalByte(byte)) {
        if (state_ == State::controlSequence && !intermediate_) {
            endSequence(byte, out);
        }
        state_ = State::ground;
    } else {
        control(byte, out);
    }
}

void TerminalOutputFilter::endSequence(unsigned char finalByte, std::string& out) {
    const std::string parameters(sequence_, sequenceLength_);
    bool kept = false;
    switch (finalByte) {
    case 'H':
    case 'f':
        kept = digitsAndSemicolons(parameters);
        break;
    case 'J':
    case 'K':
        kept = parameters.empty() || parameters == "0" || parameters == "1" || parameters == "2";
        break;
    case 'm':
        kept = digitsAndSemicolons(parameters);
        if (kept) {
            attributesChanged_ = !(parameters.empty() || parameters == "0");
        }
        break;
    case 'h':
    case 'l':
        if (parameters == "?1049") {
            kept = true;
            alternateScreen_ = finalByte == 'h';
        } else if (parameters == "?25") {
            kept = true;
            cursorHidden_ = finalByte == 'l';
        }
        break;
    default:
        break;
    }
    if (kept) {
        out += "\x1b[";
        out += parameters;
        out += static_cast<char>(finalByte);
    }
}

void TerminalOutputFilter::utf8Byte(unsigned char byte, std::string& out) {
    // The second byte's range rules out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (characterLength_ == 1) {
        switch (character_[0]) {
        case 0xE0: lowest = 0xA0; break;
        case 0xED: highest = 0x9F; break;
        case 0xF0: lowest = 0x90; break;
        case 0xF4: highest = 0x8F; break;
        default: break;
        }
    }
    if (byte < lowest || byte > highest) {
        out += replacementCharacter;
        state_ = State::ground;
        ground(byte, out);
        return;
    }
    character_[characterLength_++] = byte;
    if (characterLength_ < characterNeeded_) {
        return;
    }
    state_ = State::ground;
    // U+0080..U+009F are the C1 controls: a terminal may act on them as on ESC-led sequences.
    if (character_[0] == 0xC2 && character_[1] <= 0x9F) {
        return;
    }
    out.append(reinterpret_cast<const char*>(character_), characterLength_);
}
