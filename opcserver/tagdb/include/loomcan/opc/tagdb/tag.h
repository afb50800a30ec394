#pragma once
// One OPC item: its configuration (saved in the file) and its current value, quality and
// time stamp (not saved; guarded by TagDataLock while the server runs).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/com/time.h"
#include "loomcan/opc/com/variant.h"
#include "loomcan/opc/tagdb/analog_data.h"
#include "loomcan/opc/tagdb/object.h"

namespace loomcan::opc::tagdb {

class OTagGroup;

class OTag : public CObject {
public:
    static const ClassInfo kClass;

    OTag();
    ~OTag() override;  // frees analog and clears value
    OTag(const OTag&) = delete;
    OTag& operator=(const OTag&) = delete;

    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // Text name, Text description, DWORD scaled, WORD canonicalType, DWORD accessRights,
    // class tag OAnalogData and the analog data. On load the value becomes an empty value
    // of canonicalType; a type that cannot hold one fails the load ("Failed to open
    // document.").
    void Serialize(Archive& ar) override;

    // Count an OPC item using this tag, and its group.
    virtual void AddUsage();
    virtual void ReleaseUsage();

    // Stores a new value; returns 1. Unscaled and Boolean tags keep the value as given; a
    // scaled tag stores a number (VT_I2, VT_I4, VT_R4, VT_R8, VT_UI1, VT_UI2, VT_UI4) as the
    // double that analog->Scale makes of it, and any other value as given.
    int SetValue(const com::Variant& v);

    std::string name;  // the last element of the OPC item ID
    std::string description;
    com::VARTYPE canonicalType = com::VT_EMPTY;
    com::Variant value;
    std::uint32_t accessRights = com::OPC_READABLE;  // OPC access-rights bits
    com::FILETIME timestamp{};  // UTC, of the last value update
    std::uint16_t quality = com::OPC_QUALITY_UNCERTAIN;
    std::uint32_t scaled = 0;  // nonzero: numbers stored through SetValue are scaled by analog
    std::unique_ptr<OAnalogData> analog;  // owned, never null
    OTagGroup* pGroup = nullptr;          // the group or device that holds the tag
    std::atomic<std::int32_t> usageCount{0};

protected:
    // The OTag part of CopyFrom: configuration, a fresh copy of analog, then value.
    void copyTagFrom(const OTag& other);
};

}  // namespace loomcan::opc::tagdb
