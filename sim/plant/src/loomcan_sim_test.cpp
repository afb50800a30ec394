// The loomcan-sim program, started as a user would start it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/plant.h"
#include "test_support.h"

namespace loomcan::sim {
namespace {

using namespace std::chrono_literals;

// Uses lstat, which looks at the entry itself and does not follow a symbolic link. A link whose
// target has gone still counts as present, so a false result means the name itself was removed.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Returns the child's pid at once, without waiting for the program to be ready. The caller has to
// wait for a sign of readiness, and later end the child and collect it with waitChild.
pid_t startSim(const std::vector<std::string>& args, const std::string& output) {
    testing::ProgramStart how;
    how.outputPath = output;
    return testing::startProgram(testing::programDirectory() + "/loomcan-sim", args, how);
}

// Opens a fresh TCP connection for one question. "(no connection)" means nobody accepted, while an
// empty string means connected but no answer within 1000 ms, or closed without data. The single
// recv takes at most 256 bytes, enough for the short replies compared here.
std::string ask(const std::string& address, std::uint16_t port, const std::string& command) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "(no connection)";
    ::send(fd.get(), command.data(), command.size(), MSG_NOSIGNAL);
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return "";
    char buf[256];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(LoomcanSim, RunsTheDefaultPlantAndCleansUpEverything) {
    const std::string scratch = testing::scratchDirectory();
    const std::string envFile = scratch + "/sim.env";
    const pid_t sim = startSim({"--no-stdin", "--env-file", envFile}, scratch + "/sim.out");
    // The env file is the sign of readiness: the checks below take their paths and addresses from
    // it.
    ASSERT_TRUE(testing::waitUntil([&] { return exists(envFile); }, 20s)) << testing::readFile(scratch + "/sim.out");
    auto env = parseEnvExports(testing::readFile(envFile));
    // The program's output may hold other text as well, since parseEnvExports skips lines that do
    // not start with "export ".
    EXPECT_EQ(env, parseEnvExports(testing::readFile(scratch + "/sim.out")));
    // A discovery port of the plant's own: "127.255.255.255:<port>", not the converters' 57188.
    const std::string broadcast = env["LOOMCAN_GANNET_BROADCAST"];
    // An ASSERT, because the next step skips exactly the 16 characters of this prefix to reach the
    // port.
    ASSERT_EQ(broadcast.rfind("127.255.255.255:", 0), 0u) << broadcast;
    const int discoveryPort = std::atoi(broadcast.c_str() + 16);
    EXPECT_GT(discoveryPort, 0);
    EXPECT_NE(discoveryPort, 57188);
    EXPECT_NE(testing::readFile(scratch + "/sim.out").find("(UDP " + std::to_string(discoveryPort) + ","), std::string::npos);
    EXPECT_EQ(env["LOOMCAN_HUB"], std::getenv("LOOMCAN_HUB"));
    EXPECT_TRUE(exists(env["LOOMCAN_DRIVER_DIR"])) << env["LOOMCAN_DRIVER_DIR"];
    const std::string comDir = env["LOOMCAN_COM_DIR"];
    EXPECT_TRUE(exists(comDir + "/COM11"));
    EXPECT_TRUE(exists(comDir + "/COM12"));

    auto plant = readPlantFile(env["LOOMCAN_SIM_PLANT"]);
    ASSERT_TRUE(plant) << plant.error().text();
    EXPECT_EQ(plant->devices.size(), 7U);
    const PlantDevice* gannet = plant->find("gannet1");
    ASSERT_NE(gannet, nullptr);
    ASSERT_NE(gannet->address, "auto");  // the working copy carries the address taken
    EXPECT_EQ(ask(gannet->address, 10000, "99#PM"), "Gannet");

    std::string reply;
    // The same program, started with --control, acts as the client of the running one. dunlin1
    // sits on com=12 in the default plant, so its COM12 entry must vanish and the fault must show
    // up in the working plant file.
    EXPECT_EQ(testing::runProgram(testing::programDirectory() + "/loomcan-sim",
                                  {"--control", env["LOOMCAN_SIM_CONTROL"], "unplug", "dunlin1"}, {}, &reply),
              0);
    EXPECT_EQ(reply, "ok\n");
    EXPECT_FALSE(exists(comDir + "/COM12"));
    EXPECT_NE(testing::readFile(env["LOOMCAN_SIM_PLANT"]).find("fault dunlin1 unplugged"), std::string::npos);

    // Taken from the env map, which stays valid after the files are deleted. The gannet pointer
    // likewise points into the local plant copy, so it can still be used after shutdown.
    const std::string workDir = env["LOOMCAN_SIM_PLANT"].substr(0, env["LOOMCAN_SIM_PLANT"].rfind('/'));
    ASSERT_EQ(::kill(sim, SIGTERM), 0);
    EXPECT_EQ(testing::waitChild(sim, 10s), 0);
    EXPECT_FALSE(exists(workDir));
    EXPECT_FALSE(exists(envFile));
    EXPECT_EQ(ask(gannet->address, 10000, "99#PM"), "(no connection)");
    EXPECT_FALSE(exists("/dev/shm/" + std::string(std::getenv("LOOMCAN_HUB")) + "-bus-plant"));
}

// Both lines are well formed by themselves; the clash is com=3 used twice. The temporary ofstream
// closes at the end of its statement, so the file is complete before the program starts.
TEST(LoomcanSim, RefusesABadPlantFile) {
    const std::string plant = testing::scratchDirectory() + "/bad-plant.txt";
    std::ofstream(plant) << "plover p1 com=3 bus=a\nplover p2 com=3 bus=a\n";
    std::string out;
    EXPECT_EQ(testing::runProgram(testing::programDirectory() + "/loomcan-sim", {"--plant", plant, "--no-stdin"}, {}, &out),
              2);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace loomcan::sim
