// The pass and write rules against a real hub with no engine: the test puts received
// messages into CAN In rings itself and takes what the binding sends out of CAN Out rings.
#include "loomcan/opc/binding/loomcan_binding.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/can_text.h"
#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "test_support.h"

namespace loomcan::opc::binding {
namespace {

using tagdb::OLoomCANDevice;
using tagdb::OLoomCANTag;
using tagdb::OTag;
using namespace std::chrono_literals;

// A received message as the engine stores it (32 bytes): timestamp @0, mode @8, id @9,
// RTR @13, length @14, data @15.
void deliver(std::uint8_t port, const CanMessage& m) {
    // The array starts at zero, so the timestamp and the bytes after the data go in as 0.
    std::uint8_t bytes[32] = {};
    bytes[8] = m.mode;
    // The id sits at the unaligned offset 9, so it is stored byte by byte, lowest first:
    // 0x1ABCDEF0 becomes F0 DE BC 1A in bytes 9 to 12.
    for (int i = 0; i < 4; ++i) bytes[9 + i] = static_cast<std::uint8_t>(m.id >> (8 * i));
    bytes[13] = m.rtr;
    bytes[14] = m.length;
    for (int i = 0; i < 8; ++i) bytes[15 + i] = m.data[static_cast<std::size_t>(i)];
    // A failed ASSERT returns from deliver alone; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(BOBN_WriteCAN_In(port, 32, bytes), BOBN_OK);
}

// Everything waiting in a port's CAN Out ring, oldest first.
std::vector<CanMessage> takeSent(std::uint8_t port) {
    std::vector<CanMessage> out;
    std::uint8_t b[32];
    while (BOBN_ReadCAN_Out(port, 32, b) == BOBN_OK) {
        // The id below is built with |=, so every turn needs a fresh message; one kept across
        // turns would mix the ids of two messages.
        CanMessage m;
        m.mode = b[8];
        for (int i = 0; i < 4; ++i) m.id |= std::uint32_t{b[9 + i]} << (8 * i);
        m.rtr = b[13];
        m.length = b[14];
        for (int i = 0; i < 8; ++i) m.data[static_cast<std::size_t>(i)] = b[15 + i];
        out.push_back(m);
    }
    return out;
}

std::uint16_t queued(std::uint8_t port) {
    std::uint16_t n = 0;
    LoomCAN_RxMsgCount(port, &n);
    return n;
}

// For tags that hold a text; a tag with a number, such as the plain one below, is read through its
// own accessor.
std::string text(const OTag& tag) { return tag.value.bstr().toUtf8(); }

class Binding : public ::testing::Test {
protected:
    static constexpr std::uint8_t kPort = 3;

    Binding() {
        device.portNo = kPort;
        device.params.nID = tagdb::kLoomCANDeviceId;
        device.params.deviceKind = tagdb::kLoomCANDeviceKind;
        // Each test starts with empty rings, also when the suite runs in one process.
        for (std::uint8_t p = 0; p < BOBN_PORT_COUNT; ++p) {
            LoomCAN_ClearRxBuffer(p);
            LoomCAN_ClearTxBuffer(p);
        }
    }

    // The value "before" and the quality UNCERTAIN are markers: a test sees from them whether a
    // pass changed the tag or left it alone.
    OLoomCANTag& addTag(std::int16_t range, std::uint8_t portNo = kPort) {
        auto tag = std::make_unique<OLoomCANTag>();
        tag->name = "CAN_Tag" + std::to_string(device.tags.size() + 1);
        tag->m_CANCH = range;
        tag->LoomCANPortNo = portNo;
        tag->value = com::Variant::text("before");
        tag->quality = com::OPC_QUALITY_UNCERTAIN;
        // The reference outlives the move and later additions, because the vector holds pointers
        // and the tag itself stays where it is on the heap.
        OLoomCANTag& ref = *tag;
        device.tags.push_back(std::move(tag));
        return ref;
    }

