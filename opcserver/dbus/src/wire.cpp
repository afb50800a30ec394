/*
 * Converts COM VARIANTs to and from their D-Bus form (qv), a type code followed by a variant with
 * the value. Two routes must agree: toWire and fromWire go through sdbus::Variant objects, while
 * appendWire and readWireBody work straight on the message. A change to how one type travels
 * therefore has to be made in the scalar switches of both routes and in the array switches of
 * toWire and fromWire. readWireBody moves past a value even when it refuses it, so the list
 * operators built on it can go on with the next one.
 */
#include "loomcan/opc/dbus/wire.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace loomcan::opc::dbus {

using namespace com;

namespace {

// Several VARIANT types share one D-Bus type, so the value alone does not tell them apart; the
// type code sent beside it does. D-Bus has no signed byte and no 32-bit float, hence VT_I1 goes as
// an unsigned byte and VT_R4 as a double, which holds any float exactly.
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
    // VT_EMPTY, VT_NULL and types the wire does not carry end up here: a D-Bus variant cannot be
    // empty, so a zero byte fills the place.
    default: return sdbus::Variant(std::uint8_t{0});
    }
}

// Copies the elements in order, each through `get`. Callers name T explicitly, which lets a lambda
// without captures convert to the function pointer.
template <class T>
std::vector<T> arrayOf(const SafeArray& a, T (*get)(const Variant&)) {
    std::vector<T> out;
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back(get(a.at(i)));
    return out;
}

