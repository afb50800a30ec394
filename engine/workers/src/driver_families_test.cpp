// PCI boards and high-speed USB modules through the stand-in driver libraries, which drive
// the simulated devices of a plant file; a test port on the same virtual bus plays the
// rest of the CAN network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/thread_corvina.h"
#include "loomcan/engine/thread_tarrock.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

class DriverFamilies : public ::testing::Test {
protected:
    void SetUp() override {
        m_plant = loomcan::testing::scratchDirectory() + "/plant.txt";
        ::setenv("LOOMCAN_SIM_PLANT", m_plant.c_str(), 1);
        ::setenv("LOOMCAN_DRIVER_DIR", LOOMCAN_TEST_DRIVER_DIR, 1);
        writePlant("");
    }
    void writePlant(const std::string& faults) {
        const std::string temporary = m_plant + ".tmp";
        std::ofstream(temporary)
            << "bus testbus\n"
               "board b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=testbus\n"
               "board other vendor=0x1234 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=testbus\n"
               "board odd vendor=0x10B5 device=0x9999 subvendor=0x4F52 subsystem=0x0001 ports=4 bus=testbus\n"
               "tarrock tk7 com=7 ports=2 bus=testbus\n"
            << faults;
        std::rename(temporary.c_str(), m_plant.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(60));  // the libraries re-read it every 20 ms
    }
    std::unique_ptr<sim::BusPort> peer() {
        auto port = sim::BusPort::join("testbus");
        EXPECT_TRUE(port.ok());
        (*port)->setBitRate(500000);
        return std::move(*port);
    }
    // A record with identifier `id` put into the port's CAN Out goes out at the worker's
    // next send step, and `bus` hears it.
    static void expectSentOnBus(TWorkerBase& worker, std::uint8_t port, std::uint8_t id, sim::BusPort& bus) {
        std::uint8_t out[32] = {};
        out[9] = id;
        BOBN_WriteCAN_Out(port, 32, out);
        ASSERT_TRUE(stepTo(worker, 40, 5));
        worker.cycle();
        auto heard = bus.receive(std::chrono::milliseconds(500));
        ASSERT_TRUE(heard.has_value());
        EXPECT_EQ(heard->frame.id, id);
    }
    static bool stepTo(TWorkerBase& w, std::uint8_t state, int limit = 30) {
        for (int i = 0; i < limit && w.state() != state; ++i) w.cycle();
        return w.state() == state;
    }
    static std::int32_t status(std::uint8_t port) {
        std::int32_t s = 0;
        BOBN_ReadHWStatus(port, &s);
        return s;
    }
    // Cycles the worker until it has been through state 10 or 20 (configured again; one
    // cycle may pass from 10 to 20) and is back in `state`; false when that did not happen
    // within `limit`.
    static bool configuredAgain(TWorkerBase& w, std::uint8_t state,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool sawRestart = false;
        while (std::chrono::steady_clock::now() < deadline) {
            w.cycle();
            sawRestart |= w.state() == 10 || w.state() == 20;
            if (sawRestart && w.state() == state) return true;
        }
        return false;
    }
    // A driver directory whose board or Tarrock library does not load: none at all, a file
    // that is no library, or the other family's library under the name.
    struct BrokenDriverDir {
        const char* name;
        const char* content;  // "" none; "text" garbage; else the library file copied in
        int loadResult;
    };
    std::string makeDriverDir(const BrokenDriverDir& dir, const std::string& fileName) {
        const std::string path = loomcan::testing::scratchDirectory() + "/drivers-" + dir.name;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        const std::string content = dir.content;
        if (content == "text")
            std::ofstream(path + "/" + fileName) << "not a library\n";
        else if (!content.empty())
            std::filesystem::copy_file(std::string(LOOMCAN_TEST_DRIVER_DIR) + "/" + content, path + "/" + fileName);
        return path;
    }
    static void cycleFor(TWorkerBase& w, std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) w.cycle();
    }
    std::vector<std::uint32_t> receivedIds(std::uint8_t port) {
        std::vector<std::uint32_t> ids;
        std::uint8_t record[32] = {};
        while (BOBN_ReadCAN_In(port, 32, record) == BOBN_OK) {
            std::uint32_t id = 0;
            std::memcpy(&id, record + 9, 4);  // little-endian, as the host
            ids.push_back(id);
        }
        return ids;
    }
    std::string m_plant;
    EngineContext m_context;
};

