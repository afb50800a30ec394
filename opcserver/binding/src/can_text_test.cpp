#include "loomcan/opc/binding/can_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace loomcan::opc::binding {
namespace {

std::string zeros(std::size_t n) { return std::string(n, '0'); }

TEST(CanText, BuildsTheTagText) {
    struct Case {
        CanMessage m;
        std::string text;
    };
    const Case cases[] = {
        {{0x7FF, 0, 0, 0, {}}, "t7FF0" + zeros(16) + "\n"},
        {{0x123, 0, 0, 2, {0xAB, 0x01}}, "t1232AB01" + zeros(12) + "\n"},
        {{0x123, 1, 1, 4, {1, 2, 3, 4}}, "E000001234\n"},  // remote: no data bytes
        {{0x1ABCDEF0, 1, 1, 8, {}}, "E1ABCDEF08\n"},
        {{0x1FFFFFFF, 1, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}, "e1FFFFFFF81122334455667788\n"},
        {{0x7FF, 0, 1, 8, {}}, "T7FF8\n"},
        // All eight bytes whatever the length; no masking; the whole length byte.
        {{0x12, 0, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8}}, "t01210102030405060708\n"},
        {{0x1234, 0, 0, 3, {}}, "t12343" + zeros(16) + "\n"},
        {{0x7FF, 0, 0, 16, {}}, "t7FF10" + zeros(16) + "\n"},
        {{0xFFFFFFFF, 1, 0, 0xFF, {}}, "eFFFFFFFFFF" + zeros(16) + "\n"},
        // A failed receive reports all zeros.
        {{0, 0, 0, 0, {}}, "t" + zeros(20) + "\n"},
        // Irregular mode: no letter, the 3-digit form, data by RTR.
        {{0x12, 2, 0, 1, {0xAA}}, "0121AA" + zeros(14) + "\n"},
        {{0x12, 2, 1, 1, {0xAA}}, "0121\n"},
        {{0x12345, 7, 1, 0, {}}, "123450\n"},
        // Irregular RTR: no letter, data bytes, 8 digits only for mode 1.
        {{0x12, 0, 2, 1, {0xAA}}, "0121AA" + zeros(14) + "\n"},
        {{0x12, 1, 2, 1, {0xAA}}, "000000121AA" + zeros(14) + "\n"},
        {{0x12, 3, 3, 1, {0xAA}}, "0121AA" + zeros(14) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = CanMessageText(c.m);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), kMaxCanTextChars);
    }
}

TEST(CanText, ReadsFieldsLikeASigned32BitBase16Number) {
    struct Case {
        const char* field;
        std::int32_t value;
    };
    const Case cases[] = {
        {"", 0},          {"zz", 0},        {"1f", 0x1F},      {"1F", 0x1F},       {"  +1f", 0x1F},
        {"\t-a", -10},    {"0x1A", 0x1A},   {"0X1a", 0x1A},    {"0x", 0},          {"0xg", 0},
        {"12g4", 0x12},   {"7fffffff", INT32_MAX}, {"80000000", INT32_MAX}, {"123456789abc", INT32_MAX},
        {"-80000000", INT32_MIN}, {"-fffffffff", INT32_MIN}, {"- 1", 0},  {"+", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(ReadHexField(c.field), c.value);
    }
}

TEST(CanText, ParsesWrittenTexts) {
    struct Case {
        const char* text;
        CanMessage m;
    };
    const Case cases[] = {
        {"t1232AB01", {0x123, 0, 0, 2, {0xAB, 0x01}}},
        {"e1FFFFFFF81122334455667788", {0x1FFFFFFF, 1, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}},
        {"T7FF8", {0x7FF, 0, 1, 8, {}}},
        {"T7FF8AABB", {0x7FF, 0, 1, 8, {}}},  // remote frames send no data bytes
        {"tFFF1AA", {0x7FF, 0, 0, 1, {0xAA}}},  // masked to 11 bits
        {"E000001234", {0x123, 1, 1, 4, {}}},
        {"eFFFFFFFF0", {0x1FFFFFFF, 1, 0, 0, {}}},
        {"t7ff2abcd", {0x7FF, 0, 0, 2, {0xAB, 0xCD}}},  // fields in either case
        // Our own text reads back as the message.
        {"t1232AB01000000000000\n", {0x123, 0, 0, 2, {0xAB, 0x01}}},
        // A length above 8: 8 bytes read, 8 passed on.
        {"t123F0102030405060708090A", {0x123, 0, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}}},
        // Too short: fields read from what exists.
        {"t", {0, 0, 0, 0, {}}},
        {"t12", {0x12, 0, 0, 0, {}}},
        {"t1232A", {0x123, 0, 0, 2, {0x0A, 0}}},
        // Reading stops at a non-digit; blanks and a sign are accepted.
        {"t1G32AB01", {0x1, 0, 0, 2, {0xAB, 0x01}}},
        {"t -12 1", {0x7FF, 0, 0, 2, {0x01, 0}}},
        {"t123x", {0x123, 0, 0, 0, {}}},
        {"e0x12345F1", {0x12345F, 1, 0, 1, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = ParseCanText(c.text);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(*m, c.m);
    }
}

TEST(CanText, RefusesAnUnknownFrameType) {
    for (const char* text : {"", "x1232AB01", "1232AB01", " t123", "R7FF0", "\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseCanText(text).has_value());
    }
}

}  // namespace
}  // namespace loomcan::opc::binding
