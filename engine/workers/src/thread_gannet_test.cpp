// TThread_Gannet against a scripted converter on loopback, stepped on the test thread.
#include "loomcan/engine/thread_gannet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "gannet_test_support.h"
#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/platform/net.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

class GannetWorker : public ::testing::Test {
protected:
    void SetUp() override {
        m_address = gannet_testing::ownLoopbackAddress();
        m_converter = std::make_unique<gannet_testing::FakeGannet>(m_address);
        ASSERT_TRUE(m_converter->listening());
        m_context.tickMs = [this] { return m_now; };
        m_worker = std::make_unique<TThread_Gannet>(m_context);
        m_worker->BuildPortPanel(kPort, *platform::parseIpv4(m_address), nullptr);
    }
    // Steps until the worker reaches `state` (at most `limit` cycles).
    bool stepTo(std::uint8_t state, int limit = 20) {
        for (int i = 0; i < limit; ++i) {
            if (m_worker->state() == state) return true;
            m_worker->cycle();
        }
        return m_worker->state() == state;
    }
    void open() { ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 3, 0, 0xFFFFFFFF), BOBN_OK); }
    std::vector<std::uint32_t> receivedIds() {
        std::vector<std::uint32_t> ids;
        std::uint8_t record[32];
        while (BOBN_ReadCAN_In(kPort, 32, record) == BOBN_OK) ids.push_back(record[9] | (record[10] << 8));
        return ids;
    }

    static constexpr std::uint8_t kPort = 4;
    std::string m_address;
    std::uint32_t m_now = 1000;
    EngineContext m_context;
    std::unique_ptr<gannet_testing::FakeGannet> m_converter;
    std::unique_ptr<TThread_Gannet> m_worker;
};

TEST_F(GannetWorker, ConfiguresThenOpensTheDataConnection) {
    EXPECT_EQ(TThread_Gannet::configCommand(3, 0, 0xFFFFFFFF), "99$P1140300000000FFFFFFFF11");
    EXPECT_EQ(TThread_Gannet::pageCaption(4, 0xC0A8000A), "4.  Gannet (192.168.0.10)");
    m_worker->cycle();
    EXPECT_EQ(m_worker->state(), 10);
    int32_t status = 0;
    BOBN_ReadHWStatus(kPort, &status);
    EXPECT_EQ(status, kStatusNoSetting);
    open();
    ASSERT_TRUE(stepTo(40));
    EXPECT_EQ(m_converter->configReceived(), "99$P1140300000000FFFFFFFF11");
    EXPECT_EQ(m_worker->status(), kStatusWorking);
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataConnections() == 1; }));
}

TEST_F(GannetWorker, ConfigurationWithoutOkGoesBackToSettings) {
    m_converter->setConfigReply("ERR");
    open();
    m_worker->cycle();  // 10 -> 20
    m_worker->cycle();  // 20: no "OK"
    EXPECT_EQ(m_worker->state(), 10);
}

TEST_F(GannetWorker, UnreachableConverterWrites1997301) {
    m_converter.reset();  // nothing listens any more
    open();
    m_worker->cycle();
    m_worker->cycle();
    EXPECT_EQ(m_worker->state(), 20);
    int32_t status = 0;
    BOBN_ReadHWStatus(kPort, &status);
    EXPECT_EQ(status, kStatusTcpFailure);
}

