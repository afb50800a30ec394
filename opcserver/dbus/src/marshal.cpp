/*
 * Converts the values of one write into COM variants, refusing them as a whole when there are too
 * many, one does not convert or their bytes pass the bound.
 */
#include "marshal.h"

namespace loomcan::opc::dbus {

namespace {

// What a value takes in memory, near enough to bound a call.
std::size_t bytesOf(const com::Variant& v) {
    if (v.isArray()) {
        const com::SafeArray& a = v.array();
        // Ten numbers count as 24 + 10 * 16 = 184 bytes; an array of strings adds its text below.
        std::size_t n = 24 + a.size() * 16;
        if ((v.vt() & ~com::VT_ARRAY) == com::VT_BSTR) {
            for (std::size_t i = 0; i < a.size(); ++i) n += a.at(i).bstr().byteLength();
        }
        return n;
    }
    return v.vt() == com::VT_BSTR ? 16 + v.bstr().byteLength() : 16;
}

}  // namespace

bool valuesOf(const std::vector<WireVariant>& wire, std::vector<com::Variant>& values) {
    if (!withinBounds(wire)) return false;
    values.assign(wire.size(), com::Variant());
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < wire.size(); ++k) {
        if (!fromWire(wire[k], values[k])) return false;
        bytes += bytesOf(values[k]);
        if (bytes > kMaxCallValueBytes) return false;
    }
    return true;
}

}  // namespace loomcan::opc::dbus
