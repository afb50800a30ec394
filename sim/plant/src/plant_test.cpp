/*
 * Checks the text side of the plant: parsing a plant file into buses, devices and faults, writing
 * it back, the messages for bad input, fault words on their own, and shell export lines. One
 * worked example serves several tests and must also stand in the format document, which ties the
 * document to the parser. No devices are started; apart from reading that document, the tests work
 * on strings in memory.
 */
#include "loomcan/sim/plant.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace loomcan::sim {
namespace {

using namespace std::chrono_literals;

// The worked example of docs/formats/plant-file.md, word for word.
const char* const kWorkedExample = R"(# Two buses; the second is left unpaced for a throughput test.
bus line1
bus fast pacing=off

gannet  gw20     address=127.0.0.20  bus=line1
plover  pl3      com=3               bus=line1
dunlin  du4      com=4               bus=fast
board   b2       vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=line1,fast
tarrock tk7      com=7 ports=2       bus=line1

fault pl3 answer-twice
fault b2 bus-off port=2 at=1.5s for=500ms
fault gw20 drop conn=data at=10s
)";

// A file that cannot be opened gives an empty string, so the searches in the callers fail instead
// of passing unnoticed.
std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(LOOMCAN_SOURCE_DIR) + "/" + relative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The match is exact, down to the column spacing, so the example here and the one in the document
// have to be changed together.
TEST(PlantFile, DocumentCarriesTheWorkedExample) {
    EXPECT_NE(readSource("docs/formats/plant-file.md").find(kWorkedExample), std::string::npos);
}

TEST(PlantFile, WorkedExample) {
    auto plant = parsePlant(kWorkedExample, "example");
    ASSERT_TRUE(plant) << plant.error().text();
    ASSERT_EQ(plant->buses.size(), 2U);
    EXPECT_TRUE(plant->buses[0].pacing);
    EXPECT_EQ(plant->buses[1].name, "fast");
    EXPECT_FALSE(plant->buses[1].pacing);

    struct Row {
        const char* name;
        DeviceFamily family;
        unsigned com;
        unsigned ports;
        std::vector<std::string> buses;
        std::vector<std::string> labels;
    };
    // The buses column has one entry per port: tk7 names line1 once for two ports and gets it
    // twice, while b2 names one bus for each port. Labels are the bare name for the one-port
    // converters and name/port for the two-port devices.
    const Row rows[] = {
        {"gw20", DeviceFamily::Gannet, 0, 1, {"line1"}, {"gw20"}},
        {"pl3", DeviceFamily::Plover, 3, 1, {"line1"}, {"pl3"}},
        {"du4", DeviceFamily::Dunlin, 4, 1, {"fast"}, {"du4"}},
        {"b2", DeviceFamily::Board, 0, 2, {"line1", "fast"}, {"b2/1", "b2/2"}},
        {"tk7", DeviceFamily::Tarrock, 7, 2, {"line1", "line1"}, {"tk7/1", "tk7/2"}},
    };
    // With the count fixed and every row looked up by name, an extra or missing device is caught.
    ASSERT_EQ(plant->devices.size(), std::size(rows));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PlantDevice* d = plant->find(row.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->family, row.family);
        EXPECT_EQ(d->com, row.com);
        EXPECT_EQ(d->ports, row.ports);
        EXPECT_EQ(d->buses, row.buses);
        for (unsigned p = 1; p <= d->ports; ++p) EXPECT_EQ(portLabel(*d, p), row.labels[p - 1]);
    }
    EXPECT_EQ(plant->find("gw20")->address, "127.0.0.20");
    const auto boards = plant->boards();
    ASSERT_EQ(boards.size(), 1U);
    EXPECT_EQ(boards[0]->vendorId, 0x10B5U);
    EXPECT_EQ(boards[0]->deviceId, 0x9030U);
    EXPECT_EQ(boards[0]->subsystemVendorId, 0x4F52U);
    EXPECT_EQ(boards[0]->subsystemId, 0xC210U);
    EXPECT_EQ(boards[0]->auxId, 0U);
    // Compares addresses: both lookups must return the same element of the plant. COM 3 is in use,
    // but by a Plover, so the Tarrock lookup finds nothing there.
    EXPECT_EQ(plant->tarrockAtCom(7), plant->find("tk7"));
    EXPECT_EQ(plant->tarrockAtCom(3), nullptr);

    ASSERT_EQ(plant->faults.size(), 3U);
    EXPECT_TRUE(plant->faultInForce("pl3", FaultKind::AnswerTwice));
    EXPECT_FALSE(plant->faultInForce("b2", FaultKind::BusOff, 2));  // timed: not from the start
    // Faults keep the order of the file, so index 1 is the b2 line and index 2 the gw20 line.
    const PlantFault& busOff = plant->faults[1];
    EXPECT_EQ(busOff.kind, FaultKind::BusOff);
    EXPECT_EQ(busOff.port, 2U);
    // 1.5s has to come out as 1500 ms, which shows that fractions of a second are not cut off.
    EXPECT_EQ(busOff.at, 1500ms);
    EXPECT_EQ(busOff.lasting, 500ms);
    const PlantFault& drop = plant->faults[2];
    EXPECT_EQ(drop.kind, FaultKind::Drop);
    EXPECT_EQ(drop.drop, DropWhich::Data);
    EXPECT_EQ(drop.at, 10s);
    EXPECT_FALSE(drop.lasting);
}

