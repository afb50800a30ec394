// Dunlin and Plover workers and the COM-port search against converters on pseudo-terminals.
#include "loomcan/engine/thread_serial_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/engine/thread_search_dunlin_plover.h"
#include "loomcan/loomcan_uart.h"
#include "serial_test_support.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

using serial_testing::PtyConverter;

// Drives Dunlin and Plover workers by hand: a test calls cycle() on its own thread, so the state,
// the status and the rings can be checked between two steps. A PtyConverter plays the device
// behind COM port kCom, while settings, records and status pass through the BOBN calls under
// kPort. Apart from the search, a test needs a worker, then a written setting, since state 10 does
// not go on without one, and then enough cycles to pass 10 (open) and 20 (bit rate) into the loop
// of 30, 35 and 40.
class SerialWorker : public ::testing::Test {
protected:
    // Runs before any worker or converter exists, so the COM directory in the environment is the
    // one the converters are created in.
    void SetUp() override {
        m_comDir = loomcan::testing::scratchDirectory();
        ::setenv("LOOMCAN_COM_DIR", m_comDir.c_str(), 1);
        ::setenv("LOOMCAN_DRIVER_DIR", (m_comDir + "/no-drivers").c_str(), 1);
    }
    template <typename Worker>
    std::unique_ptr<Worker> makeWorker() {
        auto w = std::make_unique<Worker>(m_context);
        // The null view gives the worker no port panel. start() is not called, so nothing moves
        // until the test calls cycle().
        w->BuildPortPanel(kPort, kCom, nullptr);
        return w;
    }
    // The state is checked before each cycle: a worker already in the wanted state gets no cycle
    // at all. The limit ends the loop when the state is never reached, and the result is then
    // false.
    bool stepTo(TWorkerBase& w, std::uint8_t state, int limit = 20) {
        for (int i = 0; i < limit && w.state() != state; ++i) w.cycle();
        return w.state() == state;
    }
    // Empties CAN In as it reads, so a second call returns only what arrived since. Bytes 9 and 10
    // hold the low 16 bits of the identifier, low byte first: 0x23 and 0x01 give 0x123.
    std::vector<std::uint32_t> received() {
        std::vector<std::uint32_t> ids;
        std::uint8_t record[32];
        while (BOBN_ReadCAN_In(kPort, 32, record) == BOBN_OK) ids.push_back(record[9] | (record[10] << 8));
        return ids;
    }
    // Record i has identifier i, length 1 and the data byte 0x5A. With the other bytes zero,
    // record 2 goes out as "t00215A": identifier 002, length 1, data 5A.
    static void fillCanOut(int n) {
        for (int i = 0; i < n; ++i) {
            std::uint8_t record[32] = {};
            record[9] = static_cast<std::uint8_t>(i);
            record[14] = 1;
            record[15] = 0x5A;
            BOBN_WriteCAN_Out(kPort, 32, record);
        }
    }
    static int32_t status() {
        int32_t s = 0;
        BOBN_ReadHWStatus(kPort, &s);
        return s;
    }

    static constexpr std::uint8_t kPort = 3;
    static constexpr std::uint32_t kCom = 7;
    std::string m_comDir;
    // Workers keep a reference to this context. They are locals of the test body, so they are gone
    // before the fixture and its context are destroyed.
    EngineContext m_context;
};

TEST_F(SerialWorker, OpensConfiguresAndReportsMissingSettings) {
    PtyConverter converter(m_comDir, kCom);
    auto worker = makeWorker<TThread_Plover>();
    EXPECT_EQ(TThread_Dunlin::pageCaption(TThread_Dunlin::kKind, 2, 5), "2.  Dunlin (COM_5 )");
    EXPECT_EQ(worker->caption(), "3.  Plover (COM : 7 )");
    // Without a setting stepOpen returns before Open_Com, so this cycle leaves the COM port
    // unopened.
    worker->cycle();
    EXPECT_EQ(status(), kStatusNoSetting);
    // The 6 is the bit rate code that stepConfigure puts behind "P1B".
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(*worker, 30));
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return converter.received() == "P1B6\r"; })) << converter.received();
    EXPECT_EQ(status(), kStatusWorking);
}

