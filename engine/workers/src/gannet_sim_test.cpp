// The Ethernet converter search and TThread_Gannet against simulated Gannet converters on
// loopback addresses of their own, their CAN ports on a virtual bus with a peer for the
// other side of the traffic. The search announces on 127.255.255.255 (the test sandbox's
// target), which every converter on the machine hears: ctest runs these one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/engine/thread_gannet.h"
#include "loomcan/engine/thread_search_gannet.h"
#include "loomcan/loomcan.h"
#include "loomcan/sim/gannet_converter.h"
#include "loomcan/sim/virtual_bus.h"
#include "sim_traffic_support.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::waitUntil;
using sim::CanFrame;
using testing::describe;
using testing::frame;
using testing::k500k;
using testing::kCode500k;
using testing::sendToCanOut;
using testing::takeCanIn;
using testing::takeFromBus;


const std::vector<CanFrame> kFrames = {
    frame(0x123, false, false, 2, {0xAB, 0x01}),
    frame(0x7FF, false, false, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}),
    frame(0x1ABCDEF0, true, false, 0),
    frame(0x321, false, true, 3),
    frame(0x1FFFFFFF, true, true, 8),
};

void expectFrames(const std::vector<CanFrame>& got, const std::vector<CanFrame>& expected, const std::string& where) {
    ASSERT_EQ(got.size(), expected.size()) << where;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(got[i] == expected[i]) << where << ": " << describe(expected[i]) << ", got " << describe(got[i]);
}

class GannetSim : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus = "gannet-sim-" + std::to_string(::getpid());
        auto peer = sim::joinBus(m_bus, "peer");
        ASSERT_TRUE(peer) << peer.error().text();
        m_peer = std::move(*peer);
        m_peer->setBitRate(k500k);
    }
    void TearDown() override {
        m_workers.clear();  // their connections go before the converters do
        m_converters.clear();
    }

    sim::GannetConverter& plug(const std::string& name, const std::string& address) {
        m_converters.push_back(std::make_unique<sim::GannetConverter>(sim::GannetOptions{name, address, m_bus}));
        auto plugged = m_converters.back()->plugIn();
        EXPECT_TRUE(plugged) << address << ": " << plugged.error().text();
        return *m_converters.back();
    }
    // A worker for the converter at `address` on LoomCAN port `port`, opened at 500 kbit/s.
    TThread_Gannet& worker(std::uint8_t port, const std::string& address) {
        std::uint32_t number = 0;
        EXPECT_TRUE(IpTextToNumber(address, number));
        m_workers.push_back(std::make_unique<TThread_Gannet>(m_context));
        m_workers.back()->BuildPortPanel(port, number, nullptr);
        EXPECT_EQ(LoomCAN_OpenCAN(port, kCode500k), BOBN_OK);
        return *m_workers.back();
    }
    // Cycles the worker on the test thread until it is in `state` (at most `limit` cycles).
    static bool stepTo(TThread_Gannet& w, std::uint8_t state, int limit = 20) {
        for (int i = 0; i < limit && w.state() != state; ++i) w.cycle();
        return w.state() == state;
    }
    // A running worker has its data connection once it has gone past state 30.
    static bool carrying(const TThread_Gannet& w) { return w.state() >= 40; }

    std::string m_bus;
    EngineContext m_context;
    std::unique_ptr<sim::BusPort> m_peer;
    std::vector<std::unique_ptr<sim::GannetConverter>> m_converters;
    std::vector<std::unique_ptr<TThread_Gannet>> m_workers;
};

// Two converters, the one at .20 announcing itself twice: the search lists each once, in
// unsigned order, and a worker per converter carries frames both ways with the bus.
TEST_F(GannetSim, SearchFindsConvertersInUnsignedOrderAndTheirWorkersCarryTraffic) {
    plug("high", "127.0.0.20").faults().setAnswerTwice(true);
    plug("low", "127.0.0.5");
    std::vector<std::string> found;
    {
        Thread_Search_Gannet search(m_context);
        search.setCollectMs(1000);
        search.start();
        ASSERT_TRUE(waitUntil([&] { return search.done(); }, 20s));
        search.waitFor();
        found.assign(search.addressTexts().begin(), search.addressTexts().begin() + search.count());
    }
    ASSERT_EQ(found, (std::vector<std::string>{"127.0.0.5", "127.0.0.20"}));

    for (std::uint8_t p = 0; p < found.size(); ++p) worker(p, found[p]).start();
    ASSERT_TRUE(waitUntil([&] { return carrying(*m_workers[0]) && carrying(*m_workers[1]); }, 10s));
    ASSERT_TRUE(waitUntil([&] { return m_converters[0]->dataConnected() && m_converters[1]->dataConnected(); }, 5s));
    for (const auto& c : m_converters) EXPECT_EQ(c->bitRate(), k500k) << c->name();

    // The peer's frames reach both ports; what port 0 sends reaches the peer and port 1.
    for (const auto& f : kFrames) ASSERT_TRUE(m_peer->send(f));
    expectFrames(takeCanIn(0, kFrames.size()), kFrames, "bus to port 0");
    expectFrames(takeCanIn(1, kFrames.size()), kFrames, "bus to port 1");
    for (const auto& f : kFrames) sendToCanOut(0, f);
    expectFrames(takeFromBus(*m_peer, kFrames.size()), kFrames, "port 0 to the bus");
    expectFrames(takeCanIn(1, kFrames.size()), kFrames, "port 0 to port 1");
    std::int32_t status = -1;
    BOBN_ReadHWStatus(1, &status);
    EXPECT_EQ(status, kStatusWorking);
}

