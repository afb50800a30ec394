/*
 * Tests the driver through two instances, driver and peer, that share one model source and stand
 * for two loaded copies of the library. Frames sent by one reach the other when their modules sit
 * on the same named bus at the same bit rate. Faults such as bus-off, unplugging or a refused
 * configuration are staged by replacing the model while a module is open. Delivery is not
 * immediate, so tests poll or sleep before they judge what arrived.
 */
#include "tarrock_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "loomcan/drivers/tvora_can.h"
#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim::drivers {
namespace {

// COM 3: one port on bus "t". COM 4: two ports on "t" and "u". COM 5: one port on "t".
DeviceModel modules() {
    // The healthy baseline: tests copy it, change one flag and install the copy, and later install
    // a fresh one to end the fault. Serial numbers are 1000 plus the COM number, so COM 4 reports
    // 1004.
    DeviceModel model;
    model.tarrocks = {
        {3, 1003, {{"t", "m3/1"}}, false, false},
        {4, 1004, {{"t", "m4/1"}, {"u", "m4/2"}}, false, false},
        {5, 1005, {{"t", "m5/1"}}, false, false},
    };
    return model;
}

// Outputs of one receive call. The result and the byte fields start at values that a successful
// call does not produce, so an output left unwritten shows up in a comparison.
struct Received {
    std::int32_t result = -1;
    std::uint8_t mode = 0xEE, rtr = 0xEE, length = 0xEE;
    std::uint32_t id = 0, time = 0;
    std::uint8_t data[8] = {};
};

class TarrockDriverTest : public ::testing::Test {
protected:
    // Must stay declared before the two drivers, whose initialisers read it.
    std::shared_ptr<FixedModelSource> source = std::make_shared<FixedModelSource>(modules());
    TarrockDriver driver{source};
    TarrockDriver peer{source};  // a second copy of the library

    Received receive(TarrockDriver& d, std::uint8_t port) {
        Received r;
        // The engine passes one variable for both time outputs.
        r.result = d.receive(port, &r.mode, &r.rtr, &r.length, &r.id, &r.time, &r.time, r.data);
        return r;
    }

