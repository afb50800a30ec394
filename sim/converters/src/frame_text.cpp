/*
 * Translates between CAN frames and the text form that travels between host and converter.
 * frameText() builds the text of one frame; HostTextParser goes the other way, taking bytes in
 * pieces of any size and appending a frame, command or garbage item as soon as each is decided.
 * The parser keeps its state and the text collected so far between calls, so a frame may be split
 * across reads. A run of unreadable bytes yields one garbage item, after which the parser skips
 * until a line end, a frame letter or a pause.
 */
#include "loomcan/sim/frame_text.h"

#include <cstdio>

namespace loomcan::sim {

namespace {

// A command may have 32 characters before its CR; a 33rd turns it into garbage.
constexpr std::size_t kMaxCommandLength = 32;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The letter carries two facts: t or e gives the id width (3 or 8 hex digits), and upper case
// marks a remote frame.
bool isFrameLetter(char c) { return c == 't' || c == 'T' || c == 'e' || c == 'E'; }

std::size_t idDigits(char letter) { return (letter == 'e' || letter == 'E') ? 8 : 3; }
bool isRemote(char letter) { return letter == 'T' || letter == 'E'; }

}  // namespace

// A remote frame keeps its length digit but carries no data: extended id 0x123 with length 4 gives
// "E000001234" and a CR.
std::string frameText(const CanFrame& frame) {
    char buf[32];
    const char letter = frame.extended ? (frame.remote ? 'E' : 'e') : (frame.remote ? 'T' : 't');
    int n = frame.extended ? std::snprintf(buf, sizeof buf, "%c%08X%u", letter, frame.id, unsigned(frame.length))
                           : std::snprintf(buf, sizeof buf, "%c%03X%u", letter, frame.id, unsigned(frame.length));
    std::string text(buf, static_cast<std::size_t>(n));
    if (!frame.remote) {
        for (unsigned i = 0; i < frame.length && i < 8; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", frame.data[i]);
            text += buf;
        }
    }
    text += '\r';
    return text;
}

void HostTextParser::reset() {
    m_state = State::Idle;
    m_text.clear();
}

// Only skipping ends here. A half-received frame or command is kept, so a slow sender does not
// lose it.
void HostTextParser::pause() {
    if (m_state == State::Skipping) m_state = State::Idle;
}

void HostTextParser::feed(std::string_view bytes, std::vector<HostItem>& out) {
    for (char c : bytes) feedByte(c, out);
}

void HostTextParser::startFrame(char c) {
    m_state = State::Frame;
    m_text.assign(1, c);
}

// Reports the text collected so far, then looks at the rejected byte again, since it may itself
// end the line or start the next frame: in "t1230t1231" the second t breaks the first frame and
// opens another.
void HostTextParser::garbage(char c, std::vector<HostItem>& out) {
    HostItem item;
    item.kind = HostItem::Kind::Garbage;
    item.text = m_text;
    out.push_back(std::move(item));
    m_text.clear();
    if (c == '\r' || c == '\n' || c == '\0') {
        m_state = State::Idle;
    } else if (isFrameLetter(c)) {
        startFrame(c);
    } else {
        m_state = State::Skipping;
    }
}

// Converts without checking, because feedByte() has already vetted each digit, the id range and
// the length before it gets here.
void HostTextParser::finishFrame(std::vector<HostItem>& out) {
    const char letter = m_text[0];
    const std::size_t digits = idDigits(letter);
    HostItem item;
    item.kind = HostItem::Kind::Frame;
    item.text = m_text;
    CanFrame& f = item.frame;
    f.extended = digits == 8;
    f.remote = isRemote(letter);
    for (std::size_t i = 0; i < digits; ++i) f.id = f.id * 16 + static_cast<std::uint32_t>(hexValue(m_text[1 + i]));
    f.length = static_cast<std::uint8_t>(m_text[1 + digits] - '0');
    if (!f.remote) {
        for (unsigned i = 0; i < f.length; ++i) {
            // For "t1232AB01" digits is 3, so byte 0 is read at index 5 ("AB") and byte 1 at index
            // 7 ("01").
            const std::size_t at = 2 + digits + 2 * i;
            f.data[i] = static_cast<std::uint8_t>(hexValue(m_text[at]) * 16 + hexValue(m_text[at + 1]));
        }
    }
    out.push_back(std::move(item));
    m_text.clear();
    m_state = State::Idle;
}

void HostTextParser::feedByte(char c, std::vector<HostItem>& out) {
    switch (m_state) {
        case State::Idle:
            if (c == '\r' || c == '\n' || c == '\0') return;
            if (isFrameLetter(c)) {
                startFrame(c);
            } else if (m_commands && c >= 'A' && c <= 'Z') {
                // Frame letters are tested first, so T and E start a frame even where commands are
                // accepted.
                m_state = State::Command;
                m_text.assign(1, c);
            } else {
                m_text.assign(1, c);
                garbage(c, out);
            }
            return;
        case State::Skipping:
            if (c == '\r' || c == '\n' || c == '\0') {
                m_state = State::Idle;
            } else if (isFrameLetter(c)) {
                startFrame(c);
            }
            return;
        case State::Command:
            if (c == '\r') {
                HostItem item;
                item.kind = HostItem::Kind::Command;
                item.text = m_text;
                out.push_back(std::move(item));
                m_text.clear();
                m_state = State::Idle;
            } else if (c < 0x20 || c > 0x7E || m_text.size() >= kMaxCommandLength) {
                // Bytes from 0x80 up also land here, whether char is signed (below 0x20) or
                // unsigned (above 0x7E). A line feed or NUL spoils the command too; only CR
                // completes it.
                m_text += c;
                garbage(c, out);
            } else {
                m_text += c;
            }
            return;
        case State::Frame: {
            const char letter = m_text[0];
            const std::size_t digits = idDigits(letter);
            const std::size_t pos = m_text.size();  // index this byte would take
            if (pos <= digits) {
                if (hexValue(c) < 0) return garbage(c, out);
                m_text += c;
                if (pos == digits) {
                    std::uint32_t id = 0;
                    for (std::size_t i = 1; i <= digits; ++i) id = id * 16 + static_cast<std::uint32_t>(hexValue(m_text[i]));
                    // Checked at the last id digit, so "t800" is refused without waiting for the
                    // rest of the line.
                    if (id > (digits == 8 ? 0x1FFFFFFFU : 0x7FFU)) {
                        // garbage() would not do here: the last digit may be an E, as in "t80E",
                        // and it would be taken for the start of a new frame.
                        m_state = State::Skipping;
                        HostItem item;
                        item.text = m_text;
                        out.push_back(std::move(item));
                        m_text.clear();
                    }
                }
                return;
            }
            if (pos == digits + 1) {
                if (c < '0' || c > '8') return garbage(c, out);
                m_text += c;
                return;
            }
            const std::size_t length = static_cast<std::size_t>(m_text[digits + 1] - '0');
            // Index where the CR belongs: 3 + 2 + 4 = 9 for "t1232AB01", and 5 for "T1234", whose
            // length digit announces no data.
            const std::size_t end = digits + 2 + (isRemote(letter) ? 0 : 2 * length);
            if (pos < end) {
                if (hexValue(c) < 0) return garbage(c, out);
                m_text += c;
                return;
            }
            if (c != '\r') return garbage(c, out);
            finishFrame(out);
            return;
        }
    }
}

}  // namespace loomcan::sim
