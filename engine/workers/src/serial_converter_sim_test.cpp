// Plover and Dunlin workers and the COM-port search against the simulated converters: each
// converter on a pseudo-terminal behind its COM<n> link, its CAN port on a virtual bus, and
// a peer on that bus for the other side of the traffic. The workers run on their own
// threads as in the engine; every wait has a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/engine/thread_search_dunlin_plover.h"
#include "loomcan/engine/thread_serial_converter.h"
#include "loomcan/loomcan.h"
#include "loomcan/loomcan_uart.h"
#include "loomcan/sim/serial_converter.h"
#include "loomcan/sim/virtual_bus.h"
#include "sim_traffic_support.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::readFile;
using loomcan::testing::scratchDirectory;
using loomcan::testing::waitUntil;
using sim::CanFrame;
using testing::describe;
using testing::frame;
using testing::k500k;
using testing::kCode500k;
using testing::sendToCanOut;
using testing::takeCanIn;
using testing::takeFromBus;

constexpr std::uint8_t kPort = 5;
constexpr unsigned kCom = 7;

// Every frame format the converter frame text carries: both identifier widths, data and
// remote frames, lengths 0 to 8, and the identifiers' extremes.
const std::vector<CanFrame>& formatFrames() {
    static const std::vector<CanFrame> frames = {
        frame(0x123, false, false, 2, {0xAB, 0x01}),
        frame(0x000, false, false, 0),
        frame(0x7FF, false, false, 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}),
        frame(0x1ABCDEF0, true, false, 3, {0xFF, 0x00, 0x7E}),
        frame(0x00000001, true, false, 8, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87}),
        frame(0x321, false, true, 4),
        frame(0x1FFFFFFF, true, true, 0),
        frame(0x456, false, false, 1, {0x5A}),
        frame(0x555, false, false, 5, {0x50, 0x51, 0x52, 0x53, 0x54}),
        frame(0x0ABCDEF, true, false, 6, {0x60, 0x61, 0x62, 0x63, 0x64, 0x65}),
        frame(0x666, false, false, 7, {0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76}),
    };
    return frames;
}

std::int32_t hardwareStatus(std::uint8_t port) {
    std::int32_t status = 0;
    BOBN_ReadHWStatus(port, &status);
    return status;
}

std::uint16_t canOutWaiting(std::uint8_t port) {
    std::uint16_t n = 0;
    BOBN_GetCAN_Out_TotalCount(port, &n);
    return n;
}

struct Model {
    const char* name;
    sim::SerialModel model;
    std::function<std::unique_ptr<TThread_SerialConverter>(EngineContext&)> make;
    std::uint16_t messageTraceId;  // message and debug lines of port kPort
};

void PrintTo(const Model& model, std::ostream* os) { *os << model.name; }

const Model kPlover{"Plover", sim::SerialModel::Plover,
                    [](EngineContext& c) { return std::make_unique<TThread_Plover>(c); }, kPort + 800};
const Model kDunlin{"Dunlin", sim::SerialModel::Dunlin,
                    [](EngineContext& c) { return std::make_unique<TThread_Dunlin>(c); }, kPort + 600};

class SerialConverterSim : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        m_comDir = scratchDirectory() + "/com-sim";
        ::mkdir(m_comDir.c_str(), 0700);
        ::setenv("LOOMCAN_COM_DIR", m_comDir.c_str(), 1);
        m_bus = "serial-sim-" + std::to_string(::getpid());
        m_converter = std::make_unique<sim::SerialConverter>(
            sim::SerialOptions{"conv", GetParam().model, kCom, m_comDir, m_bus});
        auto plugged = m_converter->plugIn();
        ASSERT_TRUE(plugged) << plugged.error().text();
        auto peer = sim::joinBus(m_bus, "peer");
        ASSERT_TRUE(peer) << peer.error().text();
        m_peer = std::move(*peer);
        m_peer->setBitRate(k500k);
    }
    void TearDown() override {
        m_worker.reset();  // its thread ends (and closes the COM port) before the converter goes
        m_converter.reset();
    }

    // The worker on its own thread, its port opened at 500 kbit/s; returns once the
    // converter has been configured.
    void startWorker() {
        m_worker = GetParam().make(m_context);
        m_worker->BuildPortPanel(kPort, kCom, nullptr);
        m_worker->start();
        ASSERT_EQ(LoomCAN_OpenCAN(kPort, kCode500k), BOBN_OK);
        ASSERT_TRUE(waitUntil([&] { return m_converter->bitRate() == k500k; }, 5s)) << "status " << hardwareStatus(kPort);
    }

    // Tracing of this worker's message and debug lines into a file of the test's own.
    std::string traceToFile() {
        const std::string file = scratchDirectory() + "/trace.txt";
        ::setenv("LOOMCAN_TRACE_FILE", file.c_str(), 1);
        ::setenv("LOOMCAN_TRACE_IDS", std::to_string(GetParam().messageTraceId).c_str(), 1);
        m_context.trace.load(LOOMCAN_TEST_DRIVER_DIR);
        return file;
    }

    std::string m_comDir;
    std::string m_bus;
    EngineContext m_context;
    std::unique_ptr<sim::SerialConverter> m_converter;
    std::unique_ptr<sim::BusPort> m_peer;
    std::unique_ptr<TThread_SerialConverter> m_worker;
};