TEST_F(GannetWorker, FramesAreCutAtCarriageReturnsOnePerCycle) {
    BOBN_PortCounters before{}, after{};
    ASSERT_EQ(BOBN_ReadPortCounters(kPort, &before), BOBN_OK);
    open();
    ASSERT_TRUE(stepTo(40));
    ASSERT_TRUE(m_converter->sendData("t1232AB01\rt4560\r"));  // two in one segment
    m_worker->cycle();  // 40: read
    EXPECT_EQ(m_worker->state(), 50);
    m_worker->cycle();
    EXPECT_EQ(receivedIds(), (std::vector<std::uint32_t>{0x123}));
    m_worker->cycle();
    EXPECT_EQ(receivedIds(), (std::vector<std::uint32_t>{0x456}));

    ASSERT_TRUE(stepTo(40));
    ASSERT_TRUE(m_converter->sendData("t7891"));  // split across two segments
    m_worker->cycle();
    m_worker->cycle();
    EXPECT_TRUE(receivedIds().empty());
    ASSERT_TRUE(stepTo(40));
    ASSERT_TRUE(m_converter->sendData("5A\r?\r~1232AB01\rz\r"));
    ASSERT_TRUE(stepTo(50, 5));
    m_worker->cycle();
    EXPECT_EQ(receivedIds(), (std::vector<std::uint32_t>{0x789}));
    // The "?" answer, a garbled text and a stray line are traced only: none of them
    // becomes an empty frame with identifier 0.
    for (int i = 0; i < 3; ++i) m_worker->cycle();
    EXPECT_TRUE(receivedIds().empty());
    // Each dropped line is counted in the port's counters.
    ASSERT_EQ(BOBN_ReadPortCounters(kPort, &after), BOBN_OK);
    EXPECT_EQ(after.linesDropped - before.linesDropped, 3u);
}

TEST_F(GannetWorker, SendsWaitingRecordsAsFrameTexts) {
    open();
    ASSERT_TRUE(stepTo(40));
    const uint8_t data[2] = {0xAB, 0x01};
    std::uint8_t record[32] = {};
    record[9] = 0x23;
    record[10] = 0x01;
    record[14] = 2;
    std::memcpy(record + 15, data, 2);
    for (int i = 0; i < 12; ++i) BOBN_WriteCAN_Out(kPort, 32, record);
    ASSERT_TRUE(stepTo(100, 5));
    m_worker->cycle();
    uint16_t left = 0;
    BOBN_GetCAN_Out_TotalCount(kPort, &left);
    EXPECT_EQ(left, 2);  // at most 10 per send step
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "t1232AB01\r";
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataReceived() == expected; })) << m_converter->dataReceived();
}

TEST_F(GannetWorker, KeepAliveAtMostEvery20Seconds) {
    open();
    ASSERT_TRUE(stepTo(40));
    m_converter->clearReceived();
    m_now += 19'999;
    ASSERT_TRUE(stepTo(200, 5));
    m_worker->cycle();
    EXPECT_EQ(m_converter->dataReceived(), "");
    m_now += 1;
    ASSERT_TRUE(stepTo(200, 5));
    m_worker->cycle();
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataReceived() == "ABCD"; }));
    ASSERT_TRUE(stepTo(200, 5));
    m_worker->cycle();  // not again at once
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_converter->dataReceived(), "ABCD");
}

TEST_F(GannetWorker, ResetWritesRaAndConfiguresAgain) {
    open();
    ASSERT_TRUE(stepTo(40));
    m_converter->clearReceived();
    ASSERT_EQ(BOBN_WriteFunction(kPort, kFunctionReset, 0, nullptr), BOBN_OK);
    m_worker->cycle();
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->configReceived().rfind("99RA", 0) == 0; }))
        << m_converter->configReceived();
    ASSERT_TRUE(stepTo(40));
    EXPECT_NE(m_converter->configReceived().find("99$P114"), std::string::npos);
}

TEST_F(GannetWorker, DroppedDataConnectionIsReopenedAndTrafficResumes) {
    open();
    ASSERT_TRUE(stepTo(40));
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataConnections() == 1; }));
    m_converter->dropData();
    ASSERT_TRUE(stepTo(10, 5));  // the read reports the close
    ASSERT_TRUE(stepTo(40));
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataConnections() == 2; }));
    ASSERT_TRUE(m_converter->sendData("t1110\r"));
    ASSERT_TRUE(stepTo(50, 5));
    m_worker->cycle();
    EXPECT_EQ(receivedIds(), (std::vector<std::uint32_t>{0x111}));
}