// The scalar of type `vt` from a D-Bus value; false when the value has another type.
bool scalarFromWire(VARTYPE vt, const sdbus::Variant& w, Variant& out) {
    // get<T>() throws sdbus::Error when the variant holds another type; the catch below turns that
    // into the false result.
    try {
        switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
            // The filler byte must be there, but its value is ignored.
            if (!w.containsValueOfType<std::uint8_t>()) return false;
            out = Variant::ofBits(vt, 0);
            return true;
        case VT_BSTR: out = Variant::text(w.get<std::string>()); return true;
        // Any non-zero number counts as true and is normalised: a 1 from a client becomes
        // VARIANT_TRUE, which is -1.
        case VT_BOOL: out = Variant::boolean(w.get<std::int16_t>() != 0 ? VARIANT_TRUE : VARIANT_FALSE); return true;
        case VT_I2: out = Variant(w.get<std::int16_t>()); return true;
        case VT_I4:
        case VT_INT:
        // The sign is only reinterpreted: the error 0x80004005 travels as -2147467259 and the cast
        // gives 0x80004005 back.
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

// T is the D-Bus element type and `element` the VARIANT one, so one T serves several: int32 covers
// VT_I4, VT_INT and VT_ERROR. `out` is assigned only once every element has converted, so a
// refusal leaves it as it was.
template <class T>
bool arrayFromWire(VARTYPE element, const sdbus::Variant& w, Variant& out) {
    if (!w.containsValueOfType<std::vector<T>>()) return false;
    const auto items = w.get<std::vector<T>>();
    SafeArray array(element, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        Variant e;
        // Wrapping the item in a variant again lets scalarFromWire apply the same conversion as
        // for a single value.
        if (!scalarFromWire(element, sdbus::Variant(items[i]), e) || FAILED(array.set(i, e))) return false;
    }
    out = Variant(std::move(array));
    return true;
}

// The text of a VT_BSTR as UTF-8 in a buffer this thread reuses.
const std::string& utf8Scratch(const Bstr& text) {
    thread_local std::string buffer;
    // The trim waits for the next call because the caller still holds a reference to the buffer.
    // For the same reason a result is valid only until this thread calls again.
    if (buffer.capacity() > 65536) std::string().swap(buffer);  // one long text keeps no memory
    buffer.clear();
    utf16ToUtf8(text.str(), buffer);
    return buffer;
}

// The D-Bus type of a scalar of type `vt` on the wire (toWire's choice); 'y' for the rest.
char wireCode(VARTYPE vt) {
    // The letter must name exactly what appendScalar writes for the same type, since it becomes
    // the signature of the variant or array opened around the value.
    switch (vt) {
    case VT_BSTR: return 's';
    case VT_BOOL:
    case VT_I2: return 'n';
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return 'i';
    case VT_R4:
    case VT_R8:
    case VT_DATE: return 'd';
    case VT_I1:
    case VT_UI1: return 'y';
    case VT_UI2: return 'q';
    case VT_UI4:
    case VT_UINT: return 'u';
    case VT_I8: return 'x';
    case VT_UI8: return 't';
    default: return 'y';
    }
}

// One scalar read as type `vt`, in the type wireCode names (toWire's conversions).
void appendScalar(sdbus::Message& m, VARTYPE vt, const Variant& v) {
    // `vt` is passed separately from `v` because, inside an array, it is the array's element type
    // that fixes the signature.
    switch (vt) {
    case VT_BSTR: m << utf8Scratch(v.bstr()); break;
    case VT_BOOL:
    case VT_I2: m << v.i2(); break;
    case VT_I4:
    case VT_INT:
    case VT_ERROR: m << v.i4(); break;
    case VT_R4: m << static_cast<double>(v.r4()); break;
    case VT_R8:
    case VT_DATE: m << v.r8(); break;
    case VT_I1:
    case VT_UI1: m << v.ui1(); break;
    case VT_UI2: m << v.ui2(); break;
    case VT_UI4:
    case VT_UINT: m << v.ui4(); break;
    case VT_I8: m << v.i8(); break;
    case VT_UI8: m << v.ui8(); break;
    default: m << std::uint8_t{0}; break;
    }
}

// The D-Bus type a value of type `vt` must come in (wireCode), or 0 for a code the wire does
// not carry (fromWire refuses it).
char expectedCode(VARTYPE vt) {
    // Separate from wireCode because that one answers 'y' for unknown types too. Here VT_EMPTY and
    // VT_NULL give 'y', while an unknown code such as 0x77 gives 0 and is refused.
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BSTR:
    case VT_BOOL:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_I8:
    case VT_UI8: return wireCode(vt);
    default: return 0;
    }
}

// A scalar of type `vt` read as its wire type (the variant entered); fromWire's conversions.
Variant readScalar(sdbus::Message& m, VARTYPE vt) {
    // The caller has already matched the signature against expectedCode, so no type is checked
    // here. At the end of an array the read fails and a Variant of the initial value comes back,
    // which readArray discards.
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL: {
        std::uint8_t v = 0;
        m >> v;
        return Variant::ofBits(vt, 0);
    }
    case VT_BSTR: {
        // Reused between calls on this thread, like the buffer of utf8Scratch. It is cleared
        // first, and trimmed only after the Variant has been made from it.
        thread_local std::string text;
        text.clear();
        m >> text;
        Variant out = Variant::text(text);
        if (text.capacity() > 65536) std::string().swap(text);
        return out;
    }
    case VT_BOOL: {
        std::int16_t v = 0;
        m >> v;
        return Variant::boolean(v != 0 ? VARIANT_TRUE : VARIANT_FALSE);
    }
    case VT_I2: {
        std::int16_t v = 0;
        m >> v;
        return Variant(v);
    }
    case VT_I4:
    case VT_INT:
    case VT_ERROR: {
        std::int32_t v = 0;
        m >> v;
        return Variant::ofBits(vt, static_cast<std::uint32_t>(v));
    }
    case VT_R4: {
        double v = 0;
        m >> v;
        return Variant(static_cast<float>(v));
    }
    case VT_R8: {
        double v = 0;
        m >> v;
        return Variant(v);
    }
    case VT_DATE: {
        double v = 0;
        m >> v;
        return Variant::date(v);
    }
    case VT_I1:
    case VT_UI1: {
        std::uint8_t v = 0;
        m >> v;
        return Variant::ofBits(vt, v);
    }
    case VT_UI2: {
        std::uint16_t v = 0;
        m >> v;
        return Variant(v);
    }
    case VT_UI4:
    case VT_UINT: {
        std::uint32_t v = 0;
        m >> v;
        return Variant::ofBits(vt, v);
    }
    case VT_I8: {
        std::int64_t v = 0;
        m >> v;
        return Variant(v);
    }
    // Only VT_UI8 gets here, because readWireBody lets through no other type without a case of its
    // own.
    default: {
        std::uint64_t v = 0;
        m >> v;
        return Variant(v);
    }
    }
}

