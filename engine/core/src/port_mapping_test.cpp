/*
 * Checks how found devices become port numbers and how the device list is kept in
 * SearchedDevice.ini. The mapping tests fill a HardwareList by hand and compare the resulting
 * plan, so they need no hardware and no files. The file tests save, reload and hand-write the ini
 * file in a scratch directory, and the last one runs a whole engine start, from the search to the
 * written file.
 */
#include "loomcan/engine/port_mapping.h"

#include <gtest/gtest.h>

#include <fstream>

#include "loomcan/bobbin.h"
#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/searched_devices.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

// The fields of a mapped port that the tests compare; local counts from 1, as in the mapping list,
// while localPort counts from 0.
struct Row {
    int port;
    std::int32_t type, id;
    int local, ports;
    bool operator==(const Row&) const = default;
};

std::vector<Row> rows(const MappingPlan& plan) {
    std::vector<Row> r;
    for (const auto& m : plan.ports) r.push_back({m.loomcanPort, m.typeCode, m.identifier, m.localPort + 1, m.devicePorts});
    return r;
}

TEST(PortMapping, FamiliesInFixedOrderPortsDenseFromZero) {
    HardwareList hw;
    // The devices are added in the reverse of the mapping order, so the expected rows can only
    // come from the order inside buildMapping.
    hw.boards.push_back({"Corvina-B2", 0, 2});
    hw.dunlin.push_back(4);
    hw.gannet.push_back("192.168.0.10");
    const MappingPlan plan = buildMapping(hw);
    EXPECT_EQ(rows(plan), (std::vector<Row>{{0, 1000, static_cast<std::int32_t>(0xC0A8000A), 1, 1},
                                            {1, 1002, 4, 1, 1},
                                            {2, 2002, 0, 1, 2},
                                            {3, 2002, 0, 2, 2}}));
    EXPECT_EQ(plan.ports[0].rowCaption, "  0");
    EXPECT_EQ(plan.ports[0].rowId, "192.168.0.10");
    ASSERT_EQ(plan.tree.size(), 3u);
    EXPECT_EQ(plan.tree[0].caption, "Gannet Series");
    EXPECT_EQ(plan.tree[0].children[0].first, "Gannet (192.168.0.10)");
    EXPECT_EQ(plan.tree[1].children[0].first, "Dunlin (Com 4)");
    EXPECT_EQ(plan.tree[2].caption, "CORVINA Series");
    EXPECT_EQ(plan.tree[2].children[0].first, "Corvina-B2 (Board 0 , Ports 2)");
    EXPECT_EQ(plan.ports[3].workerIndex, 1u);  // board position x 4 + local port
}

TEST(PortMapping, ModulesAndUnknownNames) {
    HardwareList hw;
    hw.tarrock.push_back({"Tarrock-2", 7, 2});
    hw.tarrock.push_back({"Tarrock-2", 9, 2});
    hw.tarrock.push_back({"Tarrock-9", 11, 1});
    // A board with an empty name must still be mapped: its four ports take 0 to 3, which puts the
    // modules at 4 to 8.
    hw.boards.push_back({"", 3, 4});
    const MappingPlan plan = buildMapping(hw);
    std::vector<int> locals;
    for (const auto& m : plan.ports)
        if (m.family == Family::Tarrock) locals.push_back(m.localPort + 1);
    EXPECT_EQ(locals, (std::vector<int>{1, 2, 1, 2, 1}));
    EXPECT_EQ(plan.ports[0].typeCode, kTypeUnknownBoard);  // boards come before modules
    EXPECT_EQ(plan.ports[4].typeCode, kTypeTarrock2);
    EXPECT_EQ(plan.ports[4].devicePorts, 2);
    // Port 7 is the second port of the second module: 1 * 2 + 1 = 3.
    EXPECT_EQ(plan.ports[7].workerIndex, 3u);  // module position x 2 + local port
    EXPECT_EQ(plan.ports.back().typeCode, kTypeUnknownModule);
    EXPECT_EQ(plan.tree.back().caption, "Tarrock-x Series");
    EXPECT_EQ(plan.tree.back().children[0].first, "Tarrock-2 (COM 7 , Ports 2)");
}

