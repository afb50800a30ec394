/*
 * Tests how variants convert between types, compare, copy and hold arrays, and how strings count
 * their UTF-16 bytes. The two large tests are tables: one loop runs each row under its name, so a
 * failure tells which row broke. Results are compared with the variants' own equality, which the
 * second table checks in turn, so a fault there can show up in the conversion tests too. The
 * printer and the array builder at the top themselves use the conversions under test.
 */
#include "loomcan/opc/com/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>

namespace loomcan::com {

// For readable failures: the type code and the value as text.
void PrintTo(const Variant& v, std::ostream* os) {
    *os << "vt=" << v.vt();
    // Arrays are printed by recursion, since an array does not convert to a single text; an array
    // of variants shows each element's own type code.
    if (v.isArray()) {
        *os << " [";
        for (std::size_t i = 0; i < v.array().size(); ++i) {
            *os << (i ? ", " : "");
            PrintTo(v.array().at(i), os);
        }
        *os << "]";
        return;
    }
    Variant text;
    // A value with no text form prints its type code alone: VT_NULL gives just "vt=1". The flag
    // makes a boolean read "True" instead of "-1".
    if (SUCCEEDED(VariantChangeType(text, v, VARIANT_ALPHABOOL, VT_BSTR))) *os << " \"" << text.bstr().toUtf8() << "\"";
}

namespace {

// `lowerBound` is only the number the array reports for its first element. Positions passed to
// set() count from 0 whatever the bound, so `i` starts at 0 even for an array whose bound is 1.
Variant arrayOf(VARTYPE vt, std::initializer_list<Variant> elements, std::int32_t lowerBound = 0) {
    SafeArray a(vt, elements.size(), lowerBound);
    std::size_t i = 0;
    // set() converts each element to the array's type, so arrayOf(VT_I2, {i4(1)}) really holds a
    // VT_I2. An element that cannot be stored fails the running test but does not stop it.
    for (const auto& e : elements) EXPECT_EQ(a.set(i++, e), S_OK);
    return Variant(std::move(a));
}

// The parameter fixes the width, so a plain literal in a table row gives VT_I4.
Variant i4(std::int32_t v) { return Variant(v); }
Variant text(const char* t) { return Variant::text(t); }

// Each row is one conversion with its result code and value. Narrowing is checked after rounding,
// and a value out of range is refused, not wrapped: i4 -1 to VT_UI4 overflows. VARIANT_TRUE is the
// exception: its -1 becomes 255 in VT_UI1, while the text "-1" is refused there.
TEST(VariantChangeType, ConvertsAsTable) {
    struct Case {
        const char* name;
        Variant src;
        VARTYPE vt;
        std::uint16_t flags;
        HRESULT hr;
        // Compared by type as well as value. Rows that expect a failure leave it as {}, which the
        // loop does not look at. For dates, day 0 is 12/30/1899 and the fraction counts forward
        // from midnight even when the number is negative: -1.25 is one day back, 12/29/1899, plus
        // a quarter day, 6:00 AM. 1.0 / 48 of a day is 30 minutes, hence 12:30 AM.
        Variant expected;
    };
    // NaN has no integer value; its row expects an overflow and not a type mismatch.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // VT_ARRAY is a flag bit added to the element type. The row with this target expects a scalar
    // to be refused, not wrapped into an array of one element.
    const VARTYPE i4Array = VT_ARRAY | VT_I4;
    // Halves round to the even neighbour, from text and from VT_R8 alike: 2.5 gives 2, 3.5 gives 4
    // and 254.5 gives 254. The range test follows the rounding, so 32767.5 becomes 32768 and
    // overflows VT_I2, while 32767.4 becomes 32767 and fits. Text too large for the target is an
    // overflow, but text that is no number at all, such as "abc", "0x10" or "", is a type
    // mismatch.
    const Case cases[] = {
        // numbers to text, C-locale, 15 (R8) and 7 (R4) significant digits
        {"i4 to text", i4(-123), VT_BSTR, 0, S_OK, text("-123")},
        {"r8 to text", Variant(0.1), VT_BSTR, 0, S_OK, text("0.1")},
        {"r8 third", Variant(1.0 / 3), VT_BSTR, 0, S_OK, text("0.333333333333333")},
        {"r8 large", Variant(1e20), VT_BSTR, 0, S_OK, text("1E+20")},
        {"r8 small", Variant(1e-5), VT_BSTR, 0, S_OK, text("1E-05")},
        {"r8 negative zero", Variant(-0.0), VT_BSTR, 0, S_OK, text("0")},
        {"r4 to text", Variant(0.1f), VT_BSTR, 0, S_OK, text("0.1")},
        {"ui8 max", Variant(std::numeric_limits<std::uint64_t>::max()), VT_BSTR, 0, S_OK, text("18446744073709551615")},
        // text to numbers
        {"text to i2", text(" 42 "), VT_I2, 0, S_OK, Variant(std::int16_t{42})},
        {"text half to even down", text("2.5"), VT_I4, 0, S_OK, i4(2)},
        {"text half to even up", text("3.5"), VT_I4, 0, S_OK, i4(4)},
        {"text negative half", text("-2.5"), VT_I4, 0, S_OK, i4(-2)},
        {"text exponent", text("1e3"), VT_I4, 0, S_OK, i4(1000)},
        {"text to r8", text("-1.5E-3"), VT_R8, 0, S_OK, Variant(-0.0015)},
        {"text i8 min", text("-9223372036854775808"), VT_I8, 0, S_OK,
         Variant(std::numeric_limits<std::int64_t>::min())},
        {"text beyond 64 bits to r8", text("99999999999999999999"), VT_R8, 0, S_OK, Variant(1e20)},
        {"text beyond 64 bits to ui8", text("99999999999999999999"), VT_UI8, 0, DISP_E_OVERFLOW, {}},
        {"text not a number", text("abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"text decimal comma", text("1,5"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
        {"text hex", text("0x10"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"text empty", text(""), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"text inf", text("inf"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
        {"text r8 overflow", text("1e400"), VT_R8, 0, DISP_E_OVERFLOW, {}},
        {"text r8 underflow", text("1e-400"), VT_R8, 0, S_OK, Variant(0.0)},
        {"text i2 overflow", text("70000"), VT_I2, 0, DISP_E_OVERFLOW, {}},
        {"text negative to ui1", text("-1"), VT_UI1, 0, DISP_E_OVERFLOW, {}},
        // numbers to numbers
        {"i4 to i2 overflow", i4(70000), VT_I2, 0, DISP_E_OVERFLOW, {}},
        {"i4 to i2 min", i4(-32768), VT_I2, 0, S_OK, Variant(std::int16_t{-32768})},
        {"i4 negative to ui4", i4(-1), VT_UI4, 0, DISP_E_OVERFLOW, {}},
        {"ui4 max to i4", Variant(std::uint32_t{0xFFFFFFFF}), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {"ui4 max to i8", Variant(std::uint32_t{0xFFFFFFFF}), VT_I8, 0, S_OK, Variant(std::int64_t{0xFFFFFFFF})},
        {"r8 rounds over i2", Variant(32767.5), VT_I2, 0, DISP_E_OVERFLOW, {}},
        {"r8 rounds within i2", Variant(32767.4), VT_I2, 0, S_OK, Variant(std::int16_t{32767})},
        {"r8 2^63 to i8", Variant(9223372036854775808.0), VT_I8, 0, DISP_E_OVERFLOW, {}},
        {"r8 to ui1", Variant(254.5), VT_UI1, 0, S_OK, Variant(std::uint8_t{254})},
        {"r8 nan to i4", Variant(nan), VT_I4, 0, DISP_E_OVERFLOW, {}},
        {"r8 to r4 overflow", Variant(1e39), VT_R4, 0, DISP_E_OVERFLOW, {}},
        {"r8 to r4", Variant(0.5), VT_R4, 0, S_OK, Variant(0.5f)},
        {"i2 to r8", Variant(std::int16_t{-7}), VT_R8, 0, S_OK, Variant(-7.0)},
        {"ui1 to int", Variant(std::uint8_t{200}), VT_INT, 0, S_OK, Variant::vtInt(200)},
        // booleans: VARIANT_TRUE is -1
        {"true to i2", Variant(true), VT_I2, 0, S_OK, Variant(std::int16_t{-1})},
        {"true to ui1", Variant(true), VT_UI1, 0, S_OK, Variant(std::uint8_t{255})},
        {"true to r8", Variant(true), VT_R8, 0, S_OK, Variant(-1.0)},
        {"true to text", Variant(true), VT_BSTR, 0, S_OK, text("-1")},
        {"true to alpha text", Variant(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, text("True")},
        {"false to alpha text", Variant(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, text("False")},
        {"text True", text("True"), VT_BOOL, 0, S_OK, Variant(true)},
        {"text false any case", text(" fALSE "), VT_BOOL, 0, S_OK, Variant(false)},
        {"text zero", text("0"), VT_BOOL, 0, S_OK, Variant(false)},
        {"text number", text("2.5"), VT_BOOL, 0, S_OK, Variant(true)},
        {"text yes", text("yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, {}},
        {"i4 to bool", i4(5), VT_BOOL, 0, S_OK, Variant(true)},
        {"r8 to bool", Variant(0.0), VT_BOOL, 0, S_OK, Variant(false)},
        // empty and null
        {"empty to i4", Variant(), VT_I4, 0, S_OK, i4(0)},
        {"empty to text", Variant(), VT_BSTR, 0, S_OK, text("")},
        {"empty to bool", Variant(), VT_BOOL, 0, S_OK, Variant(false)},
        {"empty to date", Variant(), VT_DATE, 0, S_OK, Variant::date(0)},
        {"i4 to empty", i4(3), VT_EMPTY, 0, S_OK, Variant()},
        {"null to i4", Variant::null(), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"null to text", Variant::null(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, {}},
        {"i4 to error", i4(3), VT_ERROR, 0, DISP_E_TYPEMISMATCH, {}},
        // dates
        {"date with time", Variant::date(45000.5), VT_BSTR, 0, S_OK, text("3/15/2023 12:00:00 PM")},
        {"date at midnight", Variant::date(45000), VT_BSTR, 0, S_OK, text("3/15/2023")},
        {"time on day 0", Variant::date(0.25), VT_BSTR, 0, S_OK, text("6:00:00 AM")},
        {"midnight on day 0", Variant::date(0), VT_BSTR, 0, S_OK, text("12:00:00 AM")},
        {"before day 0", Variant::date(-1.25), VT_BSTR, 0, S_OK, text("12/29/1899 6:00:00 AM")},
        {"text to date", text("3/15/2023 12:00:00 PM"), VT_DATE, 0, S_OK, Variant::date(45000.5)},
        {"iso text to date", text("2023-03-15 06:00"), VT_DATE, 0, S_OK, Variant::date(45000.25)},
        {"iso text with T", text("2023-03-15T18:00:00"), VT_DATE, 0, S_OK, Variant::date(45000.75)},
        {"time text to date", text("12:30 AM"), VT_DATE, 0, S_OK, Variant::date(1.0 / 48)},
        {"no such day", text("2023-02-29"), VT_DATE, 0, DISP_E_TYPEMISMATCH, {}},
        {"13 PM", text("13:00 PM"), VT_DATE, 0, DISP_E_TYPEMISMATCH, {}},
        {"r8 to date", Variant(45000.5), VT_DATE, 0, S_OK, Variant::date(45000.5)},
        {"date to r8", Variant::date(-1.25), VT_R8, 0, S_OK, Variant(-1.25)},
        {"date to i4", Variant::date(45000.75), VT_I4, 0, S_OK, i4(45001)},
        {"r8 beyond year 9999", Variant(3e6), VT_DATE, 0, DISP_E_OVERFLOW, {}},
        // arrays: element by element, never to or from a scalar
        {"i4 array to text array", arrayOf(VT_I4, {i4(1), i4(-2)}, 1), VT_ARRAY | VT_BSTR, 0, S_OK,
         arrayOf(VT_BSTR, {text("1"), text("-2")}, 1)},
        {"text array to r8 array", arrayOf(VT_BSTR, {text("0.5")}), VT_ARRAY | VT_R8, 0, S_OK,
         arrayOf(VT_R8, {Variant(0.5)})},
        {"array element overflow", arrayOf(VT_I4, {i4(1), i4(70000)}), VT_ARRAY | VT_I2, 0, DISP_E_OVERFLOW, {}},
        {"array to scalar", arrayOf(VT_I4, {i4(1)}), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
        {"scalar to array", i4(1), i4Array, 0, DISP_E_TYPEMISMATCH, {}},
        // unsupported types
        {"currency", Variant::ofBits(VT_CY, 0), VT_BSTR, 0, DISP_E_BADVARTYPE, {}},
        {"by reference", i4(1), VT_BYREF | VT_I4, 0, DISP_E_BADVARTYPE, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recognizable value is put in first, so that a failed conversion which cleared or half
        // wrote its destination would be noticed.
        Variant out = text("untouched");
        // The call takes the flags before the target type, the reverse of their order in Case.
        // Both are 16-bit integers, so swapping them would still compile.
        EXPECT_EQ(VariantChangeType(out, c.src, c.flags, c.vt), c.hr);
        EXPECT_EQ(out, SUCCEEDED(c.hr) ? c.expected : text("untouched"));
    }
}

// The way back works only for values that fit the digits the text keeps: 15 for VT_R8, 7 for
// VT_R4. 0.1 returns exactly, but 1.0 / 3 would come back as 0.333333333333333, a different
// double, so a new value here must be short enough. Booleans travel as "-1" and "0".
TEST(VariantChangeType, NumbersSurviveTextAndBack) {
    const Variant values[] = {
        Variant(std::int8_t{-128}),
        Variant(std::int16_t{-32768}),
        Variant(std::numeric_limits<std::int32_t>::min()),
        Variant(std::numeric_limits<std::int64_t>::min()),
        Variant(std::numeric_limits<std::uint64_t>::max()),
        Variant(std::uint16_t{65535}),
        Variant(0.1),
        Variant(-123456.789),
        Variant(1e-300),
        Variant(6.02214076e23),
        Variant(3.402823e38f),
        Variant(1.5f),
        Variant(true),
        Variant(false),
        Variant::date(45000.5),
    };
    for (const auto& v : values) {
        // The values have no names, so the trace uses the text that PrintTo makes of them.
        SCOPED_TRACE(testing::PrintToString(v));
        Variant t, back;
        // The second conversion needs this text, so a failure here ends the whole test and the
        // values after it are not tried.
        ASSERT_EQ(VariantChangeType(t, v, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeType(back, t, 0, v.vt()), S_OK);
        EXPECT_EQ(back, v);
    }
}

// One variant passes through text "17", VT_UI2, text again and VT_I1, each step starting from what
// the last one left.
TEST(VariantChangeType, ConvertsInPlace) {
    Variant v = text("17");
    EXPECT_EQ(v.changeType(VT_UI2), S_OK);
    EXPECT_EQ(v, Variant(std::uint16_t{17}));
    // Source and destination are the same object, so the source must be read completely before the
    // result replaces it.
    EXPECT_EQ(VariantChangeType(v, v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(v, text("17"));
    EXPECT_EQ(v.changeType(VT_I1, 0), S_OK);
    // A refused conversion in place must keep both the old type and the old value, as the next
    // line checks.
    EXPECT_EQ(v.changeType(VT_NULL), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(v, Variant(std::int8_t{17}));
}

// The group's value-change test: type and content.
TEST(VariantEquality, ComparesTypeAndContent) {
    // Equality here is not IEEE comparison: two NaNs are equal, so a value that stays NaN does not
    // count as a change. Numbers of different types are unequal even when they have the same
    // value.
    struct Case {
        const char* name;
        Variant a, b;
        bool equal;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Only the bits of the type's own width count: 0x10005 as VT_I2 keeps the low 16 bits, 0x0005,
    // and equals 5. A boolean compares by its stored number, so 1 and VARIANT_TRUE (-1) differ
    // although both mean true. Text compares by length too, so a trailing null character makes a
    // difference. Arrays must agree in element type, lower bound, length and elements.
    const Case cases[] = {
        {"same i4", i4(5), i4(5), true},
        {"different i4", i4(5), i4(6), false},
        {"same number other type", i4(5), Variant(std::int16_t{5}), false},
        {"r4 and r8", Variant(1.0f), Variant(1.0), false},
        {"signed zeros", Variant(0.0), Variant(-0.0), true},
        {"nan", Variant(nan), Variant(nan), true},
        {"nan and number", Variant(nan), Variant(1.0), false},
        {"date and r8", Variant::date(1.5), Variant(1.5), false},
        {"i2 ignores bits above its width", Variant::ofBits(VT_I2, 0x10005), Variant(std::int16_t{5}), true},
        {"bool true forms", Variant::boolean(1), Variant(true), false},
        {"texts", text("t1232AB01"), text("t1232AB01"), true},
        {"text case", text("abc"), text("ABC"), false},
        {"text length", Variant(Bstr(std::u16string(u"a\0", 2))), text("a"), false},
        {"empty texts", text(""), Variant(Bstr{}), true},
        {"empty", Variant(), Variant(), true},
        {"empty and null", Variant(), Variant::null(), false},
        {"empty and zero", Variant(), i4(0), false},
        {"arrays", arrayOf(VT_I4, {i4(1), i4(2)}), arrayOf(VT_I4, {i4(1), i4(2)}), true},
        {"array element", arrayOf(VT_I4, {i4(1), i4(2)}), arrayOf(VT_I4, {i4(1), i4(3)}), false},
        {"array length", arrayOf(VT_I4, {i4(1), i4(2)}), arrayOf(VT_I4, {i4(1), i4(2), i4(3)}), false},
        {"array lower bound", arrayOf(VT_I4, {i4(1)}, 0), arrayOf(VT_I4, {i4(1)}, 1), false},
        {"array element type", arrayOf(VT_I4, {i4(1)}), arrayOf(VT_I2, {i4(1)}), false},
        {"text arrays", arrayOf(VT_BSTR, {text("a"), text("b")}), arrayOf(VT_BSTR, {text("a"), text("b")}), true},
        {"text arrays differ", arrayOf(VT_BSTR, {text("a"), text("b")}), arrayOf(VT_BSTR, {text("a"), text("c")}),
         false},
        {"variant arrays", arrayOf(VT_VARIANT, {i4(1), text("x")}), arrayOf(VT_VARIANT, {i4(1), text("x")}), true},
        {"variant array element types", arrayOf(VT_VARIANT, {i4(1)}), arrayOf(VT_VARIANT, {Variant(1.0)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // The reversed comparison shows that the result does not depend on which side is asked.
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}

// A copied variant owns its own elements: a write through the copy must not reach the original.
TEST(Variant, CopiesAreIndependent) {
    const Variant original = arrayOf(VT_BSTR, {text("a"), text("b")});
    Variant copy = original;
    // The pointer is used on the next line, so the test has to stop here if it is null.
    ASSERT_NE(copy.mutableArray(), nullptr);
    EXPECT_EQ(copy.mutableArray()->set(1, text("changed")), S_OK);
    EXPECT_EQ(original.array().at(1), text("b"));
    EXPECT_NE(copy, original);

    Variant moved = std::move(copy);
    EXPECT_EQ(moved.array().at(1), text("changed"));
    moved = i4(4);  // a text or array gives way to a scalar completely
    // Asking a scalar for its array or its text gives an empty one, so nothing of the old elements
    // may show through.
    EXPECT_EQ(moved.array().size(), 0u);
    EXPECT_TRUE(moved.bstr().empty());
}

// The bound of -1 shows that at() and set() go by position: 0 and 1 are the two elements, and 2 is
// past the end.
TEST(SafeArray, StoresElementsInItsType) {
    SafeArray a(VT_I2, 2, -1);
    EXPECT_EQ(a.set(0, text("7")), S_OK);
    EXPECT_EQ(a.at(0), Variant(std::int16_t{7}));
    // The failed store leaves the element at the zero it was created with.
    EXPECT_EQ(a.set(1, text("x")), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(a.at(1), Variant(std::int16_t{0}));
    EXPECT_EQ(a.set(2, i4(1)), DISP_E_BADINDEX);
    EXPECT_EQ(Variant(a).vt(), VT_ARRAY | VT_I2);
    EXPECT_EQ(Variant(a).array().lowerBound(), -1);
    EXPECT_FALSE(SafeArray::isElementType(VT_EMPTY));
    // Elements of a new text array start as empty texts.
    EXPECT_EQ(SafeArray(VT_BSTR, 1).at(0), text(""));
}

TEST(Bstr, CountsBytesOfUtf16) {
    // The five UTF-8 bytes become three UTF-16 units, one for 'a' and two for the pair, so the
    // length is 3 and the byte length 6.
    const Bstr b = Bstr::fromUtf8("a\xF0\x9F\x98\x80");  // 'a' and U+1F600 (a surrogate pair)
    EXPECT_EQ(b.length(), 3u);
    EXPECT_EQ(b.byteLength(), 6u);
    // The terminator sits right after the last unit and is not part of either count.
    EXPECT_EQ(b.c_str()[3], u'\0');
}

}  // namespace
}  // namespace loomcan::com
