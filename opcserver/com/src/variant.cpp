/*
 * Converts Variant values between types and implements the parts of Variant and SafeArray that
 * depend on it. VariantChangeType is the entry point: it builds the result in a temporary through
 * convert, which copies equal types, sends scalars to convertScalar and rebuilds arrays element by
 * element. Numeric conversions pass through Number, which keeps 64-bit integers exact until the
 * target range is checked. SafeArray::set calls VariantChangeType again, so array elements follow
 * the same rules as single values.
 */
#include "loomcan/opc/com/variant.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

namespace loomcan::com {
namespace {

bool isSignedInt(VARTYPE vt) { return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_INT || vt == VT_I8; }
bool isUnsignedInt(VARTYPE vt) { return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8; }

// Width in bytes of an integer type's value.
int intWidth(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I8:
        case VT_UI8:
            return 8;
        // Covers the four-byte integers, and also VT_ERROR when Variant's equality asks for its
        // width.
        default:
            return 4;
    }
}

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
std::uint64_t widthMask(int bytes) { return bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1; }

// Moves the value's sign bit to bit 63 and shifts back arithmetically, which also drops whatever
// lay above the width: 0xFF with one byte becomes -1.
std::int64_t signExtend(std::uint64_t bits, int bytes) {
    if (bytes == 8) return static_cast<std::int64_t>(bits);
    const int shift = 64 - 8 * bytes;
    return static_cast<std::int64_t>(bits << shift) >> shift;
}

// The scalar types a Variant may be converted from or to.
bool isScalarType(VARTYPE vt) {
    return vt == VT_EMPTY || vt == VT_NULL || isSignedInt(vt) || isUnsignedInt(vt) || vt == VT_R4 || vt == VT_R8 ||
           vt == VT_DATE || vt == VT_BOOL || vt == VT_BSTR || vt == VT_ERROR;
}

// A number on its way between two types.
struct Number {
    // The kind says which one of s, u and d holds the value; the other two are ignored.
    enum Kind { kSigned, kUnsigned, kFloating } kind = kSigned;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    double d = 0;
    bool isZero() const { return kind == kSigned ? s == 0 : kind == kUnsigned ? u == 0 : d == 0; }
};

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters alone, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// C-locale decimal numbers: [+-]digits[.digits][(e|E)[+-]digits], surrounding white space
// allowed. Whole numbers keep all their digits; others (and whole numbers beyond 64 bits)
// become doubles.
HRESULT parseNumber(std::string_view text, Number& out) {
    text = trim(text);
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // The sign is handled here because from_chars does not accept a leading plus.
    const std::size_t mantissaStart = i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    bool whole = true;
    if (i < text.size() && text[i] == '.') {
        whole = false;
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // At least one digit is needed on either side of the point: ".5" and "5." pass, while "." and
    // "-" do not.
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        whole = false;
        ++i;
        negativeExponent = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++expDigits;
        if (expDigits == 0) return DISP_E_TYPEMISMATCH;
    }
    // The whole text must match the grammar, which also keeps out words such as "inf" and "nan"
    // that from_chars would accept.
    if (i != text.size()) return DISP_E_TYPEMISMATCH;

    const char* first = text.data() + mantissaStart;
    const char* last = text.data() + text.size();
    if (whole) {
        std::uint64_t magnitude = 0;
        const auto r = std::from_chars(first, last, magnitude);
        if (r.ec == std::errc{} && r.ptr == last) {
            if (!negative) {
                out = Number{Number::kUnsigned, 0, magnitude, 0};
                return S_OK;
            }
            // The negative range reaches one further than the positive, so 2^63 is allowed.
            // Negating in unsigned arithmetic avoids signed overflow and gives exactly the
            // smallest int64.
            if (magnitude <= std::uint64_t{1} << 63) {
                out = Number{Number::kSigned, static_cast<std::int64_t>(0 - magnitude), 0, 0};
                return S_OK;
            }
        }
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports too large and too small with the same error, so the exponent's sign
        // decides: 1e400 is an overflow and 1e-400 becomes 0.
        if (!negativeExponent) return DISP_E_OVERFLOW;
        value = 0;  // underflow
    } else if (r.ec != std::errc{} || r.ptr != last) {
        return DISP_E_TYPEMISMATCH;
    }
    out = Number{Number::kFloating, 0, 0, negative ? -value : value};
    return S_OK;
}

std::string formatDouble(double value, int precision) {
    // Catches negative zero too, which would otherwise print as "-0".
    if (value == 0) return "0";
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    std::string text(buffer, r.ptr);
    for (char& c : text) {
        if (c == 'e') c = 'E';
    }
    return text;
}

// "M/D/YYYY h:mm:ss AM"; the time alone on day 0, the date alone at midnight.
std::optional<std::string> formatDate(DATE date) {
    // Yields nothing when the date can't be split into parts; toText reports that as an overflow.
    const auto p = datePartsFromOleDate(date);
    if (!p) return std::nullopt;
    const bool dayZero = p->year == 1899 && p->month == 12 && p->day == 30;
    const bool midnight = p->hour == 0 && p->minute == 0 && p->second == 0;
    char buffer[64];
    std::string text;
    if (!dayZero) {
        std::snprintf(buffer, sizeof buffer, "%d/%d/%d", p->month, p->day, p->year);
        text = buffer;
    }
    // Day 0 prints its time even at midnight, so the value 0 gives "12:00:00 AM" rather than an
    // empty text.
    if (dayZero || !midnight) {
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        const int hour12 = p->hour % 12 == 0 ? 12 : p->hour % 12;
        std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %s", hour12, p->minute, p->second,
                      p->hour < 12 ? "AM" : "PM");
        if (!text.empty()) text += ' ';
        text += buffer;
    }
    return text;
}