TEST_F(SerialWorker, SplitFramesWaitAndJoinedFramesTakeTwoCycles) {
    PtyConverter converter(m_comDir, kCom);
    // The counters are compared as a difference, so lines dropped earlier in the same process do
    // not matter.
    BOBN_PortCounters before{}, after{};
    ASSERT_EQ(BOBN_ReadPortCounters(kPort, &before), BOBN_OK);
    auto worker = makeWorker<TThread_Dunlin>();
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(*worker, 30));
    converter.send("t1232AB");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stepTo(*worker, 30, 5));  // read, no CR yet, send step
    EXPECT_TRUE(received().empty());
    // Completes "t1232AB" to "t1232AB01": identifier 123, length 2, data AB 01. The explicit size
    // keeps the zero byte, at which a plain C string would end.
    converter.send(std::string("01\r\0", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    worker->cycle();  // 30: read
    worker->cycle();  // 35: deliver
    std::uint8_t record[32];
    ASSERT_EQ(BOBN_ReadCAN_In(kPort, 32, record), BOBN_OK);
    EXPECT_EQ(record[9] | (record[10] << 8), 0x123);
    EXPECT_EQ(record[14], 2);
    EXPECT_EQ(record[15], 0xAB);
    EXPECT_EQ(record[16], 0x01);

    // Four lines reach the accumulator in one read. The size 30 also counts the literal's own
    // closing zero, which stepReceive drops like the others.
    converter.send(std::string("t4560\r\0t7891FF\r\0?\r~1232AB01\r\0", 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stepTo(*worker, 30, 5));
    worker->cycle();  // 30
    worker->cycle();  // 35: first
    EXPECT_EQ(received(), (std::vector<std::uint32_t>{0x456}));
    // stepDeliver takes one line per cycle and stays in state 35 after it, so no new read comes
    // between joined frames.
    worker->cycle();  // 35: second
    EXPECT_EQ(received(), (std::vector<std::uint32_t>{0x789}));
    worker->cycle();  // 35: the "?" answer is traced only
    worker->cycle();  // 35: so is a garbled text: no empty frame with identifier 0
    worker->cycle();
    EXPECT_TRUE(received().empty());
    // Both dropped lines are counted in the port's counters.
    ASSERT_EQ(BOBN_ReadPortCounters(kPort, &after), BOBN_OK);
    EXPECT_EQ(after.linesDropped - before.linesDropped, 2u);
}

// A converter that answered the search twice is mapped to two ports; the second worker finds
// the COM port open (25). Closing that second port leaves the converter and the first
// worker alone: no "RA" goes out, the port stays open, frames go on both ways.
TEST_F(SerialWorker, ClosingTheWorkerThatNeverGotThePortLeavesTheOtherAlone) {
    constexpr std::uint8_t kSecond = 4;
    PtyConverter converter(m_comDir, kCom);
    auto first = makeWorker<TThread_Plover>();
    TThread_Plover second(m_context);
    second.BuildPortPanel(kSecond, kCom, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kSecond, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(*first, 30));
    // Open_Com fails here, so the second worker's m_opened stays false, and hardwareClose returns
    // early because of it.
    second.cycle();
    int32_t secondStatus = 0;
    BOBN_ReadHWStatus(kSecond, &secondStatus);
    EXPECT_EQ(secondStatus, kStatusSerialBase + LOOMCAN_UART_ALREADY_OPEN);
    EXPECT_EQ(second.state(), 10);

    converter.clearReceived();
    // With its setting gone, the second worker stops at the setting check after the reset and does
    // not try the COM port again.
    BOBN_ClearLoomCANSetting(kSecond);
    ASSERT_EQ(BOBN_WriteFunction(kSecond, kFunctionReset, 0, nullptr), BOBN_OK);
    second.cycle();  // the reset
    second.cycle();
    // That something is not sent cannot be waited for, so a stray "RA" gets time to arrive before
    // the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(converter.received().find("RA"), std::string::npos) << converter.received();

    BOBN_ClearCAN_In(kPort);
    converter.send(std::string("t4560\r\0", 7));
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 50 && ids.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        first->cycle();
        ids = received();
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x456}));
    fillCanOut(1);
    // The delivery left the worker in state 35: the first cycle finds no more text and goes to 40,
    // the second sends the record.
    for (int i = 0; i < 6; ++i) first->cycle();
    EXPECT_TRUE(loomcan::testing::waitUntil([&] {
        return converter.received().find(std::string("t00015A\r\0", 9)) != std::string::npos;
    })) << converter.received();
    EXPECT_EQ(status(), kStatusWorking);
    BOBN_ClearCAN_Out(kPort);
}

