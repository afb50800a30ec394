/*
 * Defines how a LoomCAN device, its parameters and its tags are archived, and how the device
 * counts usage and turns its byte arrays into numbers. The device passes its own fields, the
 * parameter block and the group part in that order; a tag passes its own fields before the OTag
 * part. Usage calls that climb from tags and groups end at the device.
 */
#include "loomcan/opc/tagdb/loomcan_device.h"

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/archive_format.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::tagdb {

namespace {
CObject* createParams() { return new OLoomCANDeviceParams; }
CObject* createDevice() { return new OLoomCANDevice; }
CObject* createTag() { return new OLoomCANTag; }

// The first byte is the lowest: {0x12, 0x34, 0, 0} gives 0x3412 on any host. Each byte is widened
// to 32 unsigned bits first, so the shift by 24 cannot overflow a signed int.
std::uint32_t le32(const std::array<std::uint8_t, 4>& b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
}  // namespace

constinit const ClassInfo OLoomCANDeviceParams::kClass{"OLoomCANDeviceParams", format::kSchemaDefault, nullptr,
                                                       &createParams};
constinit const ClassInfo OLoomCANDevice::kClass{"OLoomCANDevice", format::kSchemaDefault, &OTagGroup::kClass,
                                                 &createDevice};
constinit const ClassInfo OLoomCANTag::kClass{"OLoomCANTag", format::kSchemaDefault, &OTag::kClass, &createTag};

void OLoomCANDeviceParams::Serialize(Archive& ar) {
    ar.Dword(nID);
    ar.WordOf(deviceKind);
}

OLoomCANDevice::OLoomCANDevice() : OTagGroup(kDefaultName) {}

void OLoomCANDevice::Serialize(Archive& ar) {
    ar.Dword(simulate);
    ar.Byte(portNo);
    ar.Byte(baudIndex);
    for (auto& b : accCode) ar.Byte(b);
    for (auto& b : accMask) ar.Byte(b);
    ar.ClassTag(OLoomCANDeviceParams::kClass);
    params.Serialize(ar);
    ar.ClassTag(OTagGroup::kClass);
    OTagGroup::Serialize(ar);
}

// Unlike OTagGroup::AddUsage, this does not call the parent, so groups above a device do not count
// its tags.
void OLoomCANDevice::AddUsage() { usageCount.fetch_add(1); }
void OLoomCANDevice::ReleaseUsage() { usageCount.fetch_sub(1); }

std::uint32_t OLoomCANDevice::accCodeValue() const { return le32(accCode); }
std::uint32_t OLoomCANDevice::accMaskValue() const { return le32(accMask); }

void OLoomCANTag::Serialize(Archive& ar) {
    ar.WordOf(spare1);
    ar.Text(strRange);
    ar.Word(m_CANCH);
    ar.Word(spare2);
    ar.Word(spare3);
    ar.Dword(spare4);
    ar.WordOf(_whichDeviceType);
    ar.Text(strRange2);
    ar.Byte(LoomCANPortNo);
    ar.Word(port);
    ar.ClassTag(OTag::kClass);
    OTag::Serialize(ar);
    // Must follow the reads above: the name just loaded overrides the stored number, so "CAN Out"
    // gives 24 whatever the archive held.
    if (ar.IsLoading()) m_CANCH = GetRangeNum(strRange);
}

// Leaves strRange2, LoomCANPortNo and port as they are in the target, along with the group link,
// quality and usage count that copyTagFrom skips.
void OLoomCANTag::CopyFrom(const OLoomCANTag& other) {
    if (&other == this) return;
    copyTagFrom(other);
    strRange = other.strRange;
    m_CANCH = other.m_CANCH;
    spare3 = other.spare3;
    spare4 = other.spare4;
    spare1 = other.spare1;
    spare2 = other.spare2;
    _whichDeviceType = other._whichDeviceType;
}

}  // namespace loomcan::opc::tagdb
