#pragma once
// Scaling from a raw range to an engineering range, embedded (by pointer) in every tag.
#include <cstdint>
#include <string>

#include "loomcan/opc/tagdb/object.h"

namespace loomcan::opc::tagdb {

class OAnalogData : public CObject {
public:
    static const ClassInfo kClass;
    static constexpr std::uint16_t kSquareRoot = 0x80;  // flags bit 7: square-root conversion

    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // DOUBLE spare, euLow, euHigh, rawLow, rawHigh, Text units, DOUBLE deadband,
    // logDeadband, WORD flags (schema 2).
    void Serialize(Archive& ar) override;

    // Raw value to engineering value, in place; returns 1.
    // Linear:      v = euLow + (v - rawLow) / (rawHigh - rawLow) * (euHigh - euLow)
    // Square root: v = euLow + (sqrt(v) - rawLow) * (euHigh - euLow) / sqrt(rawHigh - rawLow)
    int Scale(double& v) const;

    double spare = 0.0;
    double euLow = 0.0;
    double euHigh = 10.0;
    double rawLow = 0.0;
    double rawHigh = 1000.0;
    std::string units;
    double deadband = 0.0;  // percent of (euHigh - euLow), for the groups' change test
    double logDeadband = 0.0;
    std::uint16_t flags = 0;
};

}  // namespace loomcan::opc::tagdb