TEST(PortMapping, NoHardwareAndMoreThanFiftyPorts) {
    EXPECT_TRUE(buildMapping(HardwareList{}).ports.empty());
    EXPECT_TRUE(buildMapping(HardwareList{}).tree.empty());

    HardwareList hw;
    // These take ports 0 to 47 and leave two free.
    for (int i = 0; i < 48; ++i) hw.plover.push_back(static_cast<std::uint32_t>(i + 1));
    hw.boards.push_back({"Corvina-B4", 0, 4});  // would need ports 48-51: left out whole
    hw.tarrock.push_back({"Tarrock-2", 200, 2});  // fits: 48, 49
    hw.tarrock.push_back({"Tarrock-1", 201, 1});  // nothing left
    const MappingPlan plan = buildMapping(hw);
    EXPECT_EQ(plan.ports.size(), 50u);
    // The captions stand in the order the devices were refused; the module is refused because 50 +
    // 1 is over the limit.
    EXPECT_EQ(plan.leftOut, (std::vector<std::string>{"Corvina-B4 (Board 0 , Ports 4)", "Tarrock-1 (COM 201 , Ports 1)"}));
}

TEST(SearchedDevices, RoundTripMarkerAndSurplusKeys) {
    const std::string path = loomcan::testing::scratchDirectory() + "/SearchedDevice.ini";
    HardwareList hw;
    hw.gannet = {"127.0.0.20", "127.0.0.5"};
    hw.dunlin = {3};
    hw.boards.push_back({"Corvina-B2", 0, 2});
    hw.tarrock.push_back({"Tarrock-2", 7, 2});
    ASSERT_TRUE(SaveSearchedDevices(path, hw));
    const std::string text = loomcan::testing::readFile(path);
    for (const char* line : {"[ORVANE]", "ORVANE=GOOD", "[Gannet]", "TotalModule=2", "IP_02=127.0.0.5", "[Plover]",
                             "[Dunlin]", "COM_01=3", "[Corvina]", "Name_01=Corvina-B2", "TotalPortNo_01=2",
                             "[Tarrock-x]", "COM_01=7"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    // Fewer devices: counts drop, surplus keys stay, the reader takes only the counted ones.
    hw.gannet = {"127.0.0.9"};
    // Saving changes only the keys it writes, so TotalModule becomes 1 while the old second
    // address stays behind.
    ASSERT_TRUE(SaveSearchedDevices(path, hw));
    EXPECT_NE(loomcan::testing::readFile(path).find("IP_02=127.0.0.5"), std::string::npos);
    HardwareList back;
    ASSERT_TRUE(LoadSearchedDevices(path, back));
    EXPECT_EQ(back.gannet, (std::vector<std::string>{"127.0.0.9"}));
    EXPECT_EQ(back.dunlin, (std::vector<std::uint32_t>{3}));
    ASSERT_EQ(back.tarrock.size(), 1u);
    EXPECT_EQ(back.tarrock[0].name, "Tarrock-2");

    // Without the marker section the file is not used; names are found without regard to case.
    std::ofstream(path) << "[gannet]\ntotalmodule=1\nip_01=1.2.3.4\n";
    // Without the marker the load stops before it touches back, which keeps its earlier contents.
    EXPECT_FALSE(LoadSearchedDevices(path, back));
    // An empty marker section is enough, since only its presence is tested and not the value GOOD.
    std::ofstream(path) << "[orvane]\n[GANNET]\nTOTALMODULE=1\nip_01=1.2.3.4\n";
    ASSERT_TRUE(LoadSearchedDevices(path, back));
    EXPECT_EQ(back.gannet, (std::vector<std::string>{"1.2.3.4"}));
    EXPECT_FALSE(LoadSearchedDevices(path + ".missing", back));
}

TEST(SearchedDevices, StartWithoutTheFileSearchesAndWritesIt) {
    // Nothing to find here: no COM ports, no driver libraries, silence on the broadcast.
    ::setenv("LOOMCAN_DRIVER_DIR", (loomcan::testing::scratchDirectory() + "/none").c_str(), 1);
    EngineCore core;
    core.create();
    core.start();
    EXPECT_TRUE(core.searching());
    uint32_t status = 0;
    BOBN_ReadStatus(&status);
    EXPECT_EQ(status, kStatusStarting);
    // No window with its timer exists here, so the polling itself has to run the completion check.
    ASSERT_TRUE(loomcan::testing::waitUntil([&] {
        core.checkSearch();
        return !core.searching();
    }, std::chrono::seconds(30)));
    BOBN_ReadStatus(&status);
    EXPECT_EQ(status, kStatusReady);
    const std::string text = loomcan::testing::readFile(searchedDeviceFilePath());
    // Families without devices are saved too, with a count of 0, so each section is there even
    // after an empty search.
    for (const char* section : {"[ORVANE]", "[Gannet]", "[Plover]", "[Dunlin]", "[Corvina]", "[Tarrock-x]"})
        EXPECT_NE(text.find(section), std::string::npos) << section;
    core.close();
}

}  // namespace
}  // namespace loomcan::engine
