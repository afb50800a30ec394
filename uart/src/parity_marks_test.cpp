/*
 * Checks the parity mark decoder on hand-written byte streams, without a device. A table pairs
 * each marked input with the output expected when errored bytes are replaced and when they are
 * kept. A helper decodes every input at every possible cut, so the state carried from one call to
 * the next is tested along with the decoding itself. A separate test abandons a mark halfway
 * through a reset.
 */
#include "parity_marks.h"

#include <gtest/gtest.h>

#include <string>

namespace loomcan::uart {
namespace {

// Takes ints so that 0 and 0xFF can be listed directly; a literal converted to std::string would
// end at its first NUL.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Decodes `in` in one piece and split at every place (a mark cut between two reads).
void expectDecodes(const std::string& in, bool replace, const std::string& expected) {
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
        SCOPED_TRACE(cut);
        ParityMarkDecoder decoder;
        std::string buffer = in;  // decoded in place, as the library reads
        auto* data = reinterpret_cast<std::uint8_t*>(buffer.data());
        const std::size_t first = decoder.decode(data, cut, data, replace, '#');
        // The second piece is written right behind the first one's output. With a \377 \0 x b cut
        // at 2, the first call yields "a" and the second writes "#b" at offset 1, giving "a#b".
        const std::size_t second = decoder.decode(data + cut, in.size() - cut, data + first, replace, '#');
        EXPECT_LE(first, cut);
        EXPECT_EQ(buffer.substr(0, first + second), expected);
        EXPECT_FALSE(decoder.insideMark());
    }
}

TEST(ParityMarks, DecodesTheKernelsMarks) {
    struct Case {
        const char* name;
        std::string in;
        std::string replaced;  // with the replacement on (error character '#')
        std::string kept;      // with it off
    };
    const Case cases[] = {
        {"plain bytes", "t1232AB01\r", "t1232AB01\r", "t1232AB01\r"},
        {"a NUL received intact", bytes({'a', 0, 'b'}), bytes({'a', 0, 'b'}), bytes({'a', 0, 'b'})},
        {"an errored byte", bytes({'a', 0xFF, 0, 'x', 'b'}), "a#b", "axb"},
        {"an errored NUL or a break", bytes({0xFF, 0, 0}), "#", bytes({0})},
        {"an errored \\377", bytes({0xFF, 0, 0xFF}), "#", bytes({0xFF})},
        {"an intact \\377", bytes({'a', 0xFF, 0xFF, 'b'}), bytes({'a', 0xFF, 'b'}), bytes({'a', 0xFF, 'b'})},
        {"two intact \\377", bytes({0xFF, 0xFF, 0xFF, 0xFF}), bytes({0xFF, 0xFF}), bytes({0xFF, 0xFF})},
        {"marks back to back", bytes({0xFF, 0, 'x', 0xFF, 0xFF, 0xFF, 0, 'y'}), bytes({'#', 0xFF, '#'}),
         bytes({'x', 0xFF, 'y'})},
        {"intact \\377 before a NUL", bytes({0xFF, 0xFF, 0}), bytes({0xFF, 0}), bytes({0xFF, 0})},
        {"a lone \\377 (not from the kernel)", bytes({'a', 0xFF, 'b'}), "ab", "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectDecodes(c.in, true, c.replaced);
        expectDecodes(c.in, false, c.kept);
    }
}

TEST(ParityMarks, AMarkCutShortIsForgottenOnReset) {
    ParityMarkDecoder decoder;
    std::uint8_t data[] = {'a', 0xFF, 0};
    // The two mark bytes produce no output yet and live on in the decoder's state, so the count is
    // 1.
    EXPECT_EQ(decoder.decode(data, 3, data, true, '#'), 1u);
    EXPECT_TRUE(decoder.insideMark());
    decoder.reset();
    std::uint8_t next[] = {'b'};
    EXPECT_EQ(decoder.decode(next, 1, next, true, '#'), 1u);
    EXPECT_EQ(next[0], 'b');  // not taken for the errored byte of the old mark
}

}  // namespace
}  // namespace loomcan::uart