    // Polls because delivery takes time; rxCount itself pulls arrived frames into the buffer. It
    // gives up after 200 tries with 1 ms sleeps, so at least 0.2 s. An error such as
    // TVORA_ERR_STOPPED is retried like a low count and ends in false, and more frames than asked
    // for also satisfy it.
    bool waitFor(TarrockDriver& d, std::uint8_t port, std::uint32_t count) {
        for (int i = 0; i < 200; ++i) {
            std::uint32_t n = 0;
            if (d.rxCount(port, &n) == TVORA_OK && n >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

const std::uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Each row probes with one port and no bit rate. COM 4 answers TVORA_TWO_PORT_MODULE and is not
// held afterwards, which is why its close reports TVORA_ERR_NOT_OPEN.
TEST_F(TarrockDriverTest, ProbeTellsOneAndTwoPortModulesApart) {
    struct Case {
        std::uint32_t com;
        std::int32_t probe, close;
    };
    const Case cases[] = {
        {3, TVORA_OK, TVORA_OK},
        {4, TVORA_TWO_PORT_MODULE, TVORA_ERR_NOT_OPEN},
        {6, TVORA_ERR_NO_MODULE, TVORA_ERR_NOT_OPEN},
        {254, TVORA_ERR_NO_MODULE, TVORA_ERR_NOT_OPEN},
        {5, TVORA_OK, TVORA_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("COM " + std::to_string(c.com));
        EXPECT_EQ(driver.open(c.com, 1, 0, 0), c.probe);
        // Closing is also what lets the next row open, since a driver holds one module at a time:
        // COM 5 would be busy if COM 3 were still held.
        EXPECT_EQ(driver.close(c.com), c.close);
    }
}

TEST_F(TarrockDriverTest, OpenRefusesOutOfRangeArguments) {
    struct Case {
        const char* what;
        std::uint32_t com;
        std::uint8_t count;
        std::uint32_t rate1, rate2;
        std::int32_t result;
    };
    // The rows up to the unsupported second rate fail on the arguments alone. The last two have
    // valid arguments and fail on the module's real port count.
    const Case cases[] = {
        {"COM 0", 0, 1, 0, 0, TVORA_ERR_ARGUMENT},
        {"COM 256", 256, 1, 0, 0, TVORA_ERR_ARGUMENT},
        {"COM 259 (3 + 256)", 259, 1, 0, 0, TVORA_ERR_ARGUMENT},
        {"no CAN ports", 3, 0, 0, 0, TVORA_ERR_ARGUMENT},
        {"three CAN ports", 4, 3, 0, 0, TVORA_ERR_ARGUMENT},
        {"unsupported bit rate", 3, 1, 123456, 0, TVORA_ERR_ARGUMENT},
        {"bit rate in kbit/s", 3, 1, 500, 0, TVORA_ERR_ARGUMENT},
        {"second rate for one port", 3, 1, 500000, 500000, TVORA_ERR_ARGUMENT},
        {"unsupported second rate", 4, 2, 0, 5000, TVORA_ERR_ARGUMENT},
        {"two ports of a one-port module", 3, 2, 500000, 0, TVORA_ERR_ONE_PORT_MODULE},
        {"one port of a two-port module", 4, 1, 500000, 0, TVORA_TWO_PORT_MODULE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(driver.open(c.com, c.count, c.rate1, c.rate2), c.result);
    }
    // One driver serves all the rows, so this also shows that no refused open left a module
    // behind.
    std::uint32_t n = 0;
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_ERR_NOT_OPEN) << "nothing was opened";
}

// Runs the same table of port operations twice, before and after an open, to show that the shared
// checks come ahead of each operation's own.
TEST_F(TarrockDriverTest, PortOperationsNeedAnOpenModuleAndAPortOfIt) {
    std::uint8_t b = 0;
    std::uint32_t w = 0;
    std::uint8_t bytes[8] = {};
    struct Op {
        const char* name;
        std::function<std::int32_t(std::uint8_t)> call;
    };
    // Arguments are valid apart from the port number, so the expected error can come only from the
    // module or port check. The outputs share b and w because their values are not examined.
    const Op ops[] = {
        {"Set_CANFID", [&](auto p) { return driver.setFilter(p, 0, 0, 0); }},
        {"Get_CANFID", [&](auto p) { return driver.getFilter(p, &b, &w, &w); }},
        {"Set_CANFID_AllPass", [&](auto p) { return driver.setFilterAllPass(p); }},
        {"Get_CANStatus", [&](auto p) { return driver.status(p, &b, &b, &w); }},
        {"Clr_BufOverflowLED", [&](auto p) { return driver.clearOverflow(p); }},
        {"SendCANMsg", [&](auto p) { return driver.send(p, 0, 0, 1, 0x100, kData); }},
        {"RecvCANMsg", [&](auto p) { return driver.receive(p, &b, &b, &b, &w, &w, &w, bytes); }},
        {"Get_RxMsgCnt", [&](auto p) { return driver.rxCount(p, &w); }},
        {"Get_RxMsgBufIsFull", [&](auto p) { return driver.rxBufferFull(p, &b); }},
        {"Clr_RxMsgBuf", [&](auto p) { return driver.clearRxBuffer(p); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(1), TVORA_ERR_NOT_OPEN);
    }
    // Opened without a bit rate, so port 1 exists but is stopped. The port number is judged first,
    // so 0 and 2 give TVORA_ERR_PORT rather than TVORA_ERR_STOPPED.
    ASSERT_EQ(driver.open(3, 1, 0, 0), TVORA_OK);
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(0), TVORA_ERR_PORT);
        EXPECT_EQ(op.call(2), TVORA_ERR_PORT) << "a one-port module";
    }
    EXPECT_EQ(driver.moduleInfo(&b, &w, nullptr), TVORA_ERR_ARGUMENT);
    // The port is stopped here too, so these two lines show that null pointers are reported ahead
    // of the stopped state.
    EXPECT_EQ(driver.rxCount(1, nullptr), TVORA_ERR_ARGUMENT);
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, nullptr), TVORA_ERR_ARGUMENT);
    EXPECT_EQ(driver.rxCount(1, &w), TVORA_ERR_STOPPED) << "opened without a bit rate";
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_ERR_STOPPED);
    EXPECT_EQ(driver.resetModule(4), TVORA_ERR_NOT_OPEN);
    EXPECT_EQ(driver.close(4), TVORA_ERR_NOT_OPEN);
}

TEST_F(TarrockDriverTest, ModuleInfo) {
    std::uint8_t ports = 0;
    std::uint32_t firmware = 0, serial = 0;
    EXPECT_EQ(driver.moduleInfo(&ports, &firmware, &serial), TVORA_ERR_NOT_OPEN);
    // No bit rate is needed, as module information does not depend on a running port.
    ASSERT_EQ(driver.open(4, 2, 0, 0), TVORA_OK);
    ASSERT_EQ(driver.moduleInfo(&ports, &firmware, &serial), TVORA_OK);
    EXPECT_EQ(ports, 2);
    EXPECT_EQ(firmware, kTarrockFirmwareVersion);
    EXPECT_EQ(serial, 1004u);
}

// Two callers can share one driver by each passing a rate for its own port and 0 for the other.
TEST_F(TarrockDriverTest, WorkersOfATwoPortModuleOpenTheirOwnPortThroughOneCopy) {
    ASSERT_EQ(driver.open(4, 2, 500000, 0), TVORA_OK);
    std::uint32_t n = 0;
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_OK);
    EXPECT_EQ(driver.rxCount(2, &n), TVORA_ERR_STOPPED) << "0 leaves port 2 alone";
    // The same COM number is accepted again, and the 0 for port 1 keeps it from being restarted.
    ASSERT_EQ(driver.open(4, 2, 0, 1000000), TVORA_OK);
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_OK) << "port 1 still runs";
    EXPECT_EQ(driver.rxCount(2, &n), TVORA_OK);
    EXPECT_EQ(driver.open(3, 1, 500000, 0), TVORA_ERR_BUSY) << "one module per copy";
}

