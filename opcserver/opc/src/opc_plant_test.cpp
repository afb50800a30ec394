// The whole road on the simulated plant (plant_support.h): an OPC client writes a message
// text to a "CAN Out" item of port 0, the frame crosses the bus, and the group's data-change
// callback carries it on a "CAN In" item of port 1 with good quality.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "plant_support.h"
#include "test_client.h"

namespace loomcan::opc::test {
namespace {

using namespace com;
using namespace std::chrono_literals;

tagdb::OLoomCANDevice& addDevice(document::CDoc& doc, std::uint8_t port, std::int16_t range, const char* tagName) {
    auto device = std::make_unique<tagdb::OLoomCANDevice>();
    device->name = "LoomCAN_Port_0" + std::to_string(port);
    device->portNo = port;
    device->baudIndex = 6;                       // 500 kbit/s
    device->accMask = {0xFF, 0xFF, 0xFF, 0xFF};  // every identifier
    device->params.nID = tagdb::kLoomCANDeviceId;
    device->params.deviceKind = tagdb::kLoomCANDeviceKind;
    device->parent = &doc.root;
    auto tag = std::make_unique<tagdb::OLoomCANTag>();
    tag->name = tagName;
    tag->m_CANCH = range;
    tag->strRange = tag->strRange2 = std::string(tagdb::RangeName(range));
    tag->LoomCANPortNo = port;
    tag->canonicalType = VT_BSTR;
    tag->value = Variant::text("");
    device->InsertTagByName(std::move(tag));
    auto& ref = *device;
    doc.root.groups.push_back(std::move(device));
    return ref;
}

TEST(OpcOnThePlant, AWrittenCanOutFrameReachesACanInCallback) {
    plant::TwoPortPlant plant;
    ASSERT_TRUE(plant.start());
    document::CDoc doc;
    binding::OpenLoomCANPort(addDevice(doc, 0, tagdb::kRangeCanOut, "Out"));
    binding::OpenLoomCANPort(addDevice(doc, 1, tagdb::kRangeCanIn, "In"));
    auto server = makeComObject<OPCServer>(documentTagSource());

    IUnknown* unk = nullptr;
    OPCHANDLE hGroup = 0;
    DWORD revised = 0;
    ASSERT_EQ(server->AddGroup(u"plant", 1, 10, 1, nullptr, nullptr, 1033, &hGroup, &revised, IID_IUnknown, &unk),
              S_OK);
    auto group = ComPtr<OPCGroupBase>::attach(static_cast<OPCGroupBase*>(static_cast<IOPCGroupStateMgt*>(unk)));
    auto sink = makeComObject<DataSink>();
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, &cp), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    const OPCITEMDEF defs[] = {{nullptr, u"LoomCAN_Port_01.In", 1, 1, 0, nullptr, VT_EMPTY, 0},
                               {nullptr, u"LoomCAN_Port_00.Out", 1, 2, 0, nullptr, VT_EMPTY, 0}};
    TaskArray<OPCITEMRESULT> results(2);
    TaskArray<HRESULT> errors(2);
    ASSERT_EQ(group->AddItems(2, defs, results.put(), errors.put()), S_OK);
    const OPCHANDLE out = results[1].hServer;

    const std::string expected = "t1232AB01000000000000\n";
    const auto carried = [&](OPCHANDLE client, std::uint16_t* quality) {
        for (const Callback& c : sink->calls()) {
            for (std::size_t i = 0; i < c.handles.size(); ++i) {
                if (c.kind == "data" && c.handles[i] == client && c.values[i].vt() == VT_BSTR &&
                    c.values[i].bstr().toUtf8() == expected) {
                    if (quality) *quality = c.qualities[i];
                    return true;
                }
            }
        }
        return false;
    };
    // The workers configure the board's ports shortly after the opening: write until the
    // message arrives (each attempt is the same message).
    std::uint16_t quality = 0;
    bool arrived = false;
    for (int attempt = 0; attempt < 40 && !arrived; ++attempt) {
        const Variant value = Variant::text("t1232AB01");
        TaskArray<HRESULT> writeErrors(1);
        ASSERT_EQ(group->Write(1, &out, &value, writeErrors.put()), S_OK);
        EXPECT_EQ(writeErrors[0], S_OK);
        arrived = loomcan::testing::waitUntil([&] { return carried(1, &quality); }, 500ms);
    }
    ASSERT_TRUE(arrived) << plant.logs();
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    // The "CAN Out" item shows what was sent on port 0.
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return carried(2, nullptr); }, 2s));

    cp->Unadvise(cookie);
    cp->Release();
    ASSERT_EQ(server->RemoveGroup(hGroup, 1), S_OK);
    group.reset();
    server.reset();
    EXPECT_EQ(plant.stopEngine(), 0) << plant.logs();
    EXPECT_EQ(plant.stopPlant(), 0) << plant.logs();
}

}  // namespace
}  // namespace loomcan::opc::test
