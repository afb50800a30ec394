#pragma once
// VARIANT: a type code and a value. Scalars keep their 8-byte value field as a VARIANT
// would (rawBits()); VT_BSTR holds a UTF-16 text; VT_ARRAY|vt a one-dimensional array.
// Variants are plain values: copying copies texts and arrays.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/com/time.h"

namespace loomcan::com {

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using SCODE = std::int32_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;  // not supported: conversions give DISP_E_BADVARTYPE
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;  // only as an array element type
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_DECIMAL = 14;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;   // 32-bit
inline constexpr VARTYPE VT_UINT = 23;  // 32-bit
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Flags of VariantChangeType.
inline constexpr std::uint16_t VARIANT_NOVALUEPROP = 0x01;
inline constexpr std::uint16_t VARIANT_ALPHABOOL = 0x02;  // VT_BOOL to text gives "True"/"False"
inline constexpr std::uint16_t VARIANT_LOCALBOOL = 0x10;  // the same here (one language)

// UTF-8 <-> UTF-16. Malformed input (a bad or truncated UTF-8 sequence, an overlong form,
// an encoded surrogate, a lone UTF-16 surrogate) becomes U+FFFD, one per maximal bad part.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);
// The same, appended to `out` (a caller that reuses one buffer allocates nothing per text).
void utf16ToUtf8(std::u16string_view utf16, std::string& out);

// BSTR: UTF-16 text with a 32-bit byte-length prefix and a 2-byte terminator when laid out
// in memory. A null BSTR and an empty one are the same here.
class Bstr {
public:
    Bstr() = default;
    explicit Bstr(std::u16string text) : m_text(std::move(text)) {}
    explicit Bstr(std::u16string_view text) : m_text(text) {}
    static Bstr fromUtf8(std::string_view utf8) { return Bstr(utf8ToUtf16(utf8)); }

    std::string toUtf8() const { return utf16ToUtf8(m_text); }
    const std::u16string& str() const noexcept { return m_text; }
    const char16_t* c_str() const noexcept { return m_text.c_str(); }
    std::size_t length() const noexcept { return m_text.size(); }  // UTF-16 code units
    std::uint32_t byteLength() const noexcept { return static_cast<std::uint32_t>(m_text.size() * 2); }
    bool empty() const noexcept { return m_text.empty(); }

    friend bool operator==(const Bstr&, const Bstr&) = default;

private:
    std::u16string m_text;
};

class Variant;

// A one-dimensional SAFEARRAY of scalars (not VT_EMPTY/VT_NULL), texts or variants.
// Elements are addressed from 0 here; lowerBound() is what the array reports to clients.
class SafeArray {
public:
    SafeArray() = default;  // VT_I4, no elements
    // `count` zero (or empty-text) elements; an unsupported element type gives an empty
    // VT_I4 array, so check isElementType first.
    SafeArray(VARTYPE elementType, std::size_t count, std::int32_t lowerBound = 0);

    static bool isElementType(VARTYPE vt) noexcept;

    VARTYPE elementType() const noexcept { return m_elementType; }
    std::int32_t lowerBound() const noexcept { return m_lowerBound; }
    std::size_t size() const noexcept { return m_elements.size(); }
    const Variant& at(std::size_t index) const { return m_elements.at(index); }
    // Stores `value` converted to the element type: S_OK, DISP_E_BADINDEX or the result of
    // the conversion (the element is unchanged on failure).
    HRESULT set(std::size_t index, const Variant& value);

    friend bool operator==(const SafeArray&, const SafeArray&);

private:
    VARTYPE m_elementType = VT_I4;
    std::int32_t m_lowerBound = 0;
    std::vector<Variant> m_elements;
};

class Variant {
public:
    Variant() noexcept = default;  // VT_EMPTY
    explicit Variant(std::int8_t v) noexcept : m_vt(VT_I1), m_bits(bitsOf(v)) {}
    explicit Variant(std::int16_t v) noexcept : m_vt(VT_I2), m_bits(bitsOf(v)) {}
    explicit Variant(std::int32_t v) noexcept : m_vt(VT_I4), m_bits(bitsOf(v)) {}
    explicit Variant(std::int64_t v) noexcept : m_vt(VT_I8), m_bits(bitsOf(v)) {}
    explicit Variant(std::uint8_t v) noexcept : m_vt(VT_UI1), m_bits(v) {}
    explicit Variant(std::uint16_t v) noexcept : m_vt(VT_UI2), m_bits(v) {}
    explicit Variant(std::uint32_t v) noexcept : m_vt(VT_UI4), m_bits(v) {}
    explicit Variant(std::uint64_t v) noexcept : m_vt(VT_UI8), m_bits(v) {}
    explicit Variant(float v) noexcept : m_vt(VT_R4), m_bits(bitsOf(v)) {}
    explicit Variant(double v) noexcept : m_vt(VT_R8), m_bits(bitsOf(v)) {}
    explicit Variant(bool v) noexcept : m_vt(VT_BOOL), m_bits(bitsOf(v ? VARIANT_TRUE : VARIANT_FALSE)) {}
    explicit Variant(Bstr v) : m_vt(VT_BSTR), m_object(std::move(v)) {}
    explicit Variant(SafeArray v) : m_vt(static_cast<VARTYPE>(VT_ARRAY | v.elementType())), m_object(std::move(v)) {}