TEST_F(TarrockDriverTest, AModuleIsHeldByOneCopyAtATime) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    // Both drivers live in one process, so the lock has to keep them apart here just as it would
    // separate processes.
    EXPECT_EQ(peer.open(3, 1, 500000, 0), TVORA_ERR_BUSY);
    std::uint32_t n = 0;
    EXPECT_EQ(peer.rxCount(1, &n), TVORA_ERR_NOT_OPEN) << "each copy has its own state";
    // Closing drops the module together with its lock file handle, which lets peer open it next.
    ASSERT_EQ(driver.close(3), TVORA_OK);
    EXPECT_EQ(peer.open(3, 1, 500000, 0), TVORA_OK);
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_ERR_NOT_OPEN);
}

// Sends a standard, an extended and a remote frame and checks order, fields, padding and time
// stamps on the receiving side.
TEST_F(TarrockDriverTest, FramesTravelBetweenModulesWithTheirTime) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    ASSERT_EQ(peer.open(4, 2, 500000, 500000), TVORA_OK);
    // Taken around the three sends, so each stamp must fall between the two readings.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(driver.send(1, 0, 0, 3, 0x123, kData), TVORA_OK);
    ASSERT_EQ(driver.send(1, 1, 0, 8, 0x1ABCDEF0, kData), TVORA_OK);
    ASSERT_EQ(driver.send(1, 1, 1, 5, 0x10, kData), TVORA_OK);
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(peer, 1, 3));

    // Cuts the time to 32 bits to match the low word that receive leaves in a shared variable.
    // That word wraps about every 71.6 minutes.
    const auto micros = [](auto t) {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    struct Expect {
        std::uint8_t mode, rtr, length;
        std::uint32_t id;
        std::uint8_t data[8];
    };
    // All three are sent from the same eight bytes. The first row shows zeros after its 3 bytes;
    // the last keeps length 5 but has no data, being a remote frame.
    const Expect expected[] = {
        {0, 0, 3, 0x123, {1, 2, 3, 0, 0, 0, 0, 0}},
        {1, 0, 8, 0x1ABCDEF0, {1, 2, 3, 4, 5, 6, 7, 8}},
        {1, 1, 5, 0x10, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const Received r = receive(peer, 1);
        ASSERT_EQ(r.result, TVORA_OK);
        EXPECT_EQ(r.mode, e.mode);
        EXPECT_EQ(r.rtr, e.rtr);
        EXPECT_EQ(r.length, e.length);
        EXPECT_EQ(r.id, e.id);
        EXPECT_EQ(std::memcmp(r.data, e.data, 8), 0);
        // One variable for both outputs holds the low 32 bits of the microsecond time.
        EXPECT_GE(r.time - micros(before), 0u);
        // Unsigned differences stay right across a wrap of the low word: from 0xFFFFFFF0 to
        // 0x00000010 gives 0x20. Comparing the raw values would fail there.
        EXPECT_LE(r.time - micros(before), micros(after) - micros(before));
    }
    EXPECT_EQ(receive(peer, 1).result, TVORA_ERR_EMPTY);
    // Starts nonzero so that the 0 expected below has to come from the call.
    std::uint32_t n = 9;
    EXPECT_EQ(peer.rxCount(2, &n), TVORA_OK);
    EXPECT_EQ(n, 0u) << "port 2 sits on another bus";
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_OK);
    EXPECT_EQ(n, 0u) << "never the sender";
}