// Reads the forms formatDate writes and "YYYY-MM-DD", "YYYY-MM-DD hh:mm[:ss]" (or with T).
class DateScanner {
public:
    explicit DateScanner(std::string_view text) : m_text(text) {}
    bool atEnd() const { return m_pos == m_text.size(); }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    bool take(char c) {
        if (!peek(c)) return false;
        ++m_pos;
        return true;
    }
    void skipSpaces() {
        while (peek(' ')) ++m_pos;
    }
    // 1 to `maxDigits` decimal digits.
    std::optional<int> number(int maxDigits) {
        int value = 0, count = 0;
        // Stops after maxDigits even if more digits follow; the leftover digit then fails the
        // caller's check for a separator. The limit also keeps value from overflowing.
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9' && count < maxDigits) {
            value = value * 10 + (m_text[m_pos++] - '0');
            ++count;
        }
        if (count == 0) return std::nullopt;
        return value;
    }
    std::string_view rest() const { return m_text.substr(m_pos); }
    std::size_t pos() const { return m_pos; }
    void seek(std::size_t pos) { m_pos = pos; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Reads h:mm[:ss], followed by AM or PM if allowed. The parts are stored in p after the whole time
// has been read, so a failed scan leaves p unchanged.
bool scanTime(DateScanner& s, DateParts& p, bool twelveHourAllowed) {
    const auto h = s.number(2);
    if (!h || !s.take(':')) return false;
    const auto m = s.number(2);
    if (!m) return false;
    int sec = 0;
    if (s.take(':')) {
        const auto v = s.number(2);
        if (!v) return false;
        sec = *v;
    }
    int hour = *h;
    s.skipSpaces();
    if (twelveHourAllowed && !s.atEnd()) {
        const std::string_view r = s.rest();
        // The marker must be the last two characters, and with it the hour must be 1 to 12.
        // Without a marker the hour is taken as written.
        if (r.size() != 2 || (r[1] != 'M' && r[1] != 'm') || hour < 1 || hour > 12) return false;
        if (r[0] == 'A' || r[0] == 'a') {
            // 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13.
            hour = hour == 12 ? 0 : hour;
        } else if (r[0] == 'P' || r[0] == 'p') {
            hour = hour == 12 ? 12 : hour + 12;
        } else {
            return false;
        }
        s.seek(s.pos() + 2);
    }
    p.hour = hour;
    p.minute = *m;
    p.second = sec;
    return true;
}

std::optional<DATE> parseDate(std::string_view text) {
    text = trim(text);
    DateParts p;
    DateScanner s(text);
    // The first number may be an hour, a month or a year, and the separator after it decides
    // which. Four digits are allowed because of the year.
    const auto first = s.number(4);
    if (!first) return std::nullopt;
    if (s.peek(':')) {  // time alone
        // Rescans from the start so that scanTime applies its own two-digit limit to the hour. The
        // date parts keep their DateParts defaults.
        s.seek(0);
        if (!scanTime(s, p, true) || !s.atEnd()) return std::nullopt;
        return oleDateFromDateParts(p);
    }
    if (s.take('/')) {
        const auto day = s.number(2);
        if (!day || !s.take('/')) return std::nullopt;
        const auto year = s.number(4);
        if (!year) return std::nullopt;
        p.month = *first;
        p.day = *day;
        p.year = *year;
        s.skipSpaces();
        if (!s.atEnd() && (!scanTime(s, p, true) || !s.atEnd())) return std::nullopt;
        return oleDateFromDateParts(p);
    }
    if (s.take('-')) {
        const auto month = s.number(2);
        if (!month || !s.take('-')) return std::nullopt;
        const auto day = s.number(2);
        if (!day) return std::nullopt;
        p.year = *first;
        p.month = *month;
        p.day = *day;
        if (!s.atEnd()) {
            if (!s.take('T') && !s.take(' ')) return std::nullopt;
            s.skipSpaces();
            // The year-first form takes 24-hour times, so a trailing AM or PM is rejected by the
            // end check.
            if (!scanTime(s, p, false) || !s.atEnd()) return std::nullopt;
        }
        return oleDateFromDateParts(p);
    }
    return std::nullopt;
}

// The source as a number; texts are read as numbers.
HRESULT toNumber(const Variant& src, Number& out) {
    const VARTYPE vt = src.vt();
    if (vt == VT_EMPTY) {
        out = Number{};
    } else if (isSignedInt(vt) || vt == VT_BOOL) {
        // A boolean counts as a signed 16-bit value, so VARIANT_TRUE becomes -1.
        out = Number{Number::kSigned, signExtend(src.rawBits(), intWidth(vt)), 0, 0};
    } else if (isUnsignedInt(vt)) {
        // The mask drops bits above the type's width, so they can't leak into the number.
        out = Number{Number::kUnsigned, 0, src.rawBits() & widthMask(intWidth(vt)), 0};
    } else if (vt == VT_R4) {
        out = Number{Number::kFloating, 0, 0, src.r4()};
    } else if (vt == VT_R8 || vt == VT_DATE) {
        out = Number{Number::kFloating, 0, 0, src.r8()};
    } else if (vt == VT_BSTR) {
        return parseNumber(src.bstr().toUtf8(), out);
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// Range-checks the number against the target type and stores it as bits cut to the type's width.
// Out of range is an error, never a wrap: 300 to VT_UI1 fails with DISP_E_OVERFLOW.
HRESULT toInteger(const Number& n, VARTYPE vt, Variant& out) {
    const int width = intWidth(vt);
    const bool isSigned = isSignedInt(vt);
    // One byte gives -128 for signed types; unsigned types have 0, so negative numbers fail. The
    // 8-byte minimum is taken from the limits because the shift would overflow when negated.
    const std::int64_t minS =
        isSigned ? (width == 8 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (8 * width - 1))) : 0;
    // Halving the mask gives the signed maximum, such as 0xFF >> 1 = 127.
    const std::uint64_t maxU = isSigned ? widthMask(width) >> 1 : widthMask(width);
    std::uint64_t bits = 0;
    switch (n.kind) {
        case Number::kSigned:
            // The sign is tested before the cast, as a negative number turned unsigned would look
            // larger than the maximum.
            if (n.s < minS || (n.s > 0 && static_cast<std::uint64_t>(n.s) > maxU)) return DISP_E_OVERFLOW;
            bits = static_cast<std::uint64_t>(n.s);
            break;
        case Number::kUnsigned:
            if (n.u > maxU) return DISP_E_OVERFLOW;
            bits = n.u;
            break;
        case Number::kFloating: {
            // NaN compares false with everything, so it would pass both range checks below and
            // reach an undefined cast.
            if (std::isnan(n.d)) return DISP_E_OVERFLOW;
            const double r = std::nearbyint(n.d);  // half to even
            // 2^63 and 2^64 are exact doubles; compare against them, not against the maxima.
            if (isSigned) {
                // Rounding comes before the check: for VT_I1, 127.4 becomes 127 and fits, while
                // 127.5 becomes 128 and fails.
                if (r < static_cast<double>(minS) || r >= std::ldexp(1.0, 8 * width - 1)) return DISP_E_OVERFLOW;
                // Goes through the signed type because casting a negative double straight to
                // unsigned is undefined.
                bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(r));
            } else {
                // A value such as -0.4 has been rounded to negative zero, which is not below 0 and
                // is stored as 0.
                if (r < 0 || r >= std::ldexp(1.0, 8 * width)) return DISP_E_OVERFLOW;
                bits = static_cast<std::uint64_t>(r);
            }
            break;
        }
    }
    // A negative number has ones above its width, so -1 as VT_I2 is stored as 0xFFFF.
    out = Variant::ofBits(vt, bits & widthMask(width));
    return S_OK;
}

double asDouble(const Number& n) {
    return n.kind == Number::kSigned     ? static_cast<double>(n.s)
           : n.kind == Number::kUnsigned ? static_cast<double>(n.u)
                                         : n.d;
}

HRESULT toText(const Variant& src, std::uint16_t flags, Variant& out) {
    const VARTYPE vt = src.vt();
    std::string text;
    // An empty value becomes an empty text, not an error.
    if (vt == VT_EMPTY) {
    } else if (vt == VT_BOOL) {
        const bool alpha = (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) != 0;
        text = src.boolVal() != 0 ? (alpha ? "True" : "-1") : (alpha ? "False" : "0");
    } else if (isSignedInt(vt)) {
        text = std::to_string(signExtend(src.rawBits(), intWidth(vt)));
    } else if (isUnsignedInt(vt)) {
        text = std::to_string(src.rawBits() & widthMask(intWidth(vt)));
    } else if (vt == VT_R4) {
        // Seven digits hide the noise of widening a float: 0.1f prints as 0.1 and not as
        // 0.100000001490116.
        text = formatDouble(src.r4(), 7);
    } else if (vt == VT_R8) {
        text = formatDouble(src.r8(), 15);
    } else if (vt == VT_DATE) {
        const auto t = formatDate(src.date());
        if (!t) return DISP_E_OVERFLOW;
        text = *t;
    } else {
        return DISP_E_TYPEMISMATCH;
    }
    out = Variant::text(text);
    return S_OK;
}

// Converts one scalar to a different scalar type. The order of the tests matters: VT_EMPTY accepts
// any scalar source, then null and error values are refused, and the special text and boolean
// cases must come before the general route through Number.
HRESULT convertScalar(const Variant& src, std::uint16_t flags, VARTYPE vt, Variant& out) {
    const VARTYPE from = src.vt();
    if (!isScalarType(from) || !isScalarType(vt)) return DISP_E_BADVARTYPE;
    if (vt == VT_EMPTY) {
        out = Variant();
        return S_OK;
    }
    if (from == VT_NULL || vt == VT_NULL || from == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
    if (vt == VT_BSTR) return toText(src, flags, out);

    if (from == VT_BSTR && vt == VT_BOOL) {
        const std::string text = src.bstr().toUtf8();
        const std::string_view t = trim(text);
        // The words are tried before toNumber, which would reject them. Other texts fall through,
        // so "2" becomes true and "abc" is a type mismatch.
        if (equalsIgnoringCase(t, "true")) {
            out = Variant(true);
            return S_OK;
        }
        if (equalsIgnoringCase(t, "false")) {
            out = Variant(false);
            return S_OK;
        }
    }
    if (from == VT_BSTR && vt == VT_DATE) {
        // Text must be in a form parseDate knows; a plain number such as "1.5" is not read as a
        // date value.
        const auto date = parseDate(src.bstr().toUtf8());
        if (!date) return DISP_E_TYPEMISMATCH;
        out = Variant::date(*date);
        return S_OK;
    }
    // A boolean keeps its bits in unsigned types (VARIANT_TRUE is 0xFF as VT_UI1).
    if (from == VT_BOOL && isUnsignedInt(vt)) {
        // Going through toInteger would fail here, since true is -1 and unsigned types start at 0.
        out = Variant::ofBits(
            vt, static_cast<std::uint64_t>(static_cast<std::int64_t>(src.boolVal())) & widthMask(intWidth(vt)));
        return S_OK;
    }

    Number n;
    if (const HRESULT hr = toNumber(src, n); FAILED(hr)) return hr;
    if (vt == VT_BOOL) {
        // Any nonzero number is true, including fractions such as 0.1 and also NaN.
        out = Variant(!n.isZero());
        return S_OK;
    }
    if (isSignedInt(vt) || isUnsignedInt(vt)) return toInteger(n, vt, out);
    const double d = asDouble(n);
    if (vt == VT_R4) {
        // Infinity and NaN carry over to float; a finite value beyond the float range is refused
        // instead of turning into infinity.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
            return DISP_E_OVERFLOW;
        out = Variant(static_cast<float>(d));
        return S_OK;
    }
    if (vt == VT_R8) {
        out = Variant(d);
        return S_OK;
    }
    // VT_DATE
    if (!(d >= kOleDateMin && d < kOleDateMax)) return DISP_E_OVERFLOW;
    // The range test above is written as a negated "inside" check so that NaN is refused as well.
    out = Variant::date(d);
    return S_OK;
}

// Checks the target type, then picks between copy, scalar and array conversion. On failure out may
// hold nothing useful, and the caller must rely on the returned code.
HRESULT convert(const Variant& src, std::uint16_t flags, VARTYPE vt, Variant& out) {
    if ((vt & VT_BYREF) != 0) return DISP_E_BADVARTYPE;
    if ((vt & VT_ARRAY) != 0 && !SafeArray::isElementType(vt & VT_TYPEMASK)) return DISP_E_BADVARTYPE;
    // Bits other than the array flag and the base type are refused here, so the code below can
    // split vt into those two parts.
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0) return DISP_E_BADVARTYPE;
    // Equal types are copied before convertScalar could refuse them, which lets null stay null and
    // errors stay errors.
    if (src.vt() == vt) {
        out = src;
        return S_OK;
    }
    // A scalar never becomes an array or the reverse; the one exception is VT_EMPTY, which simply
    // clears an array.
    if (src.isArray() != ((vt & VT_ARRAY) != 0)) return vt == VT_EMPTY ? (out = Variant(), S_OK) : DISP_E_TYPEMISMATCH;
    if (!src.isArray()) return convertScalar(src, flags, vt, out);

    const SafeArray& from = src.array();
    const VARTYPE element = vt & VT_TYPEMASK;
    // The new array keeps the size and lower bound, so the indexes a client uses stay valid.
    SafeArray to(element, from.size(), from.lowerBound());
    for (std::size_t i = 0; i < from.size(); ++i) {
        // One element that can't be converted fails the whole array, and the partly filled copy is
        // dropped.
        if (const HRESULT hr = to.set(i, from.at(i)); FAILED(hr)) return hr;
    }
    out = Variant(std::move(to));
    return S_OK;
}

// Treats two NaNs as equal, unlike plain ==, so a NaN value compares equal to its own copy.
bool sameFloat(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

const Bstr& Variant::bstr() const noexcept {
    // A shared empty text lets the function return a reference for any type, without the caller
    // checking vt first.
    static const Bstr kEmpty;
    const auto* text = std::get_if<Bstr>(&m_object);
    return text && m_vt == VT_BSTR ? *text : kEmpty;
}

const SafeArray& Variant::array() const noexcept {
    static const SafeArray kEmpty;
    const auto* a = std::get_if<SafeArray>(&m_object);
    return a && isArray() ? *a : kEmpty;
}

// Source and destination are the same object here, which works because VariantChangeType writes
// dest after the conversion has finished.
HRESULT Variant::changeType(VARTYPE vt, std::uint16_t flags) { return VariantChangeType(*this, *this, flags, vt); }

// Types must match exactly: a VT_I2 of 1 and a VT_I4 of 1 are not equal, as no conversion takes
// place.
bool operator==(const Variant& a, const Variant& b) {
    if (a.vt() != b.vt()) return false;
    const VARTYPE vt = a.vt();
    if (vt == VT_EMPTY || vt == VT_NULL) return true;
    if (vt == VT_BSTR) return a.bstr() == b.bstr();
    if (a.isArray()) return a.array() == b.array();
    if (vt == VT_R4) return sameFloat(a.r4(), b.r4());
    if (vt == VT_R8 || vt == VT_DATE) return sameFloat(a.r8(), b.r8());
    // Bits above the type's width are not part of the value and must not make two equal values
    // differ.
    const std::uint64_t mask = widthMask(intWidth(vt));
    return (a.rawBits() & mask) == (b.rawBits() & mask);
}

bool SafeArray::isElementType(VARTYPE vt) noexcept {
    return isSignedInt(vt) || isUnsignedInt(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_DATE || vt == VT_BOOL ||
           vt == VT_ERROR || vt == VT_BSTR || vt == VT_VARIANT;
}

SafeArray::SafeArray(VARTYPE elementType, std::size_t count, std::int32_t lowerBound) {
    // With an unsupported element type the array keeps its default members and count is ignored.
    if (!isElementType(elementType)) return;
    m_elementType = elementType;
    m_lowerBound = lowerBound;
    // Each element starts as a zero of the element type, so elements read before being set already
    // have the right type. Texts start as an empty Bstr, and VT_VARIANT elements as VT_EMPTY.
    const Variant zero = elementType == VT_BSTR      ? Variant(Bstr{})
                         : elementType == VT_VARIANT ? Variant()
                                                     : Variant::ofBits(elementType, 0);
    m_elements.assign(count, zero);
}

// Keeps the rule that every element has the array's type by converting the value on the way in.
// The index counts from 0 and takes no account of the lower bound.
HRESULT SafeArray::set(std::size_t index, const Variant& value) {
    if (index >= m_elements.size()) return DISP_E_BADINDEX;
    if (m_elementType == VT_VARIANT) {
        m_elements[index] = value;
        return S_OK;
    }
    // If the conversion fails, the old element stays as it was.
    return VariantChangeType(m_elements[index], value, 0, m_elementType);
}

bool operator==(const SafeArray& a, const SafeArray& b) {
    return a.m_elementType == b.m_elementType && a.m_lowerBound == b.m_lowerBound && a.m_elements == b.m_elements;
}

HRESULT VariantChangeType(Variant& dest, const Variant& src, std::uint16_t flags, VARTYPE vt) {
    try {
        // Converting into a temporary leaves dest untouched on failure and allows dest and src to
        // be the same object.
        Variant result;
        const HRESULT hr = convert(src, flags, vt, result);
        if (SUCCEEDED(hr)) dest = std::move(result);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Sizes follow the 32-bit layout, where a BSTR is a 4-byte pointer and a VARIANT takes 16 bytes.
// The types listed are the ones isElementType accepts, so a new element type has to be added in
// both places.
std::size_t safeArrayElementSize(VARTYPE vt) noexcept {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
        case VT_BSTR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
            return 8;
        case VT_VARIANT:
            return 16;
        default:
            // Zero marks a type that can't be an array element; check for it before dividing by
            // the size.
            return 0;
    }
}

}  // namespace loomcan::com
