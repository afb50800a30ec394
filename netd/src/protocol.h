#pragma once
// The text protocol that loomcan-netd speaks: every message is one element "< word args >"
// in plain ASCII. The reader splits a byte stream into elements and refuses anything else;
// the parser turns an element into a command; the formatter writes what the server sends.
//
// Frames in raw mode (server to client):
//     < frame 123 12.000345 AB01 >        data frame, 11-bit identifier (3 hex digits)
//     < frame 1ABCDEF0 12.000345  >       29-bit identifier (8 digits), no data
//     < rtr 123 12.000345 2 >             remote frame with its length
// The time is the frame's time on the wall clock, seconds.microseconds since the epoch. The
// data bytes follow as one run of hex digit pairs; with no data the two spaces stay
// (clients split on them).
//
// Frames from clients:
//     < send 123 2 AB 1 >                 identifier, length 0-8, exactly that many bytes
//     < sendrtr 1ABCDEF0 2 >              remote frame
// An identifier written with 8 hex digits, or one above 0x7FF, is a 29-bit identifier.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loomcan::netd {

// The longest element taken, brackets included: the longest command served is about 45
// bytes ("< send 1FFFFFFF 8 FF FF FF FF FF FF FF FF >"); the rest leaves room for spacing.
inline constexpr std::size_t kMaxElementBytes = 256;
// Bus names are at most this long.
inline constexpr std::size_t kMaxBusNameBytes = 16;

struct Frame {
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};
    bool operator==(const Frame&) const = default;
};

// Splits received bytes into elements. Between elements only whitespace may appear.
class ElementReader {
public:
    enum class Fault { None, Malformed, TooLong };

    // Takes `bytes`, appending the text of each complete element (without the brackets,
    // trimmed) to `elements`. After a fault the reader takes nothing more.
    Fault feed(std::string_view bytes, std::vector<std::string>& elements);

private:
    bool m_inside = false;
    std::string m_current;
    Fault m_fault = Fault::None;
};

struct Command {
    enum class Kind {
        Open,         // text: the bus name
        RawMode,
        Echo,
        Send,         // frame
        Unsupported,  // a mode or command of the protocol this server does not serve; text: its word
        Unknown,      // text: the word
        Malformed,    // text: what is wrong
    };
    Kind kind = Kind::Unknown;
    std::string text;
    Frame frame;
};

// The command of one element's text (as ElementReader gives it).
Command parseCommand(std::string_view element);

// "< frame ... >" or "< rtr ... >" for a frame with its time stamp in microseconds.
std::string formatFrame(const Frame& frame, std::uint64_t timestampUs);
// The same, appended to `out`.
void appendFrame(std::string& out, const Frame& frame, std::uint64_t timestampUs);
// "< error <text> >"; brackets in `text` are replaced so the element stays one element.
std::string formatError(std::string_view text);

inline constexpr std::string_view kHello = "< hi >";
inline constexpr std::string_view kOk = "< ok >";
inline constexpr std::string_view kEcho = "< echo >";

}  // namespace loomcan::netd