// Uses separate variables for the two words, unlike the fixture's receive helper.
TEST_F(TarrockDriverTest, TimeOutputsAreHighAndLowWords) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    ASSERT_EQ(peer.open(5, 1, 500000, 0), TVORA_OK);
    ASSERT_EQ(driver.send(1, 0, 0, 0, 0x1, kData), TVORA_OK);
    ASSERT_TRUE(waitFor(peer, 1, 1));
    std::uint8_t mode, rtr, length, data[8];
    // The high word starts with all bits set, so the stamp could not pass as earlier than now if
    // receive left it unwritten.
    std::uint32_t id, low = 0, high = 0xFFFFFFFF;
    ASSERT_EQ(peer.receive(1, &mode, &rtr, &length, &id, &low, &high, data), TVORA_OK);
    const std::uint64_t now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const std::uint64_t stamp = (std::uint64_t{high} << 32) | low;
    EXPECT_LE(stamp, now);
    // The frame was sent moments ago, so its stamp should lie less than a second back.
    EXPECT_GT(stamp, now - 1'000'000);
}

// Pairs the largest valid identifier of each mode with the next value up. The port is running, so
// a refusal comes from the fields and not from its state.
TEST_F(TarrockDriverTest, SendRefusesOutOfRangeFields) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    struct Case {
        const char* what;
        std::uint8_t mode, rtr, length;
        std::uint32_t id;
        std::int32_t result;
    };
    const Case cases[] = {
        {"standard 0x7FF", 0, 0, 8, 0x7FF, TVORA_OK},        {"standard 0x800", 0, 0, 0, 0x800, TVORA_ERR_ARGUMENT},
        {"extended max", 1, 0, 0, 0x1FFFFFFF, TVORA_OK},     {"extended 0x20000000", 1, 0, 0, 0x20000000, TVORA_ERR_ARGUMENT},
        {"length 9", 0, 0, 9, 0x1, TVORA_ERR_ARGUMENT},      {"mode 2", 2, 0, 0, 0x1, TVORA_ERR_ARGUMENT},
        {"rtr 2", 0, 2, 0, 0x1, TVORA_ERR_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(driver.send(1, c.mode, c.rtr, c.length, c.id, kData), c.result);
    }
}

// Covers the default filter, refused settings, reading back and the effect on traffic, with driver
// sending on bus "t" and peer filtering.
TEST_F(TarrockDriverTest, FilterSetReadBackAndApplied) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    ASSERT_EQ(peer.open(5, 1, 500000, 0), TVORA_OK);
    std::uint8_t mode = 9;
    std::uint32_t id = 9, mask = 9;
    ASSERT_EQ(peer.getFilter(1, &mode, &id, &mask), TVORA_OK);
    EXPECT_EQ(mode, TVORA_FILTER_BOTH) << "all pass after opening";
    // The OR is zero only if both values are zero.
    EXPECT_EQ(id | mask, 0u);
    // 0x800 does not fit the 11 bits of a standard identifier, and 3 is not a filter mode.
    EXPECT_EQ(peer.setFilter(1, 0, 0x800, 0), TVORA_ERR_ARGUMENT);
    EXPECT_EQ(peer.setFilter(1, 3, 0, 0), TVORA_ERR_ARGUMENT);
    ASSERT_EQ(peer.setFilter(1, TVORA_FILTER_STANDARD, 0x120, 0x7F0), TVORA_OK);
    ASSERT_EQ(peer.getFilter(1, &mode, &id, &mask), TVORA_OK);
    EXPECT_EQ(mode, TVORA_FILTER_STANDARD);
    EXPECT_EQ(id, 0x120u);
    EXPECT_EQ(mask, 0x7F0u);
    // With mask 0x7F0 the low four bits are ignored: 0x12F & 0x7F0 is 0x120 and matches, while
    // 0x130 keeps 0x130 and does not. The third frame has a matching number but is extended, so
    // the standard filter drops it.
    for (auto [m, i] : {std::pair{0, 0x12F}, {0, 0x130}, {1, 0x12F}}) {
        ASSERT_EQ(driver.send(1, static_cast<std::uint8_t>(m), 0, 0, static_cast<std::uint32_t>(i), kData), TVORA_OK);
    }
    ASSERT_TRUE(waitFor(peer, 1, 1));
    // waitFor returns at the first counted frame; the pause gives the other two time to arrive, so
    // a filter that let them through would be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::uint32_t n = 0;
    ASSERT_EQ(peer.rxCount(1, &n), TVORA_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(receive(peer, 1).id, 0x12Fu);
    ASSERT_EQ(peer.setFilterAllPass(1), TVORA_OK);
    ASSERT_EQ(driver.send(1, 1, 0, 0, 0x5555, kData), TVORA_OK);
    EXPECT_TRUE(waitFor(peer, 1, 1));
}

