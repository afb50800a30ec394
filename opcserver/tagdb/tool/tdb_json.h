#pragma once
// The JSON form of a tag configuration, as vestrel-tdb dumps and builds it. Keys are the
// field names of the tag database; legacy records carry their class name and their fields
// in file order under "fields". Texts are JSON strings when they are valid UTF-8, otherwise
// {"hex": "<two digits per byte>"}.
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

// Fills the (cleared) document from `json`. Every key left out takes the initial value of
// its field, except that a LoomCAN device's nID and deviceKind default to those of every
// LoomCAN device (0x4000 and 3), a group in the root's list to class OLoomCANDevice and a
// tag to class OLoomCANTag. Throws JsonFormatError.
void DocumentFromJson(const Json& json, CDoc& doc);

}  // namespace loomcan::opc::tagdb