TEST(PlantFile, FormatParsesBackToTheSamePlant) {
    auto plant = parsePlant(kWorkedExample);
    ASSERT_TRUE(plant);
    // The first formatted text is the reference, not the worked example, whose comment and column
    // spacing need not survive. Formatting the reparsed plant must give the same text again.
    const std::string text = formatPlant(*plant);
    auto again = parsePlant(text);
    ASSERT_TRUE(again) << again.error().text() << "\n" << text;
    EXPECT_EQ(formatPlant(*again), text);
    ASSERT_EQ(again->devices.size(), plant->devices.size());
    EXPECT_EQ(again->find("b2")->buses, plant->find("b2")->buses);
    // A fractional time and the per-port buses above are details that a lossy writer would drop
    // while still producing a file that parses.
    EXPECT_EQ(again->faults[1].at, 1500ms);
}

TEST(PlantFile, DefaultPlantHasEveryFamily) {
    auto plant = parsePlant(defaultPlantText());
    ASSERT_TRUE(plant) << plant.error().text();
    // Counts devices by family and port count together, since boards and Tarrocks are wanted in
    // two sizes. The checks ask for at least one, so the default plant may grow without breaking
    // them.
    auto count = [&](DeviceFamily f, unsigned ports) {
        return std::count_if(plant->devices.begin(), plant->devices.end(),
                             [&](const PlantDevice& d) { return d.family == f && d.ports == ports; });
    };
    EXPECT_GE(count(DeviceFamily::Gannet, 1), 1);
    EXPECT_GE(count(DeviceFamily::Plover, 1), 1);
    EXPECT_GE(count(DeviceFamily::Dunlin, 1), 1);
    EXPECT_GE(count(DeviceFamily::Board, 2), 1);
    EXPECT_GE(count(DeviceFamily::Board, 4), 1);
    EXPECT_GE(count(DeviceFamily::Tarrock, 1), 1);
    EXPECT_GE(count(DeviceFamily::Tarrock, 2), 1);
    for (const auto* b : plant->boards()) {
        EXPECT_EQ(b->vendorId, kDefaultBoardVendorId);
        EXPECT_EQ(b->subsystemVendorId, kDefaultBoardSubsystemVendorId);
    }
    EXPECT_TRUE(plant->faults.empty());
    // The document shows the same plant.
    EXPECT_NE(readSource("docs/formats/plant-file.md").find("tarrock tarrock2  com=22 ports=2 bus=plant"),
              std::string::npos);
}

