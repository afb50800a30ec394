/*
 * Registers four archive classes and moves their fields to or from an Archive. Each Serialize
 * serves both storing and loading, so the order and width of its calls are the stored layout;
 * changing either breaks existing archives. A device passes its own fields, then its parameter
 * block, then its tag group part, with a class tag ahead of each nested part.
 */
#include "loomcan/opc/tagdb/legacy.h"

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::tagdb {

namespace {
CObject* createPort() { return new OPort; }
CObject* createParams() { return new ODeviceParams; }
CObject* createDevice() { return new ODevice; }
CObject* createTag() { return new ORS485Tag; }
}  // namespace

// constinit forces constant initialization, so these descriptions are ready before any dynamic
// initializer in another source file can use them.
constinit const ClassInfo OPort::kClass{"OPort", format::kSchemaDefault, nullptr, &createPort};
constinit const ClassInfo ODeviceParams::kClass{"ODeviceParams", format::kSchemaDefault, nullptr, &createParams};
constinit const ClassInfo ODevice::kClass{"ODevice", format::kSchemaDefault, &OTagGroup::kClass, &createDevice};
constinit const ClassInfo ORS485Tag::kClass{"ORS485Tag", format::kSchemaDefault, &OTag::kClass, &createTag};

void OPort::Serialize(Archive& ar) {
    ar.Text(name);
    ar.Dword(setting1);
    ar.Dword(setting2);
    ar.Word(setting3);
    ar.Word(setting4);
    ar.WordOf(setting5);
    ar.Word(setting6);
    ar.Dword(setting7);
}

void ODeviceParams::Serialize(Archive& ar) {
    ar.Text(moduleName);
    ar.Byte(byte1);
    ar.Dword(dword1);
    for (auto& d : dwords) ar.Dword(d);
    ar.Text(networkAddress);
    ar.Dword(networkPort);
    ar.Word(word1);
    ar.Word(word2);
    ar.Byte(byte2);
    ar.Dword(dword2);
    ar.Word(word3);
    ar.Word(word4);
    for (auto& board : boards) {
        ar.Byte(board.exist);
        ar.Text(board.name);
        ar.Byte(board.ports);
        ar.Text(board.pid);
        // Port entries follow only when exist is exactly 1 and ports is not zero; otherwise the
        // next board starts right after pid.
        if (board.exist != 1 || board.ports == 0) continue;
        if (ar.IsStoring()) {
            // Makes the number of entries match the ports byte just written, because a load reads
            // exactly that many.
            board.entries.resize(board.ports);
        } else {
            // The count comes from the archive, so the bytes it implies are compared with what is
            // left before entries are allocated.
            if (std::size_t{board.ports} * format::kDeviceParamsPortEntryBytes > ar.remaining()) Archive::Fail();
            board.entries.assign(board.ports, PortEntry{});
        }
        for (auto& entry : board.entries) {
            for (auto& b : entry) ar.Byte(b);
        }
    }
}

ODevice::ODevice() : OTagGroup("Module") {}

void ODevice::Serialize(Archive& ar) {
    ar.Dword(value1);
    ar.Dword(value2);
    ar.ClassTag(ODeviceParams::kClass);
    params.Serialize(ar);
    ar.ClassTag(OTagGroup::kClass);
    OTagGroup::Serialize(ar);
}

void ORS485Tag::Serialize(Archive& ar) {
    ar.Word(spare1);
    ar.Text(rangeName);
    ar.Dword(rangeNumber);
    ar.Word(spare2);
    ar.Word(spare3);
    ar.Dword(spare4);
    ar.Word(spare5);
    ar.Text(rangeText2);
    ar.Word(spare6);
    ar.Word(spare7);
    ar.ClassTag(OTag::kClass);
    OTag::Serialize(ar);
    // The stored number is read to keep the position, then replaced: after loading, the name
    // decides. An unknown name gives kRangeEnd.
    if (ar.IsLoading()) rangeNumber = static_cast<std::uint32_t>(GetRangeNum(rangeName));
}

}  // namespace loomcan::opc::tagdb
