#include "parity_marks.h"

namespace loomcan::uart {

namespace {
constexpr std::uint8_t kMark = 0xFF;
}  // namespace

std::size_t ParityMarkDecoder::decode(const std::uint8_t* in, std::size_t size, std::uint8_t* out, bool replace,
                                      std::uint8_t errorChar) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t byte = in[i];
        switch (m_state) {
            case State::Plain:
                if (byte == kMark)
                    m_state = State::Escape;
                else
                    out[written++] = byte;
                break;
            case State::Escape:
                if (byte == 0) {
                    m_state = State::Marked;
                    break;
                }
                // \377 \377 is one intact \377. A lone \377 followed by anything else never
                // comes from the kernel (only from bytes received before marking was switched
                // on): the \377 is dropped and the byte after it taken as it is, so a decode
                // never writes more bytes than it read.
                out[written++] = byte;
                m_state = State::Plain;
                break;
            case State::Marked:
                out[written++] = replace ? errorChar : byte;
                m_state = State::Plain;
                break;
        }
    }
    return written;
}

}  // namespace loomcan::uart