    OLoomCANDevice device;
};

TEST_F(Binding, APassDrainsTheQueueIntoTheFirstCanInTag) {
    OLoomCANTag& in = addTag(tagdb::kRangeCanIn);
    OLoomCANTag& later = addTag(tagdb::kRangeCanIn);
    const CanMessage messages[] = {
        {0x100, 0, 0, 1, {1}}, {0x200, 1, 0, 2, {2, 3}}, {0x1ABCDEF0, 1, 1, 8, {}}};
    for (const auto& m : messages) deliver(kPort, m);
    ASSERT_EQ(queued(kPort), 3);

    const auto before = com::CoFileTimeNow();
    EXPECT_EQ(UpdateLoomCANTags(device, {&in, &later}, 500), 0);

    // Only the last of the three messages remains: mode 1 with RTR 1 gives "E", then come the
    // eight id digits 1ABCDEF0 and the length 8. A remote frame shows no data bytes.
    EXPECT_EQ(text(in), "E1ABCDEF08\n");
    EXPECT_EQ(in.value.vt(), com::VT_BSTR);
    EXPECT_EQ(queued(kPort), 0);
    EXPECT_EQ(in.quality, com::OPC_QUALITY_GOOD);
    EXPECT_GE(in.timestamp, before);
    // The second "CAN In" tag finds the queue empty and keeps its value.
    EXPECT_EQ(text(later), "before");
    EXPECT_EQ(later.quality, com::OPC_QUALITY_GOOD);
}

TEST_F(Binding, AnEmptyQueueKeepsTheValueAndRenewsTheTimeStamp) {
    OLoomCANTag& in = addTag(tagdb::kRangeCanIn);
    // A stamp of one tick is far in the past, so the check against `before` can pass only if the
    // pass renewed it.
    in.timestamp = com::FILETIME::fromTicks(1);
    const auto before = com::CoFileTimeNow();
    EXPECT_EQ(UpdateLoomCANTags(device, {&in}, 0), 0);
    EXPECT_EQ(text(in), "before");
    EXPECT_GE(in.timestamp, before);
    EXPECT_EQ(in.quality, com::OPC_QUALITY_GOOD);
}

TEST_F(Binding, CanOutTagsShowTheReadbackOfTheirOwnPort) {
    // Differs from the device's port 3, so the text can match only if the pass reads the port
    // named in the tag.
    constexpr std::uint8_t kOther = 7;
    OLoomCANTag& out = addTag(tagdb::kRangeCanOut, kOther);
    const std::uint8_t data[8] = {0xAB, 0x01};
    ASSERT_EQ(LoomCAN_Send(kOther, 0x123, 0, 0, 2, data), BOBN_OK);
    EXPECT_EQ(UpdateLoomCANTags(device, {&out}, 0), 0);
    // The readback shows all eight data bytes whatever the length: "t", id 123, length 2, then 16
    // digits, of which the last 12 are padding.
    EXPECT_EQ(text(out), "t1232AB01000000000000\n");
    EXPECT_EQ(out.quality, com::OPC_QUALITY_GOOD);
    // Nothing sent on a port yet reads back as the all-zero message.
    OLoomCANTag& idle = addTag(tagdb::kRangeCanOut, 9);
    EXPECT_EQ(UpdateLoomCANTags(device, {&idle}, 0), 0);
    // The 20 zeros are three id digits, one length digit and 16 data digits.
    EXPECT_EQ(text(idle), "t" + std::string(20, '0') + "\n");
}

TEST_F(Binding, TagsOfOtherRangesGetBadQuality) {
    // Range 0 stands for a LoomCAN tag that is neither CAN In nor CAN Out; `plain` is not a
    // LoomCAN tag at all. Both keep their values but get a new time stamp with the bad quality.
    OLoomCANTag& analog = addTag(0);
    OTag plain;
    plain.value = com::Variant(std::int32_t{5});
    deliver(kPort, {0x100, 0, 0, 0, {}});
    const auto before = com::CoFileTimeNow();
    EXPECT_EQ(UpdateLoomCANTags(device, {&analog, &plain}, 0), 0);
    // The cast gives both list entries the type OTag*; without it the list has two pointer types
    // and does not compile.
    for (OTag* tag : {static_cast<OTag*>(&analog), &plain}) {
        EXPECT_EQ(tag->quality, com::OPC_QUALITY_BAD);
        EXPECT_GE(tag->timestamp, before);
    }
    EXPECT_EQ(text(analog), "before");
    EXPECT_EQ(plain.value.i4(), 5);
    EXPECT_EQ(queued(kPort), 1);  // nobody drained it
}

TEST_F(Binding, ASimulatedDeviceTouchesNothing) {
    device.simulate = 1;
    OLoomCANTag& in = addTag(tagdb::kRangeCanIn);
    OLoomCANTag& out = addTag(tagdb::kRangeCanOut);
    in.timestamp = out.timestamp = com::FILETIME::fromTicks(7);
    deliver(kPort, {0x100, 0, 0, 0, {}});
    const std::uint8_t data[8] = {};
    // Puts a message on the port that a real pass would read back, so an unchanged `out` shows
    // that the pass skipped it.
    ASSERT_EQ(LoomCAN_Send(kPort, 0x55, 0, 0, 0, data), BOBN_OK);

    EXPECT_EQ(UpdateLoomCANTags(device, {&in, &out}, 0), 1);
    EXPECT_EQ(queued(kPort), 1);
    for (OLoomCANTag* tag : {&in, &out}) {
        EXPECT_EQ(text(*tag), "before");
        // The quality does change: addTag left it UNCERTAIN, and the simulated pass sets it to
        // good while the value and time stamp stay.
        EXPECT_EQ(tag->quality, com::OPC_QUALITY_GOOD);
        EXPECT_EQ(tag->timestamp, com::FILETIME::fromTicks(7));
    }

    out.value = com::Variant::text("t1232AB01");
    EXPECT_EQ(WriteLoomCANTag(device, out), com::S_OK);
    EXPECT_EQ(text(out), "t1232AB01");
    EXPECT_EQ(takeSent(kPort).size(), 1u);  // only the test's own message
}

TEST_F(Binding, ADeviceOfAnotherKindIsLeftAlone) {
    device.params.deviceKind = 2;
    OLoomCANTag& in = addTag(tagdb::kRangeCanIn);
    deliver(kPort, {0x100, 0, 0, 0, {}});
    EXPECT_EQ(UpdateLoomCANTags(device, {&in}, 0), 1);
    // The result 1 is the same as for a simulated device, but here even the quality stays as
    // addTag set it.
    EXPECT_EQ(in.quality, com::OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(queued(kPort), 1);
}

TEST_F(Binding, WritesSendTheMessageTheTextDescribes) {
    struct Case {
        const char* text;
        CanMessage sent;
    };
    // A small letter is a data frame and a capital a remote one; "t" takes three id digits, "e"
    // eight. The last two rows go past the limits: id FFF is cut to 11 bits, 7FF, and length F
    // becomes 8, so the bytes 09 and 0A are dropped.
    const Case cases[] = {
        {"t1232AB01", {0x123, 0, 0, 2, {0xAB, 0x01}}},
        {"e1FFFFFFF81122334455667788", {0x1FFFFFFF, 1, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}},
        {"T7FF8", {0x7FF, 0, 1, 8, {}}},
        {"tFFF1AA", {0x7FF, 0, 0, 1, {0xAA}}},
        {"t123F0102030405060708090A", {0x123, 0, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}}},
    };
    OLoomCANTag& out = addTag(tagdb::kRangeCanOut);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        out.value = com::Variant::text(c.text);
        // Set back to bad for each case, so that a good quality must come from this write and not
        // from the one before.
        out.quality = com::OPC_QUALITY_BAD;
        const auto before = com::CoFileTimeNow();
        EXPECT_EQ(WriteLoomCANTag(device, out), com::S_OK);
        EXPECT_EQ(out.quality, com::OPC_QUALITY_GOOD);
        EXPECT_GE(out.timestamp, before);
        const auto sent = takeSent(kPort);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.sent);
    }
}

