#pragma once
// Records of the serial-module configurations that older files hold. The server writes the
// nine ports into every file and reads and writes back the others unchanged; they have no
// behaviour of their own.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "loomcan/opc/tagdb/archive_format.h"
#include "loomcan/opc/tagdb/tag.h"
#include "loomcan/opc/tagdb/tag_group.h"

namespace loomcan::opc::tagdb {

class OPort : public CObject {
public:
    static const ClassInfo kClass;
    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // Text name, DWORD, DWORD, WORD, WORD, WORD, WORD, DWORD.
    void Serialize(Archive& ar) override;

    std::string name;
    std::uint32_t setting1 = 1;
    std::uint32_t setting2 = 19200;
    std::uint16_t setting3 = 8;
    std::uint16_t setting4 = 0;
    std::uint32_t setting5 = 2;  // 16 bits in the file
    std::uint16_t setting6 = 0;
    std::uint32_t setting7 = 0;
};

class ODeviceParams : public CObject {
public:
    static const ClassInfo kClass;
    using PortEntry = std::array<std::uint8_t, format::kDeviceParamsPortEntryBytes>;
    struct Board {
        std::uint8_t exist = 0;
        std::string name;
        std::uint8_t ports = 0;
        std::string pid;
        // Present in the file only when exist is 1 and ports above 0: then exactly `ports`
        // entries are written (missing ones as zeros).
        std::vector<PortEntry> entries;
    };

    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    void Serialize(Archive& ar) override;

    std::string moduleName = "7011";
    std::uint8_t byte1 = 1;
    std::uint32_t dword1 = 1000;
    std::array<std::uint32_t, format::kDeviceParamsDwords> dwords = {1, 3, 0, 3, 0, 0, 0};  // [0]: serial port
    std::string networkAddress = "192.168.255.1";
    std::uint32_t networkPort = 502;
    std::uint16_t word1 = 1;
    std::uint16_t word2 = 1;
    std::uint8_t byte2 = 1;
    std::uint32_t dword2 = 1000;
    std::uint16_t word3 = 0;
    std::uint16_t word4 = 0;
    std::array<Board, format::kDeviceParamsBoards> boards{};
};

class ODevice : public OTagGroup {
public:
    static const ClassInfo kClass;
    ODevice();
    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // DWORD value1, DWORD value2, class tag ODeviceParams and its data, class tag OTagGroup
    // and the group data.
    void Serialize(Archive& ar) override;

    std::uint32_t value1 = 0;
    ODeviceParams params;
    std::uint32_t value2 = 0;
};

class ORS485Tag : public OTag {
public:
    static const ClassInfo kClass;
    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // WORD, Text range name, DWORD range number, WORD, WORD, DWORD, WORD, Text second range
    // text, WORD, WORD, class tag OTag and the tag data. On load the range number is
    // recomputed from the range name.
    void Serialize(Archive& ar) override;

    std::uint16_t spare1 = 3;
    std::string rangeName;
    std::uint32_t rangeNumber = 0;
    std::uint16_t spare2 = 0;
    std::uint16_t spare3 = 0;
    std::uint32_t spare4 = 0;
    std::uint16_t spare5 = 1;
    std::string rangeText2;
    std::uint16_t spare6 = 0;
    std::uint16_t spare7 = 0;
};

}  // namespace loomcan::opc::tagdb
