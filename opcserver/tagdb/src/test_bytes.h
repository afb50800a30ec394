/*
 * Builds byte sequences field by field, low byte first, through chained calls on Bytes, or from
 * written-out hex digits with fromHex. Every call appends to the same vector, so the order of the
 * calls is the order of the fields in the file. newClass and classRef write the two kinds of class
 * tag: one spells out the class name, the other gives only an index.
 */
#pragma once
// Expected file bytes for the tests, built by hand from the documented layout (never by
// the archive writer).
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loomcan::opc::tagdb::testing {

struct Bytes {
    std::vector<std::uint8_t> v;

    Bytes& b(std::uint32_t x) { v.push_back(static_cast<std::uint8_t>(x)); return *this; }
    // Bits above the sixteenth are dropped: w(300) appends 2C 01.
    Bytes& w(std::uint32_t x) { return b(x).b(x >> 8); }
    Bytes& d(std::uint32_t x) { return w(x).w(x >> 16); }
    Bytes& f(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        return d(static_cast<std::uint32_t>(bits)).d(static_cast<std::uint32_t>(bits >> 32));
    }
    Bytes& raw(std::string_view s) { v.insert(v.end(), s.begin(), s.end()); return *this; }
    // Texts shorter than 255 bytes: the byte form.
    Bytes& text(std::string_view s) { return b(static_cast<std::uint32_t>(s.size())).raw(s); }
    Bytes& newClass(std::string_view name, std::uint32_t schema = 1) {
        return w(0xFFFF).w(schema).w(static_cast<std::uint32_t>(name.size())).raw(name);
    }
    Bytes& classRef(std::uint32_t index) { return w(0x8000 | index); }
    Bytes& append(const Bytes& other) { v.insert(v.end(), other.v.begin(), other.v.end()); return *this; }
};

// "01 ff a0" -> bytes; anything but hex digits separates.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int nibble = -1;
    for (char c : hex) {
        int x = -1;
        if (c >= '0' && c <= '9') x = c - '0';
        else if (c >= 'a' && c <= 'f') x = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') x = c - 'A' + 10;
        if (x < 0) {
            // A separator also drops a half-read pair, so "1 23" gives the single byte 0x23.
            nibble = -1;
            continue;
        }
        if (nibble < 0) {
            nibble = x;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + x));
            nibble = -1;
        }
    }
    return out;
}

}  // namespace loomcan::opc::tagdb::testing
