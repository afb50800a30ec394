#include "loomcan/opc/dbus/wire.h"

namespace loomcan::opc::dbus {

using namespace com;

namespace {

sdbus::Variant scalarToWire(const Variant& v) {
    switch (v.vt()) {
    case VT_BSTR: return sdbus::Variant(v.bstr().toUtf8());
    case VT_BOOL:
    case VT_I2: return sdbus::Variant(v.i2());
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return sdbus::Variant(v.i4());
    case VT_R4: return sdbus::Variant(static_cast<double>(v.r4()));
    case VT_R8:
    case VT_DATE: return sdbus::Variant(v.r8());
    case VT_I1:
    case VT_UI1: return sdbus::Variant(v.ui1());
    case VT_UI2: return sdbus::Variant(v.ui2());
    case VT_UI4:
    case VT_UINT: return sdbus::Variant(v.ui4());
    case VT_I8: return sdbus::Variant(v.i8());
    case VT_UI8: return sdbus::Variant(v.ui8());
    default: return sdbus::Variant(std::uint8_t{0});
    }
}

template <class T>
std::vector<T> arrayOf(const SafeArray& a, T (*get)(const Variant&)) {
    std::vector<T> out;
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(get(a.at(i)));
    return out;
}

// The scalar of type `vt` from a D-Bus value; false when the value has another type.
bool scalarFromWire(VARTYPE vt, const sdbus::Variant& w, Variant& out) {
    try {
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            if (!w.containsValueOfType<std::uint8_t>()) return false;
            out = Variant::ofBits(vt, 0);
            return true;
        case VT_BSTR: out = Variant::text(w.get<std::string>()); return true;
        case VT_BOOL: out = Variant::boolean(w.get<std::int16_t>() != 0 ? VARIANT_TRUE : VARIANT_FALSE); return true;
        case VT_I2: out = Variant(w.get<std::int16_t>()); return true;
        case VT_I4:
        case VT_INT:
        case VT_ERROR: out = Variant::ofBits(vt, static_cast<std::uint32_t>(w.get<std::int32_t>())); return true;
        case VT_R4: out = Variant(static_cast<float>(w.get<double>())); return true;
        case VT_R8: out = Variant(w.get<double>()); return true;
        case VT_DATE: out = Variant::date(w.get<double>()); return true;
        case VT_I1:
        case VT_UI1: out = Variant::ofBits(vt, w.get<std::uint8_t>()); return true;
        case VT_UI2: out = Variant(w.get<std::uint16_t>()); return true;
        case VT_UI4:
        case VT_UINT: out = Variant::ofBits(vt, w.get<std::uint32_t>()); return true;
        case VT_I8: out = Variant(w.get<std::int64_t>()); return true;
        case VT_UI8: out = Variant(w.get<std::uint64_t>()); return true;
        default: return false;
        }
    } catch (const sdbus::Error&) {
        return false;
    }
}

template <class T>
bool arrayFromWire(VARTYPE element, const sdbus::Variant& w, Variant& out) {
    if (!w.containsValueOfType<std::vector<T>>()) return false;
    const auto items = w.get<std::vector<T>>();
    SafeArray array(element, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Variant e;
        if (!scalarFromWire(element, sdbus::Variant(items[i]), e) || FAILED(array.set(i, e))) return false;
    }
    out = Variant(std::move(array));
    return true;
}

}  // namespace

WireVariant toWire(const Variant& v) {
    if (!v.isArray()) return WireVariant{v.vt(), scalarToWire(v)};
    const SafeArray& a = v.array();
    sdbus::Variant value;
    switch (a.elementType()) {
    case VT_BSTR: value = sdbus::Variant(arrayOf<std::string>(a, [](const Variant& e) { return e.bstr().toUtf8(); })); break;
    case VT_BOOL:
    case VT_I2: value = sdbus::Variant(arrayOf<std::int16_t>(a, [](const Variant& e) { return e.i2(); })); break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: value = sdbus::Variant(arrayOf<std::int32_t>(a, [](const Variant& e) { return e.i4(); })); break;
    case VT_R4:
        value = sdbus::Variant(arrayOf<double>(a, [](const Variant& e) { return static_cast<double>(e.r4()); }));
        break;
    case VT_R8:
    case VT_DATE: value = sdbus::Variant(arrayOf<double>(a, [](const Variant& e) { return e.r8(); })); break;
    case VT_I1:
    case VT_UI1: value = sdbus::Variant(arrayOf<std::uint8_t>(a, [](const Variant& e) { return e.ui1(); })); break;
    case VT_UI2: value = sdbus::Variant(arrayOf<std::uint16_t>(a, [](const Variant& e) { return e.ui2(); })); break;
    case VT_UI4:
    case VT_UINT: value = sdbus::Variant(arrayOf<std::uint32_t>(a, [](const Variant& e) { return e.ui4(); })); break;
    case VT_I8: value = sdbus::Variant(arrayOf<std::int64_t>(a, [](const Variant& e) { return e.i8(); })); break;
    case VT_UI8: value = sdbus::Variant(arrayOf<std::uint64_t>(a, [](const Variant& e) { return e.ui8(); })); break;
    case VT_VARIANT: value = sdbus::Variant(arrayOf<WireVariant>(a, [](const Variant& e) { return toWire(e); })); break;
    default: value = sdbus::Variant(std::vector<std::uint8_t>{}); break;
    }
    return WireVariant{v.vt(), value};
}

bool fromWire(const WireVariant& wire, Variant& out) {
    const VARTYPE vt = wire.get<0>();
    const sdbus::Variant& w = wire.get<1>();
    if ((vt & VT_ARRAY) == 0) return scalarFromWire(vt, w, out);
    const auto element = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) != 0 || !SafeArray::isElementType(element)) return false;
    switch (element) {
    case VT_BSTR: return arrayFromWire<std::string>(element, w, out);
    case VT_BOOL:
    case VT_I2: return arrayFromWire<std::int16_t>(element, w, out);
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return arrayFromWire<std::int32_t>(element, w, out);
    case VT_R4:
    case VT_R8:
    case VT_DATE: return arrayFromWire<double>(element, w, out);
    case VT_I1:
    case VT_UI1: return arrayFromWire<std::uint8_t>(element, w, out);
    case VT_UI2: return arrayFromWire<std::uint16_t>(element, w, out);
    case VT_UI4:
    case VT_UINT: return arrayFromWire<std::uint32_t>(element, w, out);
    case VT_I8: return arrayFromWire<std::int64_t>(element, w, out);
    case VT_UI8: return arrayFromWire<std::uint64_t>(element, w, out);
    case VT_VARIANT: {
        if (!w.containsValueOfType<std::vector<WireVariant>>()) return false;
        const auto items = w.get<std::vector<WireVariant>>();
        SafeArray array(element, items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            Variant e;
            // Nested arrays are refused: an element is a scalar.
            if (items[i].get<0>() & VT_ARRAY) return false;
            if (!fromWire(items[i], e) || FAILED(array.set(i, e))) return false;
        }
        out = Variant(std::move(array));
        return true;
    }
    default: return false;
    }
}

}  // namespace loomcan::opc::dbus