// Sends three frames more than the receive buffer holds, then checks that the full state and the
// overflow flag are cleared by separate calls.
TEST_F(TarrockDriverTest, FullBufferRaisesTheOverflowIndicator) {
    ASSERT_EQ(driver.open(3, 1, 1000000, 0), TVORA_OK);
    ASSERT_EQ(peer.open(5, 1, 1000000, 0), TVORA_OK);
    setBusPacing("t", false);
    for (int i = 0; i < TVORA_RX_BUFFER_MESSAGES + 3; ++i) {
        ASSERT_EQ(driver.send(1, 0, 0, 0, 0x100, kData), TVORA_OK);
        // rxCount is used for its side effect: it moves frames from the bus port's queue into the
        // receive buffer, which is the one meant to overflow.
        if (i % 64 == 0) {  // keep the bus port's own queue from overflowing first
            std::uint32_t n = 0;
            ASSERT_EQ(peer.rxCount(1, &n), TVORA_OK);
        }
    }
    std::uint8_t full = 0, state = 9, overflow = 0;
    std::uint32_t errors = 9;
    // This call also pumps the frames sent since the last rxCount in the loop.
    ASSERT_EQ(peer.rxBufferFull(1, &full), TVORA_OK);
    EXPECT_EQ(full, 1);
    ASSERT_EQ(peer.status(1, &state, &overflow, &errors), TVORA_OK);
    EXPECT_EQ(state, TVORA_BUS_ACTIVE);
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(errors, 0u);
    // Clears the flag but not the frames, so the buffer is still full until clearRxBuffer below.
    // No new frame arrives in between, so the flag stays down.
    ASSERT_EQ(peer.clearOverflow(1), TVORA_OK);
    ASSERT_EQ(peer.status(1, &state, &overflow, &errors), TVORA_OK);
    EXPECT_EQ(overflow, 0);
    ASSERT_EQ(peer.clearRxBuffer(1), TVORA_OK);
    ASSERT_EQ(peer.rxBufferFull(1, &full), TVORA_OK);
    EXPECT_EQ(full, 0);
    std::uint32_t n = 9;
    ASSERT_EQ(peer.rxCount(1, &n), TVORA_OK);
    EXPECT_EQ(n, 0u);
}

// The two modules share bus "t" but run at 500000 and 250000, so the frame counts as a bus error
// at peer instead of being received.
TEST_F(TarrockDriverTest, AnotherBitRateHearsNothingAndCountsBusErrors) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    ASSERT_EQ(peer.open(5, 1, 250000, 0), TVORA_OK);
    ASSERT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::uint8_t state = 9, overflow = 9;
    std::uint32_t errors = 0, n = 9;
    ASSERT_EQ(peer.rxCount(1, &n), TVORA_OK);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(peer.status(1, &state, &overflow, &errors), TVORA_OK);
    EXPECT_EQ(state, TVORA_BUS_PASSIVE);
    EXPECT_GE(errors, 1u);
    // The module is already open, so this restarts its port at the matching rate.
    ASSERT_EQ(peer.open(5, 1, 500000, 0), TVORA_OK);  // restarting counts afresh
    ASSERT_EQ(peer.status(1, &state, &overflow, &errors), TVORA_OK);
    EXPECT_EQ(state, TVORA_BUS_ACTIVE);
    EXPECT_EQ(errors, 0u);
}

