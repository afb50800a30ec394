#pragma once
// Received bytes with a parity error, as the kernel marks them while the parity check is on
// (PARMRK without IGNPAR): a byte X received with a parity or framing error arrives as the
// three bytes \377 \0 X, a break as \377 \0 \0, and a byte \377 received intact as
// \377 \377. The decoder turns that stream back into one byte per received byte: each
// errored byte becomes the port's error character (or stays as received while the
// replacement is off), and a doubled \377 becomes one. It keeps its place between reads,
// so a mark split over two reads decodes as if it had come in one.
#include <cstddef>
#include <cstdint>

namespace loomcan::uart {

class ParityMarkDecoder {
public:
    // Decodes `size` bytes of `in` into `out` and returns the number of bytes written,
    // never more than `size`; `out` may be `in` itself (decoding in place). `replace`: an
    // errored byte becomes `errorChar`, else it is kept as received.
    std::size_t decode(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool replace,
                       std::uint8_t errorChar);
    // True when the last byte decoded was the start of a mark whose rest is still to come.
    bool insideMark() const { return m_state != State::Plain; }
    // Forgets a partial mark (input discarded, or marking switched on or off).
    void reset() { m_state = State::Plain; }

private:
    enum class State : std::uint8_t {
        Plain,   // between marks
        Escape,  // after \377
        Marked,  // after \377 \0: the next byte is the errored one
    };
    State m_state = State::Plain;
};

}  // namespace loomcan::uart