TEST_F(SerialWorker, SendStepsTakeTheFamilyBatch) {
    struct Case { const char* name; bool dunlin; std::vector<int> left; };
    // Plover sends up to 10 records per send step, Dunlin 1. From 25 records that leaves 15, 5 and
    // 0, or 24, 23 and 22.
    const Case cases[] = {{"Plover", false, {15, 5, 0}}, {"Dunlin", true, {24, 23, 22}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyConverter converter(m_comDir, kCom);
        std::unique_ptr<TWorkerBase> worker;
        if (c.dunlin) worker = makeWorker<TThread_Dunlin>(); else worker = makeWorker<TThread_Plover>();
        ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
        // The ring is filled only once the worker stands in state 40, so the first counted cycle
        // is a send step with all 25 records waiting.
        ASSERT_TRUE(stepTo(*worker, 40));
        BOBN_ClearCAN_Out(kPort);
        fillCanOut(25);
        std::vector<int> left;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(stepTo(*worker, 40, 5));
            worker->cycle();
            std::uint16_t n = 0;
            BOBN_GetCAN_Out_TotalCount(kPort, &n);
            left.push_back(n);
        }
        EXPECT_EQ(left, c.left);
        // Each frame text goes out with its zero byte.
        EXPECT_TRUE(loomcan::testing::waitUntil([&] { return converter.received().find(std::string("t00015A\r\0", 9)) != std::string::npos; }));
        // Destroying the worker closes the COM port, which the next case opens again. The ring is
        // cleared after it because Dunlin leaves 22 records.
        worker.reset();
        BOBN_ClearCAN_Out(kPort);
    }
}

TEST_F(SerialWorker, ResetSendsRaReopensAndEmptiesTheRings) {
    PtyConverter converter(m_comDir, kCom);
    auto worker = makeWorker<TThread_Plover>();
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(*worker, 30));
    std::uint8_t record[32] = {};
    // Puts a record into CAN In, so that the count of 0 below shows the reset emptied it.
    BOBN_WriteCAN_In(kPort, 32, record);
    converter.clearReceived();
    ASSERT_EQ(BOBN_WriteFunction(kPort, kFunctionReset, 0, nullptr), BOBN_OK);
    worker->cycle();  // the reset, then state 10's step opens the port again
    // Starts at 1, so a count call that writes nothing cannot pass for an empty ring.
    std::uint16_t n = 1;
    BOBN_GetCAN_In_TotalCount(kPort, &n);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(stepTo(*worker, 30));
    // The exact text also proves the order: "RA" goes out before the port is closed, and the bit
    // rate is sent again after the reopening.
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return converter.received() == "RA\rP1B6\r"; })) << converter.received();
}

