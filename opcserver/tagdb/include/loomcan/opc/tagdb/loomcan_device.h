#pragma once
// One LoomCAN port of the server: a device, its embedded parameters, and its tags.
#include <array>
#include <cstdint>
#include <string>

#include "loomcan/opc/tagdb/tag.h"
#include "loomcan/opc/tagdb/tag_group.h"

namespace loomcan::opc::tagdb {

class OLoomCANDeviceParams : public CObject {
public:
    static const ClassInfo kClass;
    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // DWORD nID, WORD deviceKind.
    void Serialize(Archive& ar) override;

    std::uint32_t nID = 0;         // 0x4000 for every LoomCAN device; selects the tag kinds
    std::uint32_t deviceKind = 0;  // 3 for every LoomCAN device; 16 bits in the file
};

class OLoomCANDevice : public OTagGroup {
public:
    static const ClassInfo kClass;
    static constexpr const char* kDefaultName = "LoomCAN_Port";

    OLoomCANDevice();
    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // DWORD simulate, BYTE portNo, BYTE baudIndex, 4 BYTEs accCode, 4 BYTEs accMask, class
    // tag OLoomCANDeviceParams and its data, class tag OTagGroup and the group data.
    void Serialize(Archive& ar) override;

    // A device counts its own users only.
    void AddUsage() override;
    void ReleaseUsage() override;
    OTagGroup* GetDevice() override { return this; }
    std::string GetPath() const override { return name + "."; }

    // The four bytes as one 32-bit value, byte 0 lowest.
    std::uint32_t accCodeValue() const;
    std::uint32_t accMaskValue() const;

    OLoomCANDeviceParams params;
    // Set by the device dialog before the device joins the tree; zero until then.
    std::uint8_t portNo = 0;     // LoomCAN port number
    std::uint8_t baudIndex = 0;  // 0 "10K" .. 7 "1000K", 8 "User Define"
    std::array<std::uint8_t, 4> accCode{};
    std::array<std::uint8_t, 4> accMask{};
    std::uint32_t simulate = 0;  // nonzero: the device runs in simulation
};

class OLoomCANTag : public OTag {
public:
    static const ClassInfo kClass;

    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // WORD spare1, Text strRange, WORD m_CANCH, WORD spare2, WORD spare3, DWORD spare4, WORD
    // _whichDeviceType, Text strRange2, BYTE LoomCANPortNo, WORD port, class tag OTag and
    // the tag data. On load m_CANCH is recomputed from strRange.
    void Serialize(Archive& ar) override;

    // Copies the configuration of `other` (not pGroup, usageCount, quality, strRange2,
    // LoomCANPortNo, port). Copying a tag onto itself does nothing.
    void CopyFrom(const OLoomCANTag& other);

    std::uint32_t spare1 = 3;  // 16 bits in the file
    std::uint16_t spare2 = 0;
    std::string strRange;   // range name chosen in the tag dialog
    std::string strRange2;  // "CAN In" or "CAN Out"; poll lists are ordered by it
    std::int16_t m_CANCH = 0;  // range number: 23 "CAN In", 24 "CAN Out"
    std::uint8_t LoomCANPortNo = 0;
    std::uint16_t spare3 = 0;
    std::uint32_t spare4 = 0;
    std::uint16_t port = 0;  // the tag list's "Port" column
    std::uint32_t _whichDeviceType = 1;  // 3 marks a tag of a LoomCAN device; 16 bits in the file
};

}  // namespace loomcan::opc::tagdb