    static Variant null() noexcept { return ofBits(VT_NULL, 0); }
    static Variant date(DATE d) noexcept { return ofBits(VT_DATE, bitsOf(d)); }
    static Variant text(std::string_view utf8) { return Variant(Bstr::fromUtf8(utf8)); }
    static Variant boolean(VARIANT_BOOL v) noexcept { return ofBits(VT_BOOL, bitsOf(v)); }
    static Variant error(SCODE code) noexcept { return ofBits(VT_ERROR, bitsOf(code)); }
    static Variant vtInt(std::int32_t v) noexcept { return ofBits(VT_INT, bitsOf(v)); }
    static Variant vtUint(std::uint32_t v) noexcept { return ofBits(VT_UINT, v); }
    // A scalar of type `vt` (not VT_BSTR, not an array) with the value field `bits`.
    static Variant ofBits(VARTYPE vt, std::uint64_t bits) noexcept {
        Variant r;
        r.m_vt = vt;
        r.m_bits = bits;
        return r;
    }

    VARTYPE vt() const noexcept { return m_vt; }
    bool isArray() const noexcept { return (m_vt & VT_ARRAY) != 0; }
    bool isEmpty() const noexcept { return m_vt == VT_EMPTY; }

    // The 8-byte value field of a scalar as a VARIANT lays it out (little-endian, the value
    // in the low bytes); 0 for texts and arrays. The typed readers read it like the union
    // members do, whatever vt() is.
    std::uint64_t rawBits() const noexcept { return m_bits; }
    std::int8_t i1() const noexcept { return static_cast<std::int8_t>(m_bits); }
    std::int16_t i2() const noexcept { return static_cast<std::int16_t>(m_bits); }
    std::int32_t i4() const noexcept { return static_cast<std::int32_t>(m_bits); }
    std::int64_t i8() const noexcept { return static_cast<std::int64_t>(m_bits); }
    std::uint8_t ui1() const noexcept { return static_cast<std::uint8_t>(m_bits); }
    std::uint16_t ui2() const noexcept { return static_cast<std::uint16_t>(m_bits); }
    std::uint32_t ui4() const noexcept { return static_cast<std::uint32_t>(m_bits); }
    std::uint64_t ui8() const noexcept { return m_bits; }
    float r4() const noexcept { return std::bit_cast<float>(static_cast<std::uint32_t>(m_bits)); }
    double r8() const noexcept { return std::bit_cast<double>(m_bits); }
    DATE date() const noexcept { return r8(); }
    VARIANT_BOOL boolVal() const noexcept { return i2(); }
    SCODE scode() const noexcept { return i4(); }

    // The text of a VT_BSTR; an empty text for any other type.
    const Bstr& bstr() const noexcept;
    // The array of a VT_ARRAY variant; an empty array for any other type.
    const SafeArray& array() const noexcept;
    SafeArray* mutableArray() noexcept { return std::get_if<SafeArray>(&m_object); }

    // Converts this value in place (VariantChangeType(this, this, flags, vt)).
    HRESULT changeType(VARTYPE vt, std::uint16_t flags = 0);

    // The value-change test: the same type and the same content (numbers by value, with
    // +0 = -0 and every NaN equal to every NaN of its type; texts code unit for code unit;
    // arrays by element type, lower bound, length and element by element). Integer types
    // compare only the bytes of their width. A caller that compares 16-bit payloads whatever
    // the other type is uses i2() on both.
    friend bool operator==(const Variant& a, const Variant& b);

private:
    template <class T>
    static std::uint64_t bitsOf(T v) noexcept;

    VARTYPE m_vt = VT_EMPTY;
    std::uint64_t m_bits = 0;
    std::variant<std::monostate, Bstr, SafeArray> m_object;
};

// Converts `src` to type `vt` into `dest` (`dest` may be `src`). On failure `dest` is left
// as it was. Results: S_OK; DISP_E_TYPEMISMATCH (no such conversion, text that is not a
// number/boolean/date, VT_NULL to anything but VT_NULL, a scalar to or from an array);
// DISP_E_OVERFLOW (out of the target's range); DISP_E_BADVARTYPE (unsupported type).
// Numbers: integers from floating values round half to even; text uses C-locale numbers
// ("%.15G" for VT_R8, "%.7G" for VT_R4). Booleans: VARIANT_TRUE (-1) and 0; to text "-1"/"0"
// or, with VARIANT_ALPHABOOL, "True"/"False"; from text "True"/"False" (any case) or any
// number (non-zero is true). VT_EMPTY becomes 0, false, an empty text or date 0. Dates:
// VT_DATE <-> numbers as the day count; text "M/D/YYYY h:mm:ss AM" (the date alone when the
// time is midnight, the time alone on day 0), read back also as "YYYY-MM-DD[ hh:mm[:ss]]".
// Arrays convert element by element to another array type.
HRESULT VariantChangeType(Variant& dest, const Variant& src, std::uint16_t flags, VARTYPE vt);

// Bytes of one element in the 32-bit SAFEARRAY layout of the DA 1.0 streams (a BSTR
// element is a 4-byte pointer, a VARIANT 16 bytes); 0 for types that cannot be elements.
std::size_t safeArrayElementSize(VARTYPE elementType) noexcept;

template <class T>
std::uint64_t Variant::bitsOf(T v) noexcept {
    static_assert(sizeof(T) <= 8);
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<std::uint64_t>(v);
    } else {
        // Signed values keep only their own width, as in the VARIANT union.
        using U = std::make_unsigned_t<T>;
        return static_cast<U>(v);
    }
}

}  // namespace loomcan::com
