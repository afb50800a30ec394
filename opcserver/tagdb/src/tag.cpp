/*
 * Implements the tag: its archive layout, usage counts passed on to the owning group, scaling of
 * incoming values, and the copying that derived tags build on. The analog data object holds the
 * scaling settings and is owned by one tag.
 */
#include "loomcan/opc/tagdb/tag.h"

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/archive_format.h"
#include "loomcan/opc/tagdb/tag_group.h"

namespace loomcan::opc::tagdb {

namespace {
CObject* create() { return new OTag; }
}  // namespace

constinit const ClassInfo OTag::kClass{"OTag", format::kSchemaDefault, nullptr, &create};

// Allocated at once because Serialize, SetValue and copyTagFrom use it without a null check.
OTag::OTag() : analog(std::make_unique<OAnalogData>()) {}
OTag::~OTag() = default;

void OTag::Serialize(Archive& ar) {
    ar.Text(name);
    ar.Text(description);
    ar.Dword(scaled);
    ar.Word(canonicalType);
    ar.Dword(accessRights);
    ar.ClassTag(OAnalogData::kClass);
    analog->Serialize(ar);
    // The value itself is not archived. It is converted to the type just loaded, and a type it
    // cannot take fails the whole load.
    if (ar.IsLoading() && com::FAILED(value.changeType(canonicalType))) {
        throw ArchiveError(ArchiveError::Kind::FailedToOpenDocument);
    }
}

void OTag::AddUsage() {
    usageCount.fetch_add(1);
    if (pGroup != nullptr) pGroup->AddUsage();
}

void OTag::ReleaseUsage() {
    usageCount.fetch_sub(1);
    if (pGroup != nullptr) pGroup->ReleaseUsage();
}

int OTag::SetValue(const com::Variant& v) {
    if (scaled == 0 || canonicalType == com::VT_BOOL) {
        value = v;
        return 1;
    }
    double d = 0.0;
    switch (v.vt()) {
        case com::VT_I2: d = v.i2(); break;
        case com::VT_I4: d = v.i4(); break;
        case com::VT_R4: d = v.r4(); break;
        case com::VT_R8: d = v.r8(); break;
        case com::VT_UI1: d = v.ui1(); break;
        case com::VT_UI2: d = v.ui2(); break;
        case com::VT_UI4: d = v.ui4(); break;
        // Types without a numeric case, such as text, are stored unscaled.
        default:
            value = v;
            return 1;
    }
    // Scale changes d in place, and the result is stored as a double, not converted to
    // canonicalType.
    analog->Scale(d);
    value = com::Variant(d);
    return 1;
}

void OTag::copyTagFrom(const OTag& other) {
    name = other.name;
    description = other.description;
    canonicalType = other.canonicalType;
    accessRights = other.accessRights;
    timestamp = other.timestamp;
    scaled = other.scaled;
    // A deep copy, so later changes to either tag's scaling do not reach the other.
    analog = std::make_unique<OAnalogData>(*other.analog);
    value = other.value;
}

}  // namespace loomcan::opc::tagdb
