// What the module's process writes, made safe for the user's terminal. The supervisor passes the
// child's standard output and error through it: a module must not change the terminal's state
// beyond the run (title, palette, clipboard, key mappings, modes, character sets) nor ask for a
// report the terminal would answer on its input, where the user's shell would read it.
//
// Kept: printable ASCII; UTF-8 characters other than the C1 controls U+0080..U+009F; newline,
// carriage return, tab and backspace; and exactly the sequences the terminal view writes:
//   ESC [ Pn ; Pn H and ESC [ Pn ; Pn f   (cursor position, digits and ';' only)
//   ESC [ J, ESC [ 0..2 J                 (erase in display; not 3, which clears the scrollback)
//   ESC [ K, ESC [ 0..2 K                 (erase in line)
//   ESC [ Ps ; ... m                      (text attributes and colours, digits and ';' only)
//   ESC [ ? 1049 h/l, ESC [ ? 25 h/l      (alternate screen, cursor shown)
// Everything else is dropped whole: other escape and control sequences, OSC, DCS, APC, PM and SOS
// strings, and C0 controls. Bytes that are not UTF-8 (raw C1 bytes such as 0x9b and 0x9d among
// them) become U+FFFD. Nothing is passed on before the sequence it belongs to is complete, so the
// terminal is never left inside a sequence whatever the module writes.
#pragma once

#include <cstddef>
#include <string>

class TerminalOutputFilter {
public:
    // The longest control sequence kept; a longer one is dropped up to its final byte.
    static constexpr size_t sequenceLimit = 64;

    // Appends to out what of the next size bytes the terminal may see. A sequence or character cut
    // between two calls is held until the rest comes.
    void pass(const char* data, size_t size, std::string& out);

    // The stream has ended: a character cut off becomes U+FFFD, a sequence cut off is dropped.
    void finish(std::string& out);

    // What puts back the modes the kept sequences may have changed: attributes reset, cursor
    // shown, main screen; only those left changed. Empty when nothing is left changed.
    std::string restoreSequence() const;

private:
    enum class State { ground, escape, escapeIntermediate, controlSequence, overlongSequence, string, utf8 };

    void step(unsigned char byte, std::string& out);
    void ground(unsigned char byte, std::string& out);
    void control(unsigned char byte, std::string& out);
    void sequenceByte(unsigned char byte, std::string& out);
    void utf8Byte(unsigned char byte, std::string& out);
    void endSequence(unsigned char finalByte, std::string& out);

    State state_ = State::ground;
    char sequence_[sequenceLimit] = {};  // the parameter bytes of the control sequence under way
    size_t sequenceLength_ = 0;
    bool intermediate_ = false;  // the control sequence has an intermediate byte: never kept
    unsigned char character_[4] = {};  // the UTF-8 character under way
    size_t characterLength_ = 0;
    size_t characterNeeded_ = 0;
    bool attributesChanged_ = false;
    bool cursorHidden_ = false;
    bool alternateScreen_ = false;
};
