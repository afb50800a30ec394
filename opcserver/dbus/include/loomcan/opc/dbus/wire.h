#pragma once
// The fixed D-Bus names and the wire forms of the OPC records, shared by the server and the
// client library. A VARIANT travels as (qv): its type code and the value in the type that
// code names; records travel as structs of their fields in the standard's order.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <string>
#include <vector>

#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/com/variant.h"

namespace loomcan::opc::dbus {

inline constexpr const char* kBusName = "org.loomcan.Vestrel";
inline constexpr const char* kClassPath = "/org/loomcan/Vestrel";
inline constexpr const char* kObjectPathPrefix = "/org/loomcan/Vestrel/obj/";
inline constexpr const char* kInterfacePrefix = "org.loomcan.opc.";

// The D-Bus interface of a COM interface: "org.loomcan.opc.<name>".
inline std::string interfaceName(const char* comName) { return std::string(kInterfacePrefix) + comName; }

// Calls into a client's sink wait at most this long.
inline constexpr std::uint64_t kSinkTimeoutUsec = 5'000'000;

using WireVariant = sdbus::Struct<std::uint16_t, sdbus::Variant>;
// OPCITEMDEF: access path, item id, active, client handle, blob, requested type, reserved.
using WireItemDef = sdbus::Struct<std::string, std::string, bool, std::uint32_t, std::vector<std::uint8_t>,
                                  std::uint16_t, std::uint16_t>;
// OPCITEMRESULT: server handle, canonical type, reserved, access rights, blob.
using WireItemResult =
    sdbus::Struct<std::uint32_t, std::uint16_t, std::uint16_t, std::uint32_t, std::vector<std::uint8_t>>;
// OPCITEMSTATE: client handle, time stamp, quality, reserved, value.
using WireItemState = sdbus::Struct<std::uint32_t, std::uint64_t, std::uint16_t, std::uint16_t, WireVariant>;
// OPCSERVERSTATUS: start, current and last update time, state, group count, band width,
// major, minor, build, reserved, vendor info.
using WireServerStatus = sdbus::Struct<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                                       std::uint32_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                                       std::string>;

// OPCITEMATTRIBUTES: access path, item id, active, client handle, server handle, access
// rights, blob, requested type, canonical type, EU type, EU info.
using WireItemAttributes = sdbus::Struct<std::string, std::string, bool, std::uint32_t, std::uint32_t, std::uint32_t,
                                         std::vector<std::uint8_t>, std::uint16_t, std::uint16_t, std::uint32_t,
                                         WireVariant>;
// FORMATETC: format, target device (empty for none), aspect, index, medium type.
using WireFormatEtc = sdbus::Struct<std::uint16_t, std::vector<std::uint8_t>, std::uint32_t, std::int32_t, std::uint32_t>;
// STGMEDIUM: medium type and the global memory block's bytes.
using WireStgMedium = sdbus::Struct<std::uint32_t, std::vector<std::uint8_t>>;
// CONNECTDATA: the sink's object path in its client and the cookie.
using WireConnectData = sdbus::Struct<sdbus::ObjectPath, std::uint32_t>;

// VARIANT <-> (qv). fromWire is false for a type code the wire does not carry or a value
// whose D-Bus type does not match its code.
WireVariant toWire(const com::Variant& value);
bool fromWire(const WireVariant& wire, com::Variant& value);

// Writes `value` as (qv) straight into `message`: the same bytes as toWire's, without an
// sdbus::Variant (a message of its own) per value.
void appendWire(sdbus::Message& message, const com::Variant& value);

// Values that go out as a(qv), written straight into the message (see appendWire).
struct WireValues {
    const com::Variant* data = nullptr;
    std::size_t size = 0;
};
sdbus::Message& operator<<(sdbus::Message& message, const WireValues& values);

// Reads the rest of a (qv) whose struct `message` has entered: what fromWire makes of it,
// without an sdbus::Variant per value. False (the value left as it was) where fromWire is
// false; the message is past the value either way.
bool readWireBody(sdbus::Message& message, com::Variant& value);

// Values that come in as a(qv), read straight from the message; one that fromWire refuses
// is VT_EMPTY.
struct WireValuesIn {
    std::vector<com::Variant> values;
};
sdbus::Message& operator>>(sdbus::Message& message, WireValuesIn& values);

// An array of fixed-size numbers read in one copy (sd-bus's array read) rather than one read
// per element: au, aq and at.
template <class T>
struct FixedIn {
    std::vector<T> items;
};
sdbus::Message& operator>>(sdbus::Message& message, FixedIn<std::uint32_t>& array);
sdbus::Message& operator>>(sdbus::Message& message, FixedIn<std::uint16_t>& array);
sdbus::Message& operator>>(sdbus::Message& message, FixedIn<std::uint64_t>& array);

// OPCITEMSTATE records that come in as a(utqq(qv)), their values read as WireValuesIn's.
struct WireStateIn {
    std::uint32_t hClient = 0;
    std::uint64_t time = 0;
    std::uint16_t quality = 0;
    com::Variant value;
};
struct WireStatesIn {
    std::vector<WireStateIn> states;
};
sdbus::Message& operator>>(sdbus::Message& message, WireStatesIn& states);

inline std::uint32_t hrBits(com::HRESULT hr) noexcept { return static_cast<std::uint32_t>(hr); }
inline com::HRESULT hrOf(std::uint32_t bits) noexcept { return static_cast<com::HRESULT>(bits); }

}  // namespace loomcan::opc::dbus

template <>
struct sdbus::signature_of<loomcan::opc::dbus::WireValues> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "a(qv)"; }
};
template <>
struct sdbus::signature_of<loomcan::opc::dbus::WireValuesIn> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "a(qv)"; }
};
template <class T>
struct sdbus::signature_of<loomcan::opc::dbus::FixedIn<T>> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "a" + signature_of<T>::str(); }
};
template <>
struct sdbus::signature_of<loomcan::opc::dbus::WireStatesIn> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "a(utqq(qv))"; }
};