TEST_F(GannetSim, RefusedConfigurationReturnsToState10AndSucceedsOnceTheFaultEnds) {
    auto& converter = plug("g", "127.0.0.5");
    converter.faults().setRefuseConfig(true);
    auto& w = worker(0, "127.0.0.5");
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(stepTo(w, 20, 2));
        w.cycle();  // the configuration command, answered "ERR"
        EXPECT_EQ(w.state(), 10);
        EXPECT_EQ(converter.bitRate(), 0u);
    }
    converter.faults().setRefuseConfig(false);
    ASSERT_TRUE(stepTo(w, 40));
    EXPECT_EQ(converter.bitRate(), k500k);
    EXPECT_EQ(w.status(), kStatusWorking);
}

// The converter resets the worker's connections: the worker notices (a read error on the
// data connection, or a failed link check after a second of silence), configures again and
// reopens the data connection, and traffic resumes both ways.
TEST_F(GannetSim, DroppedConnectionsAreReopenedAndTrafficResumes) {
    struct Case { const char* name; sim::Connections which; };
    const Case cases[] = {{"data", sim::Connections::Data}, {"config", sim::Connections::Config},
                          {"all", sim::Connections::All}};
    auto& converter = plug("g", "127.0.0.5");
    auto& w = worker(0, "127.0.0.5");
    std::uint32_t id = 0x100;
    // A frame each way, the worker stepped on this thread.
    auto trafficBothWays = [&](const std::string& when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(stepTo(w, 40));
        // The converter takes the new data connection on its own thread; what the bus
        // carries before that has nowhere to go.
        ASSERT_TRUE(waitUntil([&] { return converter.dataConnected(); }, 5s));
        const CanFrame in = frame(++id, false, false, 1, {0x11});
        ASSERT_TRUE(m_peer->send(in));
        std::vector<CanFrame> got;
        for (int i = 0; i < 20 && got.empty(); ++i) {
            w.cycle();
            got = takeCanIn(0, 1, 0ms);
        }
        expectFrames(got, {in}, "bus to CAN In");
        const CanFrame out = frame(++id, true, false, 2, {0x22, 0x33});
        sendToCanOut(0, out);
        ASSERT_TRUE(stepTo(w, 100, 10));
        w.cycle();
        expectFrames(takeFromBus(*m_peer, 1), {out}, "CAN Out to the bus");
    };
    trafficBothWays("before the drops");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        converter.dropConnections(c.which);
        ASSERT_TRUE(stepTo(w, 10, 10));
        trafficBothWays("after the drop");
    }
}

TEST_F(GannetSim, ResetWrites99RAAndConfiguresAgain) {
    auto& converter = plug("g", "127.0.0.5");
    auto& w = worker(0, "127.0.0.5");
    w.start();
    ASSERT_TRUE(waitUntil([&] { return carrying(w) && converter.dataConnected(); }, 10s));
    ASSERT_TRUE(m_peer->send(frame(0x10, false, false, 0)));
    ASSERT_EQ(takeCanIn(0, 1).size(), 1u);
    ASSERT_TRUE(m_peer->send(frame(0x11, false, false, 0)));
    ASSERT_TRUE(waitUntil([] { std::uint16_t n = 0; LoomCAN_RxMsgCount(0, &n); return n == 1; }, 5s));

    ASSERT_EQ(LoomCAN_ResetCAN(0), BOBN_OK);
    ASSERT_TRUE(waitUntil([&] { return converter.resets() == 1; }, 5s));
    std::uint16_t waiting = 1;
    LoomCAN_RxMsgCount(0, &waiting);
    EXPECT_EQ(waiting, 0) << "the reset empties CAN In";
    ASSERT_TRUE(waitUntil([&] { return converter.bitRate() == k500k && carrying(w); }, 10s));
    const CanFrame out = frame(0x12, false, false, 1, {0x12});
    sendToCanOut(0, out);
    expectFrames(takeFromBus(*m_peer, 1), {out}, "CAN Out to the bus after the reset");
    EXPECT_EQ(converter.resets(), 1u);
}

}  // namespace
}  // namespace loomcan::engine
