#pragma once
// The JSON form of a tag configuration, as vestrel-tdb dumps and builds it. Keys are the
// field names of the tag database; legacy records carry their class name and their fields
// in file order under "fields". Texts are JSON strings when they are valid UTF-8, otherwise
// {"hex": "<two digits per byte>"}. Doubles are JSON numbers, except the ones JSON has none
// for: "Infinity", "-Infinity", "NaN" (the quiet NaN 0x7FF8000000000000) and
// "NaN(0x<16 hex digits>)" (the bits of any other NaN), so every double keeps its bits.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "loomcan/opc/tagdb/doc.h"

namespace loomcan::opc::tagdb {

using Json = nlohmann::ordered_json;

// A JSON document that does not describe a configuration: what and where.
class JsonFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Json DocumentToJson(const CDoc& doc);

// The acceptance filter the device dialog gives a new device: code 00, mask FF (every
// identifier passes).
inline constexpr std::array<std::uint8_t, 4> kNewDeviceAccCode{0x00, 0x00, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 4> kNewDeviceAccMask{0xFF, 0xFF, 0xFF, 0xFF};

// Fills the (cleared) document from `json`. Every key left out takes the initial value of
// its field, except that a LoomCAN device's nID and deviceKind default to those of every
// LoomCAN device (0x4000 and 3) and its accCode and accMask to a new device's
// (kNewDeviceAccCode, kNewDeviceAccMask), a group in the root's list to class
// OLoomCANDevice and a tag to class OLoomCANTag. Throws JsonFormatError.
void DocumentFromJson(const Json& json, CDoc& doc);

}  // namespace loomcan::opc::tagdb