// The elements of an array of `element` (the variant entered, its signature checked).
bool readArray(sdbus::Message& m, VARTYPE element, Variant& out) {
    // The number of elements is not known until the end of the array, while a SafeArray gets its
    // size when it is made, so the elements are collected first.
    std::vector<Variant> items;
    const char code[2] = {wireCode(element), '\0'};
    if (element == VT_VARIANT) {
        m.enterContainer("(qv)");
        while (m.enterStruct("qv")) {
            Variant e;
            // Nested arrays are refused: an element is a scalar.
            const bool ok = readWireBody(m, e) && !e.isArray();
            m.exitStruct();
            // sd-bus refuses to leave a container that still has unread elements, so the loop
            // below consumes them before exitContainer.
            if (!ok) {
                // The rest is read past, and the whole array refused.
                while (m.enterStruct("qv")) {
                    Variant skipped;
                    readWireBody(m, skipped);
                    m.exitStruct();
                }
                // Reaching the end of the array has set the message's "no more" state. It must be
                // cleared, or the reads after this array would look failed as well.
                m.clearFlags();
                m.exitContainer();
                return false;
            }
            items.push_back(std::move(e));
        }
    } else {
        m.enterContainer(code);
        for (;;) {
            Variant e = readScalar(m, element);
            // The end shows only after a read was tried, so this test sits between the read and
            // the push_back; otherwise every array would gain one extra element.
            if (!m) break;
            items.push_back(std::move(e));
        }
    }
    m.clearFlags();
    m.exitContainer();
    // This part runs with the container already left, so a failing set() refuses the array without
    // upsetting the position in the message.
    SafeArray array(element, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (FAILED(array.set(i, items[i]))) return false;
    }
    out = Variant(std::move(array));
    return true;
}

}  // namespace

// Expects the (qv) struct to be entered, and leaves exiting it to the caller. On true `out` holds
// the value; on false the value has been consumed all the same.
bool readWireBody(sdbus::Message& m, Variant& out) {
    std::uint16_t raw = 0;
    m >> raw;
    const VARTYPE vt = raw;
    std::string type, contents;
    // Peeks at the variant's signature without entering it: enterVariant needs the exact type, and
    // the refusal below needs the variant still unread.
    m.peekType(type, contents);
    bool matches = false;
    if ((vt & VT_ARRAY) == 0) {
        const char want = expectedCode(vt);
        matches = want != 0 && contents.size() == 1 && contents[0] == want;
    } else {
        const auto element = static_cast<VARTYPE>(vt & VT_TYPEMASK);
        // Bits other than the array flag and the element type are refused. With 0x2003, an array
        // of VT_I4, the element is 3 and the contents must be "ai"; 0x6003 has the extra bit
        // 0x4000 and fails here.
        if ((vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && SafeArray::isElementType(element)) {
            if (element == VT_VARIANT) {
                matches = contents == "a(qv)";
            } else {
                const char want = expectedCode(element);
                matches = want != 0 && contents.size() == 2 && contents[0] == 'a' && contents[1] == want;
            }
        }
    }
    if (!matches) {
        // Read past whatever it holds.
        sdbus::Variant skipped;
        m >> skipped;
        return false;
    }
    m.enterVariant(contents);
    bool ok = true;
    if ((vt & VT_ARRAY) == 0) {
        out = readScalar(m, vt);
    } else {
        ok = readArray(m, static_cast<VARTYPE>(vt & VT_TYPEMASK), out);
    }
    m.exitVariant();
    return ok;
}

sdbus::Message& operator>>(sdbus::Message& m, WireValuesIn& values) {
    // Reads an a(qv) and appends to the list without clearing it first.
    if (!m.enterContainer("(qv)")) return m;
    while (m.enterStruct("qv")) {
        Variant v;
        // A refused value keeps its place as an empty Variant, so positions in the list still
        // match what the client sent.
        if (!readWireBody(m, v)) v = Variant();
        m.exitStruct();
        values.values.push_back(std::move(v));
    }
    // enterStruct ended the loop by failing at the end of the array; that state is cleared so the
    // next argument can be read.
    m.clearFlags();
    m.exitContainer();
    return m;
}

namespace {

// The sd-bus message under an sdbus-c++ one and its "more to read" flag (protected there).
struct RawMessage : sdbus::Message {
    // Naming the protected member through a derived class makes the access legal, and the member
    // pointer then works on any Message. No object of this struct is ever needed.
    static sd_bus_message* of(sdbus::Message& m) { return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_)); }
    // Puts the message in the state sdbus-c++'s own reads leave at the end of a container, so that
    // callers testing the message notice it.
    static void ended(sdbus::Message& m) { m.*(&RawMessage::ok_) = false; }
};

