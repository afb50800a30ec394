#pragma once
// The converter frame text as the simulated converters speak it: "t", "T", "e" or "E", the
// identifier in 3 or 8 upper-case hexadecimal digits, the length digit, two digits per data
// byte (data frames only), CR. The converters read it strictly: what a real device could not
// take is reported as garbage, which it answers with a "?" line.
#include <string>
#include <string_view>
#include <vector>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim {

// "t1232AB01\r" for identifier 0x123, standard, data AB 01.
std::string frameText(const CanFrame& frame);

// One thing a host sent to a converter.
struct HostItem {
    enum class Kind {
        Frame,    // a valid frame text
        Command,  // a command line (serial converters): its text without the CR
        Garbage,  // something the converter cannot take; reported as soon as it is seen
    };
    Kind kind = Kind::Garbage;
    CanFrame frame;
    std::string text;
};

// Cuts the byte stream from a host into items, byte by byte, across any split of the
// stream. Rules:
// - Between items CR, LF and NUL are skipped (hosts send a zero byte after a frame's CR).
// - "t", "T", "e", "E" start a frame text, checked field by field: identifier digits
//   (standard identifiers at most 7FF, extended at most 1FFFFFFF), a length digit 0-8, the
//   data digits of a data frame, then CR. Lower-case hex digits are taken.
// - With commands on, any other upper-case letter starts a command line, which ends at CR
//   (at most 32 printable characters).
// - Anything else, or a field that breaks its rule, is garbage: one Garbage item, after
//   which bytes are skipped up to a CR, LF or NUL (consumed) or a frame letter (which
//   starts the next frame text), or until the host pauses (see pause()).
class HostTextParser {
public:
    explicit HostTextParser(bool commands) : m_commands(commands) {}

    void feed(std::string_view bytes, std::vector<HostItem>& out);
    // The host paused (10 ms without a byte): a run of garbage ends, so the next garbage is
    // answered again. A frame text or command in progress goes on.
    void pause();
    void reset();

private:
    enum class State { Idle, Frame, Command, Skipping };
    void feedByte(char c, std::vector<HostItem>& out);
    void startFrame(char c);
    void garbage(char c, std::vector<HostItem>& out);
    void finishFrame(std::vector<HostItem>& out);

    bool m_commands;
    State m_state = State::Idle;
    std::string m_text;  // the item so far
};

}  // namespace loomcan::sim