TEST(PlantFile, ErrorsNameTheLineAndTheFault) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Each expected text is a fragment of the message. Those with "t:1:" or "t:2:" also pin the
    // line number, t being the source name passed to parsePlant. Several inputs sit just outside a
    // limit: com=0 and com=255 around 1 to 254, or port=3 on a two-port board. Others clash with
    // an earlier line, such as a COM number taken by a device of another family.
    const Case cases[] = {
        {"gannet g1 bus=a", "t:1: missing address="},
        {"gannet g1 address=10.0.0.5 bus=a", "not a loopback address"},
        {"gannet g1 address=127.0.0.255 bus=a", "not a loopback address"},
        {"gannet g1 address=127.0.0.020 bus=a", "not a loopback address"},
        {"plover p1 com=0 bus=a", "com=0 is not a number from 1 to 254"},
        {"plover p1 com=255 bus=a", "com=255"},
        {"dunlin d1 com=3 bus=a speed=9", "unknown option \"speed\""},
        {"plover p1 com=3 bus=a\ndunlin d1 com=3 bus=a", "t:2: COM3 is taken by p1"},
        {"plover p1 com=3 bus=a\ndunlin p1 com=4 bus=a", "device name p1 is taken"},
        {"tarrock t1 com=5 ports=3 bus=a", "ports=3"},
        {"tarrock t1 com=5 ports=2 bus=a,b,c", "names 3 buses for 2 ports"},
        {"board b1 vendor=0x10B5 device=0x9030 subvendor=1 ports=2 bus=a", "missing subsystem="},
        {"board b1 vendor=0x10B5 device=0x9030 subvendor=1 subsystem=2 ports=9 bus=a", "ports=9"},
        {"board b1 vendor=0x1G device=1 subvendor=1 subsystem=2 ports=2 bus=a", "vendor=0x1G"},
        {"gannet g1 address=auto bus=a/b", "bus name \"a/b\""},
        {"modem m1 com=3", "unknown line \"modem\""},
        {"plover p1 com=3 bus=a\nfault p2 unplugged", "t:2: fault names no device of the plant: p2"},
        {"plover p1 com=3 bus=a\nfault p1 melt", "unknown fault \"melt\""},
        {"plover p1 com=3 bus=a\nfault p1 drop", "does not apply to plover p1"},
        {"board b1 vendor=1 device=1 subvendor=1 subsystem=1 ports=2 bus=a\nfault b1 garble", "does not apply"},
        {"board b1 vendor=1 device=1 subvendor=1 subsystem=1 ports=2 bus=a\nfault b1 bus-off port=3", "no such port"},
        {"gannet g1 address=auto bus=a\nfault g1 drop for=2s", "takes no for="},
        {"gannet g1 address=auto bus=a\nfault g1 unplugged at=soon", "at=soon is not a duration"},
        {"bus a pacing=maybe", "pacing= takes on or off"},
        {"bus a\nbus a", "bus a declared twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto plant = parsePlant(c.text, "t");
        // Stops the test at the first text that is wrongly accepted, as there would be no error to
        // read on the next line.
        ASSERT_FALSE(plant);
        EXPECT_NE(plant.error().text().find(c.expected), std::string::npos) << plant.error().text();
    }
}

TEST(PlantFile, FaultWordsAsControlCommandsTakeThem) {
    // Fault words come without the leading "fault" and are parsed without a plant, so a device
    // name that exists nowhere is accepted here; matching it to a device is left to the caller.
    auto f = parseFault("corvina4 bus-off port=3");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->device, "corvina4");
    EXPECT_EQ(f->kind, FaultKind::BusOff);
    EXPECT_EQ(f->port, 3U);
    // Writing the fault back gives the same words, which lets formatted faults be fed to the
    // parser again.
    EXPECT_EQ(formatFault(*f), "corvina4 bus-off port=3");
    auto g = parseFault("gannet1 garble count=2 for=250ms");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->count, 2U);
    EXPECT_EQ(g->lasting, 250ms);
    // A device name without a kind is refused.
    EXPECT_FALSE(parseFault("gannet1"));
}

TEST(PlantFile, UndeclaredBusesArePaced) {
    // Being named by a device is enough to add a bus to the plant, and it gets pacing switched on.
    auto plant = parsePlant("plover p1 com=3 bus=side\n");
    ASSERT_TRUE(plant);
    ASSERT_EQ(plant->buses.size(), 1U);
    EXPECT_EQ(plant->buses[0].name, "side");
    EXPECT_TRUE(plant->buses[0].pacing);
}

TEST(EnvExports, QuotedForTheShellAndReadBack) {
    // A single quote cannot stand inside a single-quoted shell string, so the text is closed, an
    // escaped quote added, and the string opened again.
    EXPECT_EQ(formatEnvExport("LOOMCAN_COM_DIR", "/tmp/it's here"), "export LOOMCAN_COM_DIR='/tmp/it'\\''s here'\n");
    const std::string text = formatEnvExport("A", "plain") + "# a comment line\n" + formatEnvExport("B", "it's") +
                             formatEnvExport("C", "");
    // The comment line between the exports is skipped, and the quote in B comes back as a single
    // character, undoing the escaping checked above.
    EXPECT_EQ(parseEnvExports(text), (std::map<std::string, std::string>{{"A", "plain"}, {"B", "it's"}, {"C", ""}}));
}

}  // namespace
}  // namespace loomcan::sim