TEST_F(TarrockDriverTest, ResetStopsEveryPortButKeepsTheModuleOpen) {
    ASSERT_EQ(driver.open(4, 2, 500000, 500000), TVORA_OK);
    // A mode other than the default, so that reading back TVORA_FILTER_BOTH after the reset proves
    // the filter was restored.
    ASSERT_EQ(driver.setFilter(1, 1, 0, 0), TVORA_OK);
    ASSERT_EQ(driver.resetModule(4), TVORA_OK);
    std::uint32_t n = 0;
    std::uint8_t mode = 0, state = 0, overflow = 0;
    std::uint32_t id = 0, mask = 0, errors = 0;
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_ERR_STOPPED);
    EXPECT_EQ(driver.rxCount(2, &n), TVORA_ERR_STOPPED);
    ASSERT_EQ(driver.status(2, &state, &overflow, &errors), TVORA_OK);
    EXPECT_EQ(state, TVORA_BUS_STOPPED);
    ASSERT_EQ(driver.getFilter(1, &mode, &id, &mask), TVORA_OK);
    EXPECT_EQ(mode, TVORA_FILTER_BOTH);
    EXPECT_EQ(peer.open(4, 2, 0, 0), TVORA_ERR_BUSY) << "still held";
    // The module is still held, so this open succeeds and starts port 1 again.
    ASSERT_EQ(driver.open(4, 2, 500000, 0), TVORA_OK);
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_OK);
}

// Bus-off is latched: ending the fault is not enough, and the port recovers when open starts it
// again. The test stages the fault first through the model, then directly on the bus port.
TEST_F(TarrockDriverTest, BusOffUntilThePortIsStartedAgainWithoutFault) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    DeviceModel faulty = modules();
    faulty.tarrocks[0].ports[0].busOff = true;
    source->set(faulty);
    std::uint8_t state = 0, overflow = 0;
    std::uint32_t errors = 0;
    // No reopen is needed for the fault to take hold, because each port call applies the current
    // model's flag before it acts.
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_ERR_BUS_OFF);
    ASSERT_EQ(driver.status(1, &state, &overflow, &errors), TVORA_OK);
    EXPECT_EQ(state, TVORA_BUS_OFF);
    source->set(modules());
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_ERR_BUS_OFF) << "stays bus-off";
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_OK);

    // "m3/1" is the label COM 3's port has in modules(), which is how the bus finds it. The model
    // stays healthy in this half.
    ASSERT_TRUE(setPortBusOff("t", "m3/1", true).ok());
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_ERR_BUS_OFF);
    ASSERT_TRUE(setPortBusOff("t", "m3/1", false).ok());
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    EXPECT_EQ(driver.send(1, 0, 0, 1, 0x100, kData), TVORA_OK);
}

// The port call at line of failure marks the handle lost, and that mark outlives the module's
// return.
TEST_F(TarrockDriverTest, UnpluggedModuleFailsUntilOpenedAgain) {
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    DeviceModel gone = modules();
    gone.tarrocks[0].unplugged = true;
    source->set(gone);
    std::uint32_t n = 0;
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_ERR_DEVICE);
    EXPECT_EQ(driver.open(3, 1, 500000, 0), TVORA_ERR_NO_MODULE);
    source->set(modules());
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_ERR_DEVICE) << "the old handle is dead";
    // The lost handle is replaced inside open, so no close is needed first.
    ASSERT_EQ(driver.open(3, 1, 500000, 0), TVORA_OK);
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_OK);
}

TEST_F(TarrockDriverTest, RefusedBitRate) {
    DeviceModel refusing = modules();
    refusing.tarrocks[0].refuseConfig = true;
    source->set(refusing);
    EXPECT_EQ(driver.open(3, 1, 0, 0), TVORA_OK) << "a probe sets no bit rate";
    // Refused before any port is touched, and the module opened by the probe stays held. That is
    // why rxCount below reports TVORA_ERR_STOPPED and not TVORA_ERR_NOT_OPEN.
    EXPECT_EQ(driver.open(3, 1, 500000, 0), TVORA_ERR_REFUSED);
    std::uint32_t n = 0;
    EXPECT_EQ(driver.rxCount(1, &n), TVORA_ERR_STOPPED);
}

}  // namespace
}  // namespace loomcan::sim::drivers
