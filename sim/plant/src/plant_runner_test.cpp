/*
 * Drives a real PlantRunner through its text commands and plant-file faults, then looks for the
 * effects where a user of the plant would meet them: the COM entry in the file system, the working
 * copy of the plant, the converter object, and the error state of a bus port. The fixture starts a
 * plant with a Plover, a Gannet, a board and a Tarrock on one bus. Commands act before they reply,
 * so their effects are checked directly; effects left to the timer thread are polled with a time
 * limit.
 */
#include "loomcan/sim/plant_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "loomcan/sim/gannet_converter.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace loomcan::sim {
namespace {

using namespace std::chrono_literals;

// lstat looks at the entry itself, so a symbolic link counts as present even if its target is
// gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class PlantRunnerTest : public ::testing::Test {
protected:
    // Must return void, as ASSERT_TRUE leaves the function with a plain return. The extra text is
    // added after the device lines, so its faults can name those devices.
    void start(const std::string& extra) {
        m_dir = testing::scratchDirectory() + "/runner";
        ::mkdir(m_dir.c_str(), 0700);
        ::mkdir((m_dir + "/com").c_str(), 0700);
        // The process id keeps test processes that run at the same time on separate buses.
        m_bus = "plant-" + std::to_string(::getpid());
        const std::string text = "plover p1 com=3 bus=" + m_bus + "\n" + "gannet g1 address=auto bus=" + m_bus + "\n" +
                                 "board b1 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=" +
                                 m_bus + "\n" + "tarrock t1 com=9 ports=1 bus=" + m_bus + "\n" + extra;
        auto plant = parsePlant(text);
        ASSERT_TRUE(plant) << plant.error().text();
        auto runner = PlantRunner::start(std::move(*plant), {m_dir + "/com", m_dir + "/plant.txt"});
        ASSERT_TRUE(runner) << runner.error().text();
        m_runner = std::move(*runner);
    }
    std::string workingPlant() { return testing::readFile(m_dir + "/plant.txt"); }

    std::string m_dir;
    std::string m_bus;
    std::unique_ptr<PlantRunner> m_runner;
};