TEST_P(SerialConverterSim, FramesTravelBothWaysBetweenTheRingsAndTheBus) {
    startWorker();
    const auto& frames = formatFrames();
    for (const auto& f : frames) ASSERT_TRUE(m_peer->send(f)) << describe(f);
    const auto in = takeCanIn(kPort, frames.size());
    ASSERT_EQ(in.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("bus to CAN In: " + describe(frames[i]));
        EXPECT_TRUE(in[i] == frames[i]) << "got " << describe(in[i]);
        if (frames[i].remote) {
            EXPECT_EQ(in[i].data[0], 0) << "a remote frame carries no data";
        }
    }

    for (const auto& f : frames) sendToCanOut(kPort, f);
    const auto out = takeFromBus(*m_peer, frames.size());
    ASSERT_EQ(out.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("CAN Out to bus: " + describe(frames[i]));
        EXPECT_TRUE(out[i] == frames[i]) << "got " << describe(out[i]);
    }
    EXPECT_EQ(hardwareStatus(kPort), kStatusWorking);
}

// Lines that are no frames: the converter's "?" answer to a frame it cannot put on the
// bus and a garbled frame text are traced and never reach CAN In, and the frame after the
// garbled one arrives intact.
TEST_P(SerialConverterSim, ConverterAnswersAreTracedAndNeverDelivered) {
    const std::string trace = traceToFile();
    startWorker();
    m_converter->setBusOff(true);
    sendToCanOut(kPort, frame(0x111, false, false, 1, {0x11}));
    ASSERT_TRUE(waitUntil([&] { return readFile(trace).find("(35) Error CAN Msg(?\r)") != std::string::npos; }, 5s))
        << readFile(trace);
    m_converter->setBusOff(false);

    const CanFrame garbled = frame(0x222, false, false, 2, {0x22, 0x22});
    const CanFrame intact = frame(0x333, false, false, 1, {0x33});
    m_converter->faults().setGarble(1);
    ASSERT_TRUE(m_peer->send(garbled));
    ASSERT_TRUE(m_peer->send(intact));
    std::vector<CanFrame> in;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto& f : takeCanIn(kPort, 10, 0ms)) in.push_back(f);
            return !in.empty() && in.back() == intact;
        },
        5s));
    // Neither the "?" answer nor the garbled text became a frame: only the intact one came.
    EXPECT_EQ(in, std::vector<CanFrame>{intact});
    EXPECT_NE(readFile(trace).find("(35) Error CAN Msg(~"), std::string::npos);
}

// The converter is pulled out while the worker has its COM port open, and comes back on
// a new pty behind the same link: the worker notices, retries the port every cycle (what
// waits in CAN Out stays there meanwhile) and carries traffic again once it is back.
TEST_P(SerialConverterSim, UnpluggedConverterIsRetriedAndRecoversWhenReplugged) {
    startWorker();
    sendToCanOut(kPort, frame(0x100, false, false, 1, {0x01}));
    ASSERT_EQ(takeFromBus(*m_peer, 1).size(), 1u);

    m_converter->unplug();
    constexpr std::int32_t kNoDevice = kStatusSerialBase + LOOMCAN_UART_OPEN_FAILED;
    ASSERT_TRUE(waitUntil([&] { return hardwareStatus(kPort) == kNoDevice; }, 5s)) << hardwareStatus(kPort);
    const std::vector<CanFrame> waiting = {frame(0x201, false, false, 1, {0x21}), frame(0x202, false, false, 0),
                                           frame(0x203, true, false, 1, {0x23})};
    for (const auto& f : waiting) sendToCanOut(kPort, f);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hardwareStatus(kPort), kNoDevice);
    EXPECT_EQ(canOutWaiting(kPort), waiting.size()) << "CAN Out is kept while the converter is away";

    ASSERT_TRUE(m_converter->plugIn());
    const auto out = takeFromBus(*m_peer, waiting.size());
    ASSERT_EQ(out.size(), waiting.size()) << "status " << hardwareStatus(kPort);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(out[i] == waiting[i]) << describe(out[i]);
    ASSERT_TRUE(m_peer->send(frame(0x301, false, false, 0)));
    EXPECT_EQ(takeCanIn(kPort, 1).size(), 1u);
    EXPECT_EQ(hardwareStatus(kPort), kStatusWorking);
}