// Copies a whole array of fixed-size elements at once instead of reading them one by one. A wrong
// element type throws, unlike in readWireBody, where a mismatch returns false.
template <class T>
sdbus::Message& readFixed(sdbus::Message& m, char type, std::vector<T>& items) {
    const void* data = nullptr;
    std::size_t size = 0;
    const int r = ::sd_bus_message_read_array(RawMessage::of(m), type, &data, &size);
    if (r < 0) throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "an array of the wrong type");
    // Zero means there was no array left to read, and `items` stays untouched. An empty array is a
    // success with size 0 and does empty `items`.
    if (r == 0) {
        RawMessage::ended(m);
        return m;
    }
    // sd-bus gives the size in bytes: 12 bytes of uint32 make 3 items. `data` points into the
    // message, hence the copy.
    items.resize(size / sizeof(T));
    if (!items.empty()) std::memcpy(items.data(), data, items.size() * sizeof(T));
    return m;
}

}  // namespace

// In these three operators the type letter and the element type must have the same width, because
// readFixed divides the byte count by sizeof(T).
sdbus::Message& operator>>(sdbus::Message& m, FixedIn<std::uint32_t>& a) { return readFixed(m, 'u', a.items); }
sdbus::Message& operator>>(sdbus::Message& m, FixedIn<std::uint16_t>& a) { return readFixed(m, 'q', a.items); }
sdbus::Message& operator>>(sdbus::Message& m, FixedIn<std::uint64_t>& a) { return readFixed(m, 't', a.items); }

sdbus::Message& operator>>(sdbus::Message& m, WireStatesIn& states) {
    if (!m.enterContainer("(utqq(qv))")) return m;
    while (m.enterStruct("utqq(qv)")) {
        WireStateIn st;
        std::uint16_t reserved = 0;
        // Fields can be read only in the order of the signature, so the reserved one is read into
        // a local and dropped.
        m >> st.hClient >> st.time >> st.quality >> reserved;
        m.enterStruct("qv");
        if (!readWireBody(m, st.value)) st.value = Variant();
        // Two structs are open, the (qv) and the state around it, and both must be left before the
        // loop can enter the next state.
        m.exitStruct();
        m.exitStruct();
        states.states.push_back(std::move(st));
    }
    m.clearFlags();
    m.exitContainer();
    return m;
}

// Writes the bytes that streaming toWire(v) would give, without building the sdbus::Variant in
// between. What is opened must be closed in reverse order, which is why the two branches share
// closeStruct.
void appendWire(sdbus::Message& m, const Variant& v) {
    m.openStruct("qv");
    m << static_cast<std::uint16_t>(v.vt());
    if (!v.isArray()) {
        const char code[2] = {wireCode(v.vt()), '\0'};
        m.openVariant(code);
        appendScalar(m, v.vt(), v);
        m.closeVariant();
    } else {
        const SafeArray& a = v.array();
        const VARTYPE element = a.elementType();
        if (element == VT_VARIANT) {
            m.openVariant("a(qv)");
            m.openContainer("(qv)");
            // Each element is a full (qv) with its own type code, so the elements may differ in
            // type.
            for (std::size_t i = 0; i < a.size(); ++i) appendWire(m, a.at(i));
        } else {
            // An element type the wire does not carry goes as an empty byte array.
            const bool carried = wireCode(element) != 'y' || element == VT_I1 || element == VT_UI1;
            // wireCode alone cannot decide this, as 'y' is both the byte types' letter and the
            // fallback. The type code written above still names the real element type.
            const char code[2] = {carried ? wireCode(element) : 'y', '\0'};
            const char array[3] = {'a', code[0], '\0'};
            m.openVariant(array);
            m.openContainer(code);
            if (carried) {
                for (std::size_t i = 0; i < a.size(); ++i) appendScalar(m, element, a.at(i));
            }
        }
        m.closeContainer();
        m.closeVariant();
    }
    m.closeStruct();
}

// The counterpart of reading WireValuesIn; a size of 0 writes an empty array.
sdbus::Message& operator<<(sdbus::Message& m, const WireValues& values) {
    m.openContainer("(qv)");
    for (std::size_t i = 0; i < values.size; ++i) appendWire(m, values.data[i]);
    m.closeContainer();
    return m;
}

// The array switch must group the types as wireCode does, so that both routes give the same
// signature.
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
    // Recurses, so every element carries its own type code.
    case VT_VARIANT: value = sdbus::Variant(arrayOf<WireVariant>(a, [](const Variant& e) { return toWire(e); })); break;
    default: value = sdbus::Variant(std::vector<std::uint8_t>{}); break;
    }
    return WireVariant{v.vt(), value};
}

// Must accept and refuse the same values as readWireBody. A scalar code with unknown flag bits
// needs no test here, since scalarFromWire has no case for it.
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
        // Tests the type first, so that a mismatch gives false and not an exception from get()
        // below.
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
