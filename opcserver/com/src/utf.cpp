/*
 * Converts text between UTF-8 and UTF-16, replacing malformed input with U+FFFD instead of
 * failing. Each direction decodes one code point at a time, checks it, and hands it to a small
 * encoder for the other form. The encoders do no checking of their own, so the decoding loops must
 * pass them valid code points.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "loomcan/opc/com/variant.h"

namespace loomcan::com {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points from U+10000 up become a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose top
// bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// The lead byte carries the length marker and the top bits, and each further byte carries six
// bits: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Well-formed sequences: the lead byte fixes the length and the range of the second byte
// (which excludes overlong forms, surrogates and values above U+10FFFF); further bytes are
// 80-BF. A sequence that breaks off is replaced as a whole by one U+FFFD, and decoding goes
// on at the byte that broke it.
std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // The byte count is an upper bound on the UTF-16 units, as even a four-byte sequence yields
    // just two.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<std::uint8_t>(utf8[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int length = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0F;
            // After E0 a second byte below A0 would encode a value under U+0800, which fits in two
            // bytes.
            if (b0 == 0xE0) lo = 0xA0;
            // After ED a second byte above 9F would encode a surrogate, D800 to DFFF.
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            // A stray continuation byte, C0, C1 or F5 to FF can't start a sequence, so this one
            // byte is replaced alone.
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool good = true;
        for (int k = 1; k < length; ++k, ++j) {
            if (j >= utf8.size()) {
                good = false;
                break;
            }
            const auto b = static_cast<std::uint8_t>(utf8[j]);
            if (b < lo || b > hi) {
                good = false;
                break;
            }
            // The narrowed range applies to the second byte; later ones may be anything from 80 to
            // BF.
            lo = 0x80;
            hi = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        appendUtf16(out, good ? cp : kReplacement);
        // On failure j is at the offending byte, which is not consumed: E2 82 followed by z gives
        // U+FFFD and then z.
        i = j;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    utf16ToUtf8(utf16, out);
    return out;
}

void utf16ToUtf8(std::u16string_view utf16, std::string& out) {
    // The leading run of ASCII (all of most texts) is copied in one step.
    std::size_t ascii = 0;
    while (ascii < utf16.size() && utf16[ascii] < 0x80) ++ascii;
    // Output is appended, so what the caller already has in out stays in front.
    const std::size_t at = out.size();
    out.resize(at + ascii);
    char* p = out.data() + at;
    for (std::size_t i = 0; i < ascii; ++i) p[i] = static_cast<char>(utf16[i]);
    if (ascii == utf16.size()) return;
    // Three bytes per unit is enough for the rest: a single unit needs at most three, and a
    // surrogate pair needs four for its two units.
    out.reserve(out.size() + (utf16.size() - ascii) * 3);
    for (std::size_t i = ascii; i < utf16.size(); ++i) {
        const char16_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            // Rebuilds the code point from ten bits of each half: D83D DE00 gives 0x10000 + 0xF400
            // + 0x200 = U+1F600. The extra increment below then skips the low half.
            appendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{utf16[i + 1]} - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner is replaced alone, and the unit after it is still
            // read on its own.
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
}

}  // namespace loomcan::com
