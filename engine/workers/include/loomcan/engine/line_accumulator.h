#pragma once
// The receive accumulator of the converter workers: bytes received from a converter are
// cut into CR-terminated lines. A line may be at most kLineLimit characters before its CR;
// a longer one is never kept whole: it is handed out once, marked over-long, with only its
// first kOverlongHead characters (the worker traces it like a garbled line), and the rest of
// it is dropped as it arrives, up to and including its CR. A run of empty lines (bare CRs)
// is held as one empty line: a converter that floods CRs costs one held line, not one per
// byte. So what the accumulator holds is bounded by the lines of one read plus one partial
// line of at most kLineLimit characters, whatever a converter sends, as long as its worker
// reads again only once every held line was taken (hasLine() false).
#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace loomcan::engine {

class LineAccumulator {
public:
    static constexpr std::size_t kLineLimit = 16384;
    static constexpr std::size_t kOverlongHead = 64;

    struct Line {
        std::string text;       // with its CR (the head only, without CR, when over-long)
        bool overlong = false;
    };

    void clear() {
        m_lines.clear();
        m_partial.clear();
        m_linesSize = 0;
        m_dropping = false;
    }

    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto cr = bytes.find('\r');
            const std::string_view piece = bytes.substr(0, cr == std::string_view::npos ? bytes.size() : cr);
            if (!m_dropping) {
                // One character past the limit is enough to know that a line is over-long.
                const std::size_t room = kLineLimit + 1 - std::min(m_partial.size(), kLineLimit + 1);
                m_partial.append(piece.substr(0, room));
            }
            if (cr == std::string_view::npos) break;
            if (m_dropping) {
                m_dropping = false;  // the over-long line ends here; it was handed out already
            } else {
                m_partial.push_back('\r');
                push(std::move(m_partial));
                m_partial.clear();
            }
            bytes.remove_prefix(cr + 1);
        }
        if (!m_dropping && m_partial.size() > kLineLimit) {
            push(std::move(m_partial));
            m_partial.clear();
            m_dropping = true;
        }
    }

    // True when nothing is held (no complete line, no partial line).
    bool empty() const { return m_lines.empty() && m_partial.empty(); }
    // Characters held: complete lines and the partial line.
    std::size_t size() const { return m_linesSize + m_partial.size(); }
    // True when a complete (or over-long) line is waiting.
    bool hasLine() const { return !m_lines.empty(); }
    // 1-based position of the first CR in what is held, 0 when there is none.
    std::size_t crIndex() const { return m_lines.empty() ? 0 : m_lines.front().text.size(); }

    // The oldest complete line; only when hasLine().
    Line takeLine() {
        Line line = std::move(m_lines.front());
        m_lines.pop_front();
        m_linesSize -= line.text.size();
        return line;
    }

private:
    void push(std::string text) {
        if (text.size() == 1 && !m_lines.empty() && m_lines.back().text == "\r") return;  // a run of empty lines
        Line line{std::move(text), false};
        if (line.text.size() > kLineLimit + 1 || line.text.back() != '\r') {
            line.text.resize(kOverlongHead);
            line.overlong = true;
        }
        m_linesSize += line.text.size();
        m_lines.push_back(std::move(line));
    }

    std::deque<Line> m_lines;
    std::string m_partial;
    std::size_t m_linesSize = 0;
    bool m_dropping = false;  // inside an over-long line: its bytes are dropped up to its CR
};

}  // namespace loomcan::engine