// A converter that accepts and never answers: the configuration read times out after the
// 500 ms pause and 1000 ms more, the connection is dropped and the next attempt starts clean;
// once configured, a link check that gets no answer sends the worker back to state 10.
TEST_F(GannetWorker, SilentConverterTimesOutTheConfigurationReadAndTheLinkCheck) {
    m_converter->setConfigReply("");
    open();
    m_worker->cycle();  // 10 -> 20
    const auto start = std::chrono::steady_clock::now();
    m_worker->cycle();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    EXPECT_EQ(m_worker->debugLine(), "(20)LoomCAN_4 : ConfigCAN Read Timeout");
    EXPECT_EQ(m_worker->status(), kStatusConfigReply);
    EXPECT_EQ(m_worker->state(), 20);
    int32_t status = 0;
    BOBN_ReadHWStatus(kPort, &status);
    EXPECT_EQ(status, kStatusConfigReply);

    m_converter->setConfigReply("OK");
    ASSERT_TRUE(stepTo(40, 5));
    EXPECT_EQ(m_converter->configConnections(), 2);  // a fresh connection after the time-out
    m_converter->setModelReply("");
    m_worker->cycle();  // a second of silence, then a link check that gets no answer
    EXPECT_EQ(m_worker->state(), 10);
    EXPECT_EQ(m_worker->debugLine(), "(20)LoomCAN_4 : ConfigCAN Read Timeout");
}

// Nothing listening refuses a connect at once; the worker still makes one attempt per
// 5000 ms time-out, and its stop is not held up by the wait.
TEST_F(GannetWorker, RefusedConnectAttemptsArePacedByTheConnectTimeout) {
    m_converter.reset();
    open();
    m_worker->cycle();  // 10 -> 20
    m_worker->cycle();  // refused
    EXPECT_NE(m_worker->debugLine().find("(20)LoomCAN_4 : 1.Exception Socket Error # 111"), std::string::npos)
        << m_worker->debugLine();
    EXPECT_EQ(m_worker->status(), kStatusTcpFailure);
    m_converter = std::make_unique<gannet_testing::FakeGannet>(m_address);
    ASSERT_TRUE(m_converter->listening());
    m_now += 4999;
    m_worker->cycle();  // the rest of the time-out: no attempt
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_converter->configConnections(), 0);
    EXPECT_EQ(m_worker->state(), 20);
    m_now += 1;
    m_worker->cycle();
    EXPECT_EQ(m_worker->state(), 30);
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->configConnections() == 1; }));

    // On its own thread, waiting out a refused attempt, the worker stops within a second.
    m_converter.reset();
    ASSERT_EQ(BOBN_WriteFunction(kPort, kFunctionReset, 0, nullptr), BOBN_OK);
    m_context.tickMs = steadyTickMs;
    m_worker->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(m_worker->state(), 20);
    const auto stop = std::chrono::steady_clock::now();
    m_worker->terminate();
    m_worker->waitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
}

// 0.0.0.0, the address of a converter whose IP key is missing, would reach this host: it
// is unreachable instead, like a refused connect.
TEST_F(GannetWorker, AddressZeroIsUnreachable) {
    TThread_Gannet worker(m_context);
    worker.BuildPortPanel(kPort, 0, nullptr);
    open();
    worker.cycle();
    worker.cycle();
    EXPECT_EQ(worker.state(), 20);
    EXPECT_EQ(worker.status(), kStatusTcpFailure);
    EXPECT_NE(worker.debugLine().find("1.Exception Socket Error # 99"), std::string::npos) << worker.debugLine();
}