TEST_F(DriverFamilies, BoardSearchListsOnlyTheMakersBoards) {
    Thread_Search_CORVINA search(m_context);
    search.start();
    search.waitFor();
    ASSERT_TRUE(search.done());
    ASSERT_EQ(search.count(), 2);
    EXPECT_EQ(search.boards()[0].name, "Corvina-B2");
    EXPECT_EQ(search.boards()[0].boardNumber, 0);
    EXPECT_EQ(search.boards()[0].ports, 2);
    EXPECT_EQ(search.boards()[1].name, "");  // the maker's, but not in the table
    EXPECT_EQ(search.boards()[1].boardNumber, 2);
    EXPECT_EQ(search.progress(), 100);
}

TEST_F(DriverFamilies, BoardSearchWithoutTheLibraryEndsEmpty) {
    ::setenv("LOOMCAN_DRIVER_DIR", (loomcan::testing::scratchDirectory() + "/none").c_str(), 1);
    Thread_Search_CORVINA search(m_context);
    search.start();
    search.waitFor();
    EXPECT_TRUE(search.done());
    EXPECT_EQ(search.count(), 0);
}

TEST(CorvinaTables, NamesAndConfigurationRecords) {
    EXPECT_EQ(corvinaBoardName(0x9050, 0xC480), "Nuvik-4");
    EXPECT_EQ(corvinaBoardName(0x9030, 0xC250), "Skelda-2");
    EXPECT_EQ(corvinaBoardName(0x9030, 0xC999), "");
    const CorvinaConfigRecord r3 = corvinaConfigRecord(3, 0x44332211, 0x000007FF);
    EXPECT_EQ(r3.bitRateIndex, 0);
    EXPECT_EQ(r3.timing0, 0x04);
    EXPECT_EQ(r3.timing1, 0x1C);
    EXPECT_EQ(r3.acceptanceCode[0], 0x11);
    EXPECT_EQ(r3.acceptanceMask[1], 0x07);
    EXPECT_EQ(corvinaConfigRecord(6, 0, 0).bitRateIndex, 6);
    EXPECT_EQ(corvinaConfigRecord(9, 0, 0).bitRateIndex, 8);
    EXPECT_EQ(tarrockBitRate(8), 1000000u);
    EXPECT_EQ(tarrockBitRate(0), 10000u);
    EXPECT_EQ(tarrockBitRate(200), 1000000u);
}