TEST_F(SerialWorker, UnpluggedConverterIsRetriedAndRecovers) {
    auto worker = makeWorker<TThread_Dunlin>();
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    worker->cycle();
    EXPECT_EQ(worker->state(), 10);
    EXPECT_EQ(status(), kStatusSerialBase + 26);  // no device: Open_Com's 26
    worker->cycle();
    EXPECT_EQ(status(), kStatusSerialBase + 26);
    fillCanOut(3);  // waits in CAN Out meanwhile
    PtyConverter converter(m_comDir, kCom);
    ASSERT_TRUE(stepTo(*worker, 30));
    // Dunlin sends one record per round of states 30, 35 and 40, so three records need nine
    // cycles; twelve leave some room.
    for (int i = 0; i < 12; ++i) worker->cycle();
    EXPECT_TRUE(loomcan::testing::waitUntil([&] {
        const auto r = converter.received();
        return r.find(std::string("t00015A\r\0", 9)) != std::string::npos && r.find(std::string("t00215A\r\0", 9)) != std::string::npos;
    })) << converter.received();
}

TEST_F(SerialWorker, SearchListsConvertersByTheSpeedsTheyAnswer) {
    // Builds a converter's answer to the search's "S": the reply comes only at the wanted speed,
    // or at any speed when wanted is 0.
    auto atSpeed = [](unsigned wanted, std::string reply) {
        return [wanted, reply](const std::string& line, unsigned baud) {
            return line == "S" && (wanted == 0 || baud == wanted) ? reply : std::string();
        };
    };
    PtyConverter both(m_comDir, 3, atSpeed(0, "!V1\r"));
    PtyConverter dunlin(m_comDir, 9, atSpeed(921600, "!D\r"));
    PtyConverter plover(m_comDir, 12, atSpeed(115200, "!P\r"));
    // Two answers to one query put the same COM port into the list twice.
    PtyConverter twice(m_comDir, 200, atSpeed(115200, "!A\r!B\r"));
    PtyConverter silent(m_comDir, 17);
    PtyConverter other(m_comDir, 18, atSpeed(0, "?\r"));
    Thread_Search_Dunlin_Plover search(m_context);
    search.start();
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return search.done(); }, std::chrono::seconds(30)));
    EXPECT_EQ(search.progress(), 100);
    // Only the first n entries of a port array are results, so the rest is left out of the
    // comparison.
    auto list = [](const auto& ports, std::uint8_t n) { return std::vector<int>(ports.begin(), ports.begin() + n); };
    EXPECT_EQ(list(search.dunlinPorts(), search.dunlinCount()), (std::vector<int>{3, 9}));
    EXPECT_EQ(list(search.ploverPorts(), search.ploverCount()), (std::vector<int>{3, 12, 200, 200}));
    EXPECT_EQ(search.tarrockCount(), 0);  // no driver library
    // Every port was closed again: a worker can open it.
    EXPECT_EQ(Open_Com(9, 921600, 8, 0, 0), 0);
    Close_Com(9);
}

// A converter that sends and never ends its line: the accumulator stays under one line
// limit plus one read, the over-long line is traced once like a garbled one, and the frame
// after its CR still arrives.
TEST_F(SerialWorker, EndlessLineStaysBounded) {
    PtyConverter converter(m_comDir, kCom);
    auto worker = makeWorker<TThread_Dunlin>();
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(*worker, 30));
    std::size_t most = 0;
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 200; ++i) {  // 200 000 bytes without CR
        converter.send(chunk);
        // While no line comes out, three cycles are one round of states 30, 35 and 40, with one
        // read in it.
        for (int c = 0; c < 3; ++c) {
            worker->cycle();
            most = std::max(most, worker->accumulated());
        }
    }
    // 1022 is the most stepReceive takes in one read, so the text can pass the line limit by that
    // much before stepDeliver sees it.
    EXPECT_LE(most, LineAccumulator::kLineLimit + 1022);
    // The leading CR ends the endless line. Without it "t1230" would be joined to the x bytes and
    // dropped with them.
    converter.send("\rt1230\r");
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 50 && ids.empty(); ++i) {
        worker->cycle();
        ids = received();
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0x123}));
}

}  // namespace
}  // namespace loomcan::engine