TEST_P(SerialConverterSim, ResetThroughTheHubReachesTheConverterAsRa) {
    startWorker();
    ASSERT_TRUE(m_peer->send(frame(0x10, false, false, 0)));
    ASSERT_TRUE(waitUntil([] { std::uint16_t n = 0; LoomCAN_RxMsgCount(kPort, &n); return n == 1; }, 5s));
    ASSERT_EQ(m_converter->resets(), 0u);
    ASSERT_EQ(LoomCAN_ResetCAN(kPort), BOBN_OK);
    ASSERT_TRUE(waitUntil([&] { return m_converter->resets() == 1; }, 5s));
    std::uint16_t n = 1;
    LoomCAN_RxMsgCount(kPort, &n);
    EXPECT_EQ(n, 0) << "the reset empties CAN In";
    // The converter forgot its bit rate; the worker opens and configures it again.
    EXPECT_TRUE(waitUntil([&] { return m_converter->bitRate() == k500k; }, 5s));
    sendToCanOut(kPort, frame(0x20, false, false, 0));
    EXPECT_EQ(takeFromBus(*m_peer, 1).size(), 1u);
    EXPECT_EQ(m_converter->resets(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, SerialConverterSim, ::testing::Values(kPlover, kDunlin),
                         [](const ::testing::TestParamInfo<Model>& model) { return std::string(model.param.name); });

// The search sends "S" at 921600 baud (Dunlin) and then at 115200 baud (Plover) to every
// COM port; a converter hears only its own line speed unless it understands any.
TEST(SerialConverterSearch, ListsConvertersByTheSpeedsTheyAnswer) {
    const std::string comDir = scratchDirectory() + "/com-search";
    ::mkdir(comDir.c_str(), 0700);
    ::setenv("LOOMCAN_COM_DIR", comDir.c_str(), 1);
    ::setenv("LOOMCAN_DRIVER_DIR", (comDir + "/no-drivers").c_str(), 1);
    const std::string bus = "serial-search-" + std::to_string(::getpid());
    struct Device { const char* name; sim::SerialModel model; unsigned com; bool anySpeed, answerTwice; };
    const Device devices[] = {
        {"plover", sim::SerialModel::Plover, 3, false, false},
        {"dunlin", sim::SerialModel::Dunlin, 9, false, false},
        {"both", sim::SerialModel::Plover, 5, true, false},
        {"twice", sim::SerialModel::Dunlin, 12, false, true},
    };
    std::vector<std::unique_ptr<sim::SerialConverter>> converters;
    for (const auto& d : devices) {
        auto c = std::make_unique<sim::SerialConverter>(sim::SerialOptions{d.name, d.model, d.com, comDir, bus});
        c->faults().setAnySpeed(d.anySpeed);
        c->faults().setAnswerTwice(d.answerTwice);
        ASSERT_TRUE(c->plugIn()) << d.name;
        converters.push_back(std::move(c));
    }
    EngineContext context;
    Thread_Search_Dunlin_Plover search(context);
    search.start();
    ASSERT_TRUE(waitUntil([&] { return search.done(); }, 30s));
    search.waitFor();
    auto list = [](const auto& ports, std::uint8_t n) { return std::vector<int>(ports.begin(), ports.begin() + n); };
    EXPECT_EQ(list(search.dunlinPorts(), search.dunlinCount()), (std::vector<int>{5, 9, 12, 12}));
    EXPECT_EQ(list(search.ploverPorts(), search.ploverCount()), (std::vector<int>{3, 5}));
}

}  // namespace
}  // namespace loomcan::engine