// A converter whose data port streams without ever sending CR: what the worker holds stays
// under one line limit plus one read, the over-long line is traced like a garbled one, the
// frames after it arrive, and a running worker stops within a second mid-stream.
TEST_F(GannetWorker, EndlessLineStaysBoundedAndCloseIsPrompt) {
    open();
    ASSERT_TRUE(stepTo(40));
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataConnections() == 1; }));
    m_converter->startStreaming(std::string(4096, 'x'));
    constexpr std::size_t kBound = LineAccumulator::kLineLimit + platform::TcpClient::kBufferBytes;
    // The worker is stepped on a thread of its own, which also samples what it holds, so
    // that this thread can send while the worker reads.
    std::size_t most = 0;
    bool traced = false;
    std::atomic<bool> stepping{true};
    std::thread stepper([&] {
        while (stepping) {
            m_worker->cycle();
            most = std::max(most, m_worker->accumulated());
            traced = traced || m_worker->debugLine().rfind("(35) Error CAN Msg(xxxx", 0) == 0;
        }
    });
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->streamed() > 4'000'000; }, std::chrono::seconds(30)));
    m_converter->stopStreaming();
    EXPECT_TRUE(m_converter->sendData("\rt1230\r"));
    std::vector<std::uint32_t> ids;
    EXPECT_TRUE(loomcan::testing::waitUntil([&] {
        for (auto id : receivedIds()) ids.push_back(id);
        return !ids.empty();
    }));
    stepping = false;
    stepper.join();
    EXPECT_LE(most, kBound);
    EXPECT_TRUE(traced);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x123}));

    m_converter->startStreaming(std::string(4096, 'y'));
    m_worker->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stop = std::chrono::steady_clock::now();
    m_worker->terminate();
    m_worker->waitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(1));
    EXPECT_LE(m_worker->accumulated(), kBound);
}

// A converter that floods empty lines (bare CRs, or a frame and an empty line again and
// again): every empty line is a trip through the send step, so lines come in far faster
// than the worker takes them. The worker reads again only once the lines it holds were
// taken: what it holds stays under one read plus one line, frames among the flood arrive,
// and a frame after the flood arrives at once.
TEST_F(GannetWorker, EmptyLineFloodStaysBoundedAndFramesGoOn) {
    std::string pairs;
    while (pairs.size() < 4000) pairs += "t1230\r\r";
    struct Case {
        const char* name;
        std::string chunk;
        std::size_t bytes;  // streamed before the flood stops
        bool frames;
    };
    const Case cases[] = {{"bare CRs", std::string(4096, '\r'), 4'000'000, false},
                          {"a frame and an empty line", pairs, 1'000'000, true}};
    constexpr std::size_t kBound = LineAccumulator::kLineLimit + platform::TcpClient::kBufferBytes;
    open();
    ASSERT_TRUE(stepTo(40));
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->dataConnections() == 1; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receivedIds();
        const std::size_t streamedBefore = m_converter->streamed();
        m_converter->startStreaming(c.chunk);
        std::size_t most = 0, frames = 0;
        std::atomic<bool> stepping{true}, arrived{false};
        std::thread stepper([&] {
            while (stepping) {
                m_worker->cycle();
                most = std::max(most, m_worker->accumulated());
                for (auto id : receivedIds()) {
                    frames += id == 0x123 ? 1 : 0;
                    if (id == 0x456) arrived = true;
                }
            }
        });
        EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_converter->streamed() - streamedBefore > c.bytes; },
                                                std::chrono::seconds(60)));
        const std::size_t streamed = m_converter->stopStreaming() - streamedBefore;
        // What the connection still holds, then a frame (after a CR that ends a text the
        // stream may have cut).
        EXPECT_TRUE(m_converter->sendData("\rt4560\r"));
        EXPECT_TRUE(loomcan::testing::waitUntil([&] { return arrived.load(); }, std::chrono::seconds(60)));
        stepping = false;
        stepper.join();
        EXPECT_TRUE(arrived);
        EXPECT_LE(most, kBound);
        // Every frame of the flood arrived (the last one may have been cut).
        if (c.frames) {
            EXPECT_GE(frames + 1, streamed / 7);
        }
    }
}

}  // namespace
}  // namespace loomcan::engine