TEST_F(DriverFamilies, TwoPortBoardWorkersUsePortsOneAndTwo) {
    ASSERT_EQ(TLoadCorvinaAPI::instance().load(), 0);
    TThread_CORVINA first(m_context), second(m_context);
    first.BuildPortPanel(2, "Corvina-B2", 0, 2, 0, nullptr);
    second.BuildPortPanel(3, "Corvina-B2", 0, 2, 1, nullptr);
    EXPECT_EQ(second.caption(), "3. Corvina-B2(LocalPort_1 )");
    ASSERT_EQ(BOBN_WriteLoomCANSetting(2, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(3, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(first, 30));
    ASSERT_TRUE(stepTo(second, 30));
    EXPECT_EQ(status(2), kStatusWorking);

    auto bus = peer();
    sim::CanFrame frame;
    frame.id = 0x321;
    frame.length = 2;
    frame.data[0] = 0xAB;
    ASSERT_TRUE(bus->send(frame));
    for (int i = 0; i < 6; ++i) {
        first.cycle();
        second.cycle();
    }
    for (std::uint8_t port : {2, 3}) {
        std::uint8_t record[32] = {};
        ASSERT_EQ(BOBN_ReadCAN_In(port, 32, record), BOBN_OK) << int(port);
        EXPECT_EQ(record[9] | (record[10] << 8), 0x321);
        std::uint64_t ts = 0;
        std::memcpy(&ts, record, 8);
        EXPECT_NE(ts, 0u);  // the board's own timestamp
    }
    // Sent through local port 1 (library port 2): the other port and the peer hear it.
    expectSentOnBus(second, 3, 0x55, *bus);
}

// An engine started from the searched-device file runs no search, so nothing but the
// worker itself loads the board library.
TEST_F(DriverFamilies, BoardWorkerWithoutASearchLoadsTheLibrary) {
    ASSERT_FALSE(TLoadCorvinaAPI::instance().loaded());
    TThread_CORVINA worker(m_context);
    worker.BuildPortPanel(1, "Corvina-B2", 0, 2, 0, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(1, 8, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(worker, 30));
    EXPECT_EQ(status(1), kStatusWorking);

    auto bus = peer();
    bus->setBitRate(1000000);
    expectSentOnBus(worker, 1, 0x66, *bus);
}

// Every board port used to read "0 working" when the library did not load: the worker
// writes 1997500 + the load result, and takes the library once it can be loaded.
TEST_F(DriverFamilies, BoardWorkerWhoseLibraryDoesNotLoadReportsTheLoadResult) {
    const BrokenDriverDir dirs[] = {
        {"absent", "", -100},
        {"garbage", "text", -100},
        {"other", "libTvora_CAN.so", -1},  // CAN_TotalBoard, the first operation, is missing
    };
    TThread_CORVINA worker(m_context);
    worker.BuildPortPanel(1, "Corvina-B2", 0, 2, 0, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(1, 6, 0, 0xFFFFFFFF), BOBN_OK);
    for (const auto& dir : dirs) {
        SCOPED_TRACE(dir.name);
        ::setenv("LOOMCAN_DRIVER_DIR", makeDriverDir(dir, "libCORVINA.so").c_str(), 1);
        worker.cycle();
        EXPECT_EQ(worker.state(), 10);
        EXPECT_EQ(status(1), kStatusBoardBase + dir.loadResult);
        EXPECT_FALSE(TLoadCorvinaAPI::instance().loaded());
    }
    ::setenv("LOOMCAN_DRIVER_DIR", LOOMCAN_TEST_DRIVER_DIR, 1);
    ASSERT_TRUE(stepTo(worker, 30, 10));
    EXPECT_EQ(status(1), kStatusWorking);
}

TEST_F(DriverFamilies, TarrockWorkerWhoseLibraryDoesNotLoadReportsTheLoadResult) {
    const BrokenDriverDir dirs[] = {
        {"garbage", "text", -100},
        {"other", "libCORVINA.so", -1},  // Tvora_OpenCAN_NoStruct, the first operation, is missing
    };
    ASSERT_EQ(BOBN_WriteLoomCANSetting(6, 6, 0, 0xFFFFFFFF), BOBN_OK);
    for (const auto& dir : dirs) {
        SCOPED_TRACE(dir.name);
        ::setenv("LOOMCAN_DRIVER_DIR", makeDriverDir(dir, "libTvora_CAN.so").c_str(), 1);
        TThread_Tarrock worker(m_context);
        worker.BuildPortPanel(6, "Tarrock-1", 9, 1, 0, nullptr);
        EXPECT_EQ(worker.loadResult(), dir.loadResult);
        worker.cycle();
        EXPECT_EQ(worker.state(), 10);
        EXPECT_EQ(status(6), kStatusUsbBase + dir.loadResult);
    }
}

// Re-opening an open board port with another bit rate or acceptance filter configures the
// board's controller again; the same setting leaves it running.
TEST_F(DriverFamilies, ReopenedBoardPortIsConfiguredAgain) {
    ASSERT_EQ(TLoadCorvinaAPI::instance().load(), 0);
    TThread_CORVINA worker(m_context);
    worker.BuildPortPanel(1, "Corvina-B2", 0, 2, 0, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(1, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(worker, 30));
    auto bus = peer();
    expectSentOnBus(worker, 1, 0x11, *bus);

    // 1000 kbit/s, and only the 11-bit identifier 0x321 (byte 0 = identifier bits 10-3,
    // compared; bits 2-0 and RTR in byte 1, compared too; the data bytes don't care).
    const std::uint32_t code = (0x321 >> 3) | ((0x321 & 7u) << 13);
    const std::uint32_t mask = 0xFFFF0000u | 0x0F00u;
    ASSERT_EQ(BOBN_WriteLoomCANSetting(1, 8, code, mask), BOBN_OK);
    ASSERT_TRUE(configuredAgain(worker, 30));
    EXPECT_EQ(status(1), kStatusWorking);
    bus->setBitRate(1000000);
    expectSentOnBus(worker, 1, 0x22, *bus);
    receivedIds(1);
    for (std::uint32_t id : {0x123u, 0x321u}) {
        sim::CanFrame frame;
        frame.id = id;
        frame.length = 1;
        ASSERT_TRUE(bus->send(frame));
    }
    cycleFor(worker, std::chrono::milliseconds(100));
    EXPECT_EQ(receivedIds(1), std::vector<std::uint32_t>{0x321});

    ASSERT_EQ(BOBN_WriteLoomCANSetting(1, 8, code, mask), BOBN_OK);  // the same again
    EXPECT_FALSE(configuredAgain(worker, 30, std::chrono::milliseconds(300)));
}

// A Tarrock port has no acceptance filter: only a new bit rate opens it again.
TEST_F(DriverFamilies, ReopenedTarrockPortIsOpenedAgainForANewBitRateOnly) {
    TThread_Tarrock worker(m_context);
    worker.BuildPortPanel(5, "Tarrock-2", 7, 2, 0, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(5, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(worker, 30));
    auto bus = peer();
    expectSentOnBus(worker, 5, 0x31, *bus);

    ASSERT_EQ(BOBN_WriteLoomCANSetting(5, 6, 0x123, 0x7FF), BOBN_OK);
    EXPECT_FALSE(configuredAgain(worker, 30, std::chrono::milliseconds(300)));
    ASSERT_EQ(BOBN_WriteLoomCANSetting(5, 8, 0x123, 0x7FF), BOBN_OK);
    ASSERT_TRUE(configuredAgain(worker, 30));
    EXPECT_EQ(status(5), kStatusWorking);
    bus->setBitRate(1000000);
    expectSentOnBus(worker, 5, 0x32, *bus);
}

TEST_F(DriverFamilies, BoardTroubleSendsTheWorkerBackAndItRecovers) {
    ASSERT_EQ(TLoadCorvinaAPI::instance().load(), 0);
    TThread_CORVINA worker(m_context);
    worker.BuildPortPanel(0, "Corvina-B2", 0, 2, 0, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(0, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(worker, 30));
    writePlant("fault b2 bus-off port=1\n");
    bool sawRestart = false;
    for (int i = 0; i < 10 && !sawRestart; ++i) {
        const auto start = std::chrono::steady_clock::now();
        worker.cycle();
        sawRestart = worker.state() == 10 || worker.state() == 20;
        // The port is quiet, but trouble is no reason to sleep: it starts again at once.
        if (sawRestart) {
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      std::chrono::microseconds(TWorkerBase::kQuietWaitUs) / 2);
        }
    }
    EXPECT_TRUE(sawRestart);
    writePlant("");
    EXPECT_TRUE(stepTo(worker, 30, 40));
}

// A full receive buffer loses frames, not the port: the loss is counted once, the flag is
// cleared and the port stays on the bus (set up again, it would hear nothing for a while).
TEST_F(DriverFamilies, BoardOverrunIsCountedAndThePortStaysOnTheBus) {
    ASSERT_EQ(TLoadCorvinaAPI::instance().load(), 0);
    TThread_CORVINA worker(m_context);
    worker.BuildPortPanel(0, "Corvina-B2", 0, 2, 0, nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(0, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(stepTo(worker, 30));
    auto bus = peer();
    BOBN_PortCounters before{}, after{};
    ASSERT_EQ(BOBN_ReadPortCounters(0, &before), BOBN_OK);
    sim::CanFrame frame;
    frame.id = 0x100;
    frame.length = 1;
    sim::setBusPacing("testbus", false);
    for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(bus->send(frame));
    sim::setBusPacing("testbus", true);
    bool sawRestart = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        worker.cycle();
        sawRestart |= worker.state() == 10 || worker.state() == 20;
        if (BOBN_ReadPortCounters(0, &after) == BOBN_OK && after.hardwareLost > before.hardwareLost) break;
    }
    EXPECT_GT(after.hardwareLost, before.hardwareLost);
    EXPECT_FALSE(sawRestart);
    cycleFor(worker, std::chrono::milliseconds(50));
    receivedIds(0);
    frame.id = 0x7AB;
    ASSERT_TRUE(bus->send(frame));
    cycleFor(worker, std::chrono::milliseconds(100));
    EXPECT_EQ(receivedIds(0), std::vector<std::uint32_t>{0x7AB});
    EXPECT_FALSE(sawRestart |= worker.state() == 10 || worker.state() == 20);
    EXPECT_EQ(status(0), kStatusWorking);
}

TEST_F(DriverFamilies, TarrockTwoPortModuleOpensItsLocalPort) {
    TThread_Tarrock worker(m_context);
    worker.BuildPortPanel(5, "Tarrock-2", 7, 2, 1, nullptr);
    EXPECT_EQ(worker.loadResult(), 0);
    EXPECT_EQ(worker.caption(), "5. Tarrock-2(COM_7 LocalPort_1 )");
    const std::string copy = worker.loader().copyPath();
    EXPECT_EQ(copy.substr(copy.size() - 18), "libTvora_CAN_07.so");
    worker.cycle();
    EXPECT_EQ(status(5), 0);  // no setting: waits without writing a status
    ASSERT_EQ(BOBN_WriteLoomCANSetting(5, 8, 0, 0xFFFFFFFF), BOBN_OK);  // 1000000 bit/s
    ASSERT_TRUE(stepTo(worker, 30));
    EXPECT_EQ(status(5), kStatusWorking);

    auto bus = peer();
    bus->setBitRate(1000000);
    expectSentOnBus(worker, 5, 0x77, *bus);

    // A send that the module refuses writes 1997400 + its result.
    writePlant("fault tk7 bus-off port=2\n");
    std::uint8_t out[32] = {};
    out[9] = 0x77;
    BOBN_WriteCAN_Out(5, 32, out);
    ASSERT_TRUE(stepTo(worker, 40, 5));
    worker.cycle();
    EXPECT_GT(status(5), kStatusUsbBase);
    EXPECT_LT(status(5), kStatusUsbBase + 100);
}

// The two workers of a two-port module, running: whatever one port's application does to
// its port (a reset, a close and open, an open at another bit rate), the other port goes on
// sending and receiving at once; and when the module is closed under both (as a lost
// module would be), both open their ports again by themselves.
TEST_F(DriverFamilies, TarrockPortSurvivesWhatItsSiblingPortDoes) {
    writePlant("bus ta\nbus tb\ntarrock tk9 com=9 ports=2 bus=ta,tb\n");
    constexpr std::uint8_t kA = 12, kB = 13;
    TThread_Tarrock a(m_context), b(m_context);
    a.BuildPortPanel(kA, "Tarrock-2", 9, 2, 0, nullptr);
    b.BuildPortPanel(kB, "Tarrock-2", 9, 2, 1, nullptr);
    ASSERT_EQ(a.loadResult(), 0);
    ASSERT_EQ(b.loadResult(), 0);
    auto join = [](const char* bus, std::uint32_t rate) {
        auto port = sim::BusPort::join(bus);
        EXPECT_TRUE(port.ok());
        (*port)->setBitRate(rate);
        return std::move(*port);
    };
    auto busA = join("ta", 500000), busB = join("tb", 500000);
    // Both directions work within `limit`: a record in CAN Out is heard on the bus and a frame
    // from the bus arrives in CAN In (each tried again while the port is being configured).
    auto works = [&](std::uint8_t port, sim::BusPort& bus, std::uint32_t id, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool sent = false, received = false;
        while (!(sent && received) && std::chrono::steady_clock::now() < deadline) {
            if (!sent) {
                std::uint8_t out[32] = {};
                std::memcpy(out + 9, &id, 4);
                BOBN_WriteCAN_Out(port, 32, out);
                while (auto heard = bus.receive(std::chrono::milliseconds(200)))
                    sent = sent || heard->frame.id == id;
            }
            if (!received) {
                sim::CanFrame frame;
                frame.id = id + 1;
                bus.send(frame);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                for (std::uint32_t got : receivedIds(port)) received = received || got == id + 1;
            }
        }
        return sent && received;
    };
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kA, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kB, 6, 0, 0xFFFFFFFF), BOBN_OK);
    a.start();
    b.start();
    ASSERT_TRUE(works(kA, *busA, 0x10, std::chrono::seconds(10)));
    ASSERT_TRUE(works(kB, *busB, 0x20, std::chrono::seconds(10)));

    struct Case {
        const char* name;
        std::function<void()> act;
        std::uint32_t rateA;  // port A's bit rate afterwards
    };
    const Case cases[] = {
        {"reset", [] { BOBN_WriteFunction(kA, kFunctionReset, 0, nullptr); }, 500000},
        {"close and open",
         [] {
             BOBN_ClearLoomCANSetting(kA);
             BOBN_WriteFunction(kA, kFunctionReset, 0, nullptr);
             std::this_thread::sleep_for(std::chrono::milliseconds(700));
             BOBN_WriteLoomCANSetting(kA, 6, 0, 0xFFFFFFFF);
         },
         500000},
        {"open at another bit rate", [] { BOBN_WriteLoomCANSetting(kA, 8, 0, 0xFFFFFFFF); }, 1000000},
        {"module closed under both", [&] { b.loader().closeCan()(9); }, 1000000},
    };
    std::uint32_t id = 0x100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        busA->setBitRate(c.rateA);
        // A is back once it was configured again (a reset pauses half a second) ...
        EXPECT_TRUE(works(kA, *busA, id += 0x10, std::chrono::seconds(10)));
        // ... and B never stopped, or opened its port again by itself.
        EXPECT_TRUE(works(kB, *busB, id += 0x10, std::chrono::seconds(5)));
        EXPECT_EQ(status(kB), kStatusWorking);
    }
    a.terminate();
    b.terminate();
    a.waitFor();
    b.waitFor();
}

// Quiet board and Tarrock ports in a running engine: their workers sleep while the
// engine's hardware watcher looks at the hardware, and a frame from the bus reaches every
// port long before a worker's own safety-net wake-up. Closing the engine ends the watcher.
TEST_F(DriverFamilies, QuietPortsAreWatchedUntilTheEngineCloses) {
    HardwareList hardware;
    hardware.boards.push_back({"Corvina-B2", 0, 2});
    hardware.tarrock.push_back({"Tarrock-2", 7, 2});
    EngineCore core;
    core.applyMapping(hardware);
    std::vector<std::uint8_t> ports;
    for (auto* table : {&core.corvinaWorkers(), &core.tarrockWorkers()})
        for (auto& worker : *table)
            if (worker) ports.push_back(worker->port());
    ASSERT_EQ(ports.size(), 4u);
    for (std::uint8_t port : ports) ASSERT_EQ(BOBN_WriteLoomCANSetting(port, 6, 0, 0xFFFFFFFF), BOBN_OK);
    HardwareWatcher& watcher = core.context().hardwareWatcher;
    auto bus = peer();
    for (std::uint32_t id : {0x101u, 0x102u, 0x103u}) {
        SCOPED_TRACE(id);
        // Every port past its busy window (the last frame 250 ms ago) and asleep.
        ASSERT_TRUE(loomcan::testing::waitUntil([&] { return watcher.quietPorts() == 4; }));
        sim::CanFrame frame;
        frame.id = id;
        frame.length = 1;
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(bus->send(frame));
        for (std::uint8_t port : ports) {
            std::vector<std::uint32_t> ids;
            ASSERT_TRUE(loomcan::testing::waitUntil([&] {
                for (std::uint32_t got : receivedIds(port)) ids.push_back(got);
                return !ids.empty();
            })) << int(port);
            EXPECT_EQ(ids, std::vector<std::uint32_t>{id}) << int(port);
        }
        // A quiet wait's own time-out is a second away.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::microseconds(TWorkerBase::kQuietWaitUs) / 2);
    }
    EXPECT_TRUE(watcher.running());
    core.close();
    EXPECT_FALSE(watcher.running());
    EXPECT_EQ(watcher.quietPorts(), 0);
}

TEST_F(DriverFamilies, TarrockWithoutItsLibraryNeverCallsIn) {
    ::setenv("LOOMCAN_DRIVER_DIR", (loomcan::testing::scratchDirectory() + "/none").c_str(), 1);
    TThread_Tarrock worker(m_context);
    worker.BuildPortPanel(6, "Tarrock-1", 9, 1, 0, nullptr);
    EXPECT_EQ(worker.loadResult(), -100);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(6, 6, 0, 0xFFFFFFFF), BOBN_OK);
    worker.cycle();
    EXPECT_EQ(worker.state(), 10);
    EXPECT_EQ(status(6), kStatusUsbBase - 100);
}

}  // namespace
}  // namespace loomcan::engine
