/*
 * Checks the UTF-8 and UTF-16 conversions with tables of inputs and exact results. Well-formed
 * text must survive both directions, while malformed UTF-8 and unpaired surrogates must turn into
 * a fixed number of U+FFFD characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "loomcan/opc/com/variant.h"

namespace loomcan::com {
namespace {

TEST(Utf, ConvertsWellFormedTextBothWays) {
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    // The cases sit on the edges where the encoded length changes: U+FFFF is the last value in one
    // UTF-16 unit, and U+10000 the first that needs a pair.
    const Case cases[] = {
        {"", u""},
        {"t1232AB01\n", u"t1232AB01\n"},
        {"\xC3\xA9", u"\u00E9"},                    // two bytes
        {"\xE2\x82\xAC", u"\u20AC"},                // three bytes
        {"\xEF\xBF\xBF", u"\uFFFF"},                // last of the basic plane
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},      // U+1F600, a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},      // U+10FFFF
        {"a\xF0\x90\x80\x80z", u"a\xD800\xDC00z"},  // U+10000 between letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
    }
}

// Each maximal malformed part becomes one U+FFFD; decoding resumes at the byte that broke it.
TEST(Utf, ReplacesMalformedUtf8) {
    struct Case {
        const char* name;
        // A std::string keeps its length, so the embedded zero case is not cut short as a plain C
        // string would be.
        std::string utf8;
        std::u16string utf16;
    };
    // The count of replacements matters: in E0 80 AF the 80 is outside the range allowed after E0,
    // so E0 is replaced alone, and 80 and AF then count as two stray bytes.
    const Case cases[] = {
        {"stray continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid byte", "\xFF", u"\uFFFD"},
        {"truncated at end", "a\xC3", u"a\uFFFD"},
        {"truncated three-byte", "\xE2\x82z", u"\uFFFDz"},
        {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
        {"broken by a lead byte", "\xE2\xC3\xA9", u"\uFFFD\u00E9"},
        {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"embedded zero kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        // Names the failing case, since the raw bytes would be hard to read in the output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    }
}

TEST(Utf, ReplacesLoneSurrogates) {
    // The high surrogate is followed by an ordinary letter, which must not be swallowed with it.
    EXPECT_EQ(utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf16ToUtf8(u"x\xDC00"), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf16ToUtf8(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // reversed pair
}

}  // namespace
}  // namespace loomcan::com