TEST_F(PlantRunnerTest, ControlCommands) {
    start("");
    struct Case {
        const char* command;
        const char* reply;
    };
    // All cases run in order on one runner, so state carries over: p1 must be replugged before its
    // later faults, and its garble fault is left in force for the status check at the end.
    const Case cases[] = {
        {"fault g1 refuse-config", "ok"},
        {"clear g1 refuse-config", "ok"},
        {"fault g1 answer-twice", "ok"},
        {"clear g1 answer-twice", "ok"},
        {"unplug p1", "ok"},
        {"replug p1", "ok"},
        {"drop g1 data", "ok"},
        {"drop g1 everything", "error: conn=everything is not data, config or all"},
        {"fault p1 garble count=2", "ok"},
        {"fault p1 bus-off at=10s", "ok scheduled"},
        {"fault b1 garble", "error: fault garble does not apply to board b1"},
        {"fault b1 bus-off port=3", "error: fault bus-off does not apply to board b1 (no such port)"},
        {"fault zz unplugged", "error: no device zz"},
        {"replace p1", "error: unknown command \"replace p1\" (try help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(m_runner->command(c.command), c.reply);
    }
    EXPECT_EQ(m_runner->command("help").rfind("ok commands:", 0), 0U);
    EXPECT_NE(m_runner->command("status").find("fault p1 garble count=2"), std::string::npos);
}

TEST_F(PlantRunnerTest, UnplugAndReplugTheSerialConverter) {
    start("");
    const std::string link = m_dir + "/com/COM3";
    EXPECT_TRUE(exists(link));
    EXPECT_EQ(m_runner->command("unplug p1"), "ok");
    EXPECT_FALSE(exists(link));
    EXPECT_NE(workingPlant().find("fault p1 unplugged"), std::string::npos);
    EXPECT_EQ(m_runner->command("replug p1"), "ok");
    EXPECT_TRUE(exists(link));
    // The line that declares p1 is still in the file; it is the fault line that must be gone.
    EXPECT_EQ(workingPlant().find("fault p1"), std::string::npos);
}

TEST_F(PlantRunnerTest, FaultsFromThePlantFileKeepTheirTimes) {
    // The p1 link should go 150 ms after the start and return at 400 ms. The t1 fault has no times
    // and t1 has no device object here, so the working copy is where it shows.
    start("fault p1 unplugged at=150ms for=250ms\nfault t1 unplugged\n");
    const std::string link = m_dir + "/com/COM3";
    EXPECT_TRUE(exists(link));
    EXPECT_NE(workingPlant().find("fault t1 unplugged"), std::string::npos);
    EXPECT_TRUE(testing::waitUntil([&] { return !exists(link); }, 2s));
    EXPECT_TRUE(testing::waitUntil([&] { return exists(link); }, 2s));
}

TEST_F(PlantRunnerTest, DeviceUnpluggedFromTheStartNeverAppears) {
    start("fault p1 unplugged\n");
    EXPECT_FALSE(exists(m_dir + "/com/COM3"));
    // This replug is the device's first plug-in, since startup skipped it.
    EXPECT_EQ(m_runner->command("replug p1"), "ok");
    EXPECT_TRUE(exists(m_dir + "/com/COM3"));
}

TEST_F(PlantRunnerTest, BoardBusOffReachesThePortWhoeverHoldsIt) {
    start("");
    // The stand-in board library's port 2 of b1, joined after the command was given.
    EXPECT_EQ(m_runner->command("fault b1 bus-off port=2"), "ok");
    EXPECT_NE(workingPlant().find("fault b1 bus-off port=2"), std::string::npos);
    // No port b1/2 exists when the command is given, so the switch waits in the runner and is
    // retried about every 100 ms; 3 s leaves ample room. The child returns 1 if it cannot join and
    // 2 if bus-off does not arrive, which tells the two failures apart.
    const int rc = testing::runInChild([bus = m_bus] {
        auto port = joinBus(bus, "b1/2");
        if (!port) return 1;
        return testing::waitUntil([&] { return (*port)->errors().busOff; }, 3s) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    // Port 1 joins while bus-off is in force for port 2 alone, so it must be unaffected.
    auto port = joinBus(m_bus, "b1/1");
    ASSERT_TRUE(port);
    EXPECT_FALSE((*port)->errors().busOff);
    // Without a port the fault covers both ports. Port 1 has joined by now, so it is switched
    // within the command and needs no waiting.
    EXPECT_EQ(m_runner->command("fault b1 bus-off"), "ok");
    EXPECT_TRUE((*port)->errors().busOff);
    EXPECT_EQ(m_runner->command("clear b1 bus-off"), "ok");
    EXPECT_FALSE((*port)->errors().busOff);
    EXPECT_EQ(workingPlant().find("bus-off"), std::string::npos) << "a clear without a port clears every port";
}

TEST_F(PlantRunnerTest, GannetFaultsReachTheConverter) {
    start("fault g1 refuse-config\n");
    auto* g = dynamic_cast<GannetConverter*>(m_runner->device("g1"));
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->faults().refuseConfig());
    EXPECT_EQ(m_runner->command("clear g1 refuse-config"), "ok");
    EXPECT_FALSE(g->faults().refuseConfig());
    // The command sets the fault itself, but the timer thread clears it 100 ms later, hence the
    // polling.
    EXPECT_EQ(m_runner->command("fault g1 refuse-config for=100ms"), "ok");
    EXPECT_TRUE(g->faults().refuseConfig());
    EXPECT_TRUE(testing::waitUntil([&] { return !g->faults().refuseConfig(); }, 2s));
}

}  // namespace
}  // namespace loomcan::sim
