// A written "CAN Out" text crossing the simulated plant (plant_support.h): this test is the
// OPC server's binding on ports 0 and 1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "plant_support.h"
#include "test_support.h"

namespace loomcan::opc::binding {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::waitUntil;

std::unique_ptr<tagdb::OLoomCANDevice> makeDevice(std::uint8_t port) {
    auto device = std::make_unique<tagdb::OLoomCANDevice>();
    device->name = "LoomCAN_Port_0" + std::to_string(port);
    device->portNo = port;
    device->baudIndex = 6;                       // 500 kbit/s
    device->accMask = {0xFF, 0xFF, 0xFF, 0xFF};  // every identifier
    device->params.nID = tagdb::kLoomCANDeviceId;
    device->params.deviceKind = tagdb::kLoomCANDeviceKind;
    return device;
}

std::unique_ptr<tagdb::OLoomCANTag> makeTag(std::int16_t range, std::uint8_t port) {
    auto tag = std::make_unique<tagdb::OLoomCANTag>();
    tag->m_CANCH = range;
    tag->LoomCANPortNo = port;
    tag->canonicalType = com::VT_BSTR;
    return tag;
}

TEST(BindingOnThePlant, ATextWrittenOnPortZeroShowsOnPortOne) {
    plant::TwoPortPlant plant;
    ASSERT_TRUE(plant.start());
    const auto logs = [&] { return plant.logs(); };

    auto sender = makeDevice(0), receiver = makeDevice(1);
    OpenLoomCANPort(*sender);
    OpenLoomCANPort(*receiver);
    auto out = makeTag(tagdb::kRangeCanOut, 0), in = makeTag(tagdb::kRangeCanIn, 1);
    const std::string expected = "t1232AB01000000000000\n";

    // The workers configure the board's ports shortly after the opening: send until the
    // message arrives (each attempt is the same message).
    bool arrived = false;
    for (int attempt = 0; attempt < 40 && !arrived; ++attempt) {
        out->value = com::Variant::text("t1232AB01");
        ASSERT_EQ(WriteLoomCANTag(*sender, *out), com::S_OK);
        arrived = waitUntil(
            [&] {
                EXPECT_EQ(UpdateLoomCANTags(*receiver, {in.get()}, 100), 0);
                return in->value.bstr().toUtf8() == expected;
            },
            500ms);
    }
    ASSERT_TRUE(arrived) << "CAN In value: " << in->value.bstr().toUtf8() << "\n" << logs();
    EXPECT_EQ(in->quality, com::OPC_QUALITY_GOOD);
    // The "CAN Out" tag's own pass shows what was sent on port 0.
    EXPECT_EQ(UpdateLoomCANTags(*sender, {out.get()}, 100), 0);
    EXPECT_EQ(out->value.bstr().toUtf8(), expected);

    EXPECT_EQ(plant.stopEngine(), 0) << logs();
    EXPECT_EQ(plant.stopPlant(), 0) << logs();
}

}  // namespace
}  // namespace loomcan::opc::binding
