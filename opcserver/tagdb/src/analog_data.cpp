/*
 * Converts raw readings to engineering units and moves the scaling record to and from an Archive;
 * one Serialize serves both directions, so its field order is the file layout.
 */
#include "loomcan/opc/tagdb/analog_data.h"

#include <cmath>

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/archive_format.h"

namespace loomcan::opc::tagdb {

namespace {
CObject* create() { return new OAnalogData; }
}  // namespace

constinit const ClassInfo OAnalogData::kClass{"OAnalogData", format::kSchemaAnalogData, nullptr, &create};

void OAnalogData::Serialize(Archive& ar) {
    ar.Double(spare);
    ar.Double(euLow);
    ar.Double(euHigh);
    ar.Double(rawLow);
    ar.Double(rawHigh);
    ar.Text(units);
    ar.Double(deadband);
    ar.Double(logDeadband);
    ar.Word(flags);
}

int OAnalogData::Scale(double& v) const {
    if (flags & kSquareRoot) {
        v = euLow + (std::sqrt(v) - rawLow) * (euHigh - euLow) / std::sqrt(rawHigh - rawLow);
    } else {
        // With raw 0 to 10 and eu 0 to 100, a value of 5 becomes 50.
        v = euLow + (v - rawLow) / (rawHigh - rawLow) * (euHigh - euLow);
    }
    return 1;
}

}  // namespace loomcan::opc::tagdb