TEST_F(Binding, WritesOfUnknownFrameTypesAndNonTextsSendNothing) {
    OLoomCANTag& out = addTag(tagdb::kRangeCanOut);
    const com::Variant values[] = {com::Variant::text("x1232AB01"), com::Variant::text(""),
                                   com::Variant(std::int32_t{0x123}), com::Variant(2.5)};
    for (const auto& v : values) {
        SCOPED_TRACE(v.vt());
        out.value = v;
        EXPECT_EQ(WriteLoomCANTag(device, out), com::OPC_E_BADTYPE);
        EXPECT_TRUE(takeSent(kPort).empty());
        EXPECT_EQ(out.value, v);  // the written value stays as the client gave it
    }
}

TEST_F(Binding, WritesAreReentrantForTheHolderOfTagDataLock) {
    OLoomCANTag& out = addTag(tagdb::kRangeCanOut);
    out.value = com::Variant::text("t0010");
    // The write runs on the thread that already holds this lock. If it takes the lock again, a
    // plain mutex would hang here, so the lock has to be recursive.
    std::lock_guard guard(TagDataLock());
    EXPECT_EQ(WriteLoomCANTag(device, out), com::S_OK);
    EXPECT_EQ(takeSent(kPort).size(), 1u);
}

TEST_F(Binding, OpeningAPortStoresItsSettingAndTracesTheResult) {
    std::vector<std::string> lines;
    SetTraceSink([&](std::string_view line) { lines.emplace_back(line); });
    device.portNo = 12;
    device.baudIndex = 6;
    // The bytes are stored lowest first: 78 56 34 12 reads back as 0x12345678 below.
    device.accCode = {0x78, 0x56, 0x34, 0x12};
    device.accMask = {0xFF, 0xFF, 0xFF, 0x1F};
    tagdb::OTagGroup root;
    auto simulated = std::make_unique<OLoomCANDevice>();
    simulated->portNo = 13;
    simulated->simulate = 1;
    root.groups.push_back(std::make_unique<tagdb::OTagGroup>());  // not a LoomCAN device: skipped
    root.groups.push_back(std::move(simulated));
    OpenLoomCANPort(device);
    OpenLoomCANPorts(root);
    // The sink refers to the local `lines`, so it is removed before any ASSERT can leave the test
    // and destroy them.
    SetTraceSink(nullptr);

    std::uint8_t baud = 0;
    std::uint32_t code = 0, mask = 0;
    ASSERT_EQ(BOBN_ReadLoomCANSetting(12, &baud, &code, &mask), BOBN_OK);
    EXPECT_EQ(baud, 6);
    EXPECT_EQ(code, 0x12345678u);
    EXPECT_EQ(mask, 0x1FFFFFFFu);
    // Being simulated does not keep a device's port from being opened: port 13 has a setting and a
    // trace line too.
    EXPECT_EQ(BOBN_ReadLoomCANSetting(13, &baud, &code, &mask), BOBN_OK);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Config(Port(12) , BaudRate(6) , ACC(12345678),ACM(1FFFFFFF) Ret(0)");
    EXPECT_EQ(lines[1], "Config(Port(13) , BaudRate(0) , ACC(00000000),ACM(00000000) Ret(0)");
}

// A pass in this process waits while a pass of another process of the same hub runs.
TEST_F(Binding, PassesOfTwoProcessesNeverOverlap) {
    const std::string marker = loomcan::testing::scratchDirectory() + "/released";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = loomcan::testing::startChild([&] {
        ::close(ready[0]);
        // The lock is taken before the byte goes into the pipe, so once the parent has read that
        // byte the child holds the lock.
        PassMutex().lock();
        (void)!::write(ready[1], "x", 1);
        std::this_thread::sleep_for(300ms);
        // The marker is made before the unlock. A pass that waited for the lock must therefore
        // find it, and one that did not wait returns during the 300 ms sleep, before it exists.
        if (std::FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
        PassMutex().unlock();
        ::_exit(0);
    });
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    OLoomCANTag& in = addTag(tagdb::kRangeCanIn);
    UpdateLoomCANTags(device, {&in}, 0);
    // EXPECT rather than ASSERT, so that the child is still waited for when this check fails.
    EXPECT_EQ(::access(marker.c_str(), F_OK), 0) << "the pass ran while the other process held the pass lock";
    EXPECT_EQ(loomcan::testing::waitChild(child), 0);
}

}  // namespace
}  // namespace loomcan::opc::binding
