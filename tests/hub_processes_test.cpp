// The hub across processes: separately started programs share one region; the last one
// out discards it; fork, exec and SIGKILL never leave it stale or locked.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "hub_instance.h"
#include "loomcan/loomcan.h"
#include "loomcan/platform/paths.h"
#include "test_support.h"

namespace {

using namespace loomcan::testing;

std::string peer() { return programDirectory() + "/hub_peer"; }

std::string runPeer(const std::vector<std::string>& ops, const std::map<std::string, std::string>& env = {}) {
    std::string out;
    EXPECT_EQ(runProgram(peer(), ops, env, &out), 0);
    return out;
}

TEST(HubProcesses, ThirtyBytesWrittenElsewhereReadAsThirtyTwo) {
    // Slot 0 of port 3 first holds 32 bytes of 0x77, so the two bytes past the 30 written
    // later show the slot's earlier content; port 4's slot was never written with 32.
    const std::string old(64, '7');
    runPeer({"write-in", "3", "32", old});
    uint8_t buf[32];
    ASSERT_EQ(BOBN_ReadCAN_In(3, 32, buf), BOBN_OK);
    ASSERT_EQ(BOBN_ClearCAN_In(3), BOBN_OK);

    const std::string example = "0000000000000000002301000000" "02AB01000000000000" "00000000000000";
    runPeer({"write-in", "3", "30", example, "write-in", "4", "30", example});
    const uint8_t expected[23] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0, 0x02, 0xAB, 0x01};
    struct Case { uint32_t port; uint8_t tail; };
    for (const Case c : {Case{3, 0x77}, Case{4, 0x00}}) {
        SCOPED_TRACE(c.port);
        ASSERT_EQ(BOBN_ReadCAN_In(c.port, 32, buf), BOBN_OK);
        EXPECT_EQ(0, std::memcmp(buf, expected, 23));
        for (int i = 23; i < 30; ++i) EXPECT_EQ(buf[i], 0) << i;
        EXPECT_EQ(buf[30], c.tail);
        EXPECT_EQ(buf[31], c.tail);
    }
}

TEST(HubProcesses, AnotherProcessSeesThisOnesState) {
    ASSERT_EQ(BOBN_WriteStatus(10002), BOBN_OK);
    ASSERT_EQ(BOBN_WriteVer(512), BOBN_OK);
    EXPECT_EQ(runPeer({"status"}), "version=512 status=10002\n");
    // and the other way round
    runPeer({"send", "12", "0x321"});
    uint32_t id = 0;
    uint8_t mode = 0, rtr = 0, length = 0, data[8];
    uint64_t ts = 0;
    ASSERT_EQ(LoomCAN_ReadbackSend(12, &id, &mode, &rtr, &length, data, &ts), BOBN_OK);
    EXPECT_EQ(id, 0x321u);
    EXPECT_EQ(length, 2);
}

// Processes on a hub of their own (this test process does not load it).
class PrivateHub : public ::testing::Test {
protected:
    std::map<std::string, std::string> env() const {
        return {{"LOOMCAN_HUB", *loomcan::platform::hubInstanceName() + "-private"}};
    }
    std::string status(std::vector<std::string> ops) { return runPeer(ops, env()); }
};

TEST_F(PrivateHub, NextLoaderStartsFreshAfterEveryoneLeft) {
    EXPECT_EQ(status({"set-status", "10002", "status"}), "version=16 status=10002\n");
    EXPECT_EQ(status({"status"}), "version=16 status=10000\n");
}

TEST_F(PrivateHub, CrashedLastUserLeavesNothingStale) {
    std::string out;
    EXPECT_NE(runProgram(peer(), {"set-status", "10001", "crash"}, env(), &out), 0);
    EXPECT_EQ(status({"status"}), "version=16 status=10000\n");
}

TEST_F(PrivateHub, ForkedChildKeepsTheRegionAfterItsParentLeaves) {
    // The parent exits at once; its child holds the hub for 1.5 s more.
    EXPECT_EQ(status({"set-status", "10001", "fork-hold", "1500"}), "");
    EXPECT_EQ(status({"status"}), "version=16 status=10001\n");
    ASSERT_TRUE(waitUntil([&] { return status({"status"}) == "version=16 status=10000\n"; },
                          std::chrono::seconds(10)));
}

TEST(HubProcesses, HolderKilledWithTheLockBlocksNobody) {
    using namespace loomcan::hub;
    const uint32_t port = 7;
    uint8_t rec[32] = {};
    for (int i = 0; i < 5; ++i) {
        rec[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(BOBN_WriteCAN_In(port, 32, rec), BOBN_OK);
    }
    const std::string hub = *loomcan::platform::hubInstanceName();
    auto map = [](const std::string& name, std::size_t size) {
        const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
        void* p = fd >= 0 ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0) ::close(fd);
        return p;
    };
    auto* region = static_cast<HubRegion*>(map("/" + hub + ".region", sizeof(HubRegion)));
    auto* locks = static_cast<MutexTable*>(map("/" + hub + ".locks", sizeof(MutexTable)));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_NE(locks, MAP_FAILED);

    // A writer that dies after counting its record but before moving the tail.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = startChild([&] {
        pthread_mutex_lock(&locks->mutexes[mutexIndex(PortMutex::CanIn, port)]);
        region->canInCount[port] = 6;
        ASSERT_EQ(::write(ready[1], "x", 1), 1);
        ::pause();
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    // In a child, so a hang fails the test instead of stopping it.
    EXPECT_EQ(runInChild([&] { return BOBN_WriteCAN_In(port, 32, rec) == BOBN_OK ? 0 : 1; },
                         std::chrono::seconds(5)),
              0);
    const auto count = region->canInCount[port], head = region->canInHead[port], tail = region->canInTail[port];
    EXPECT_EQ(count, 7);
    EXPECT_EQ(tail, (head + count) % 1000);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(BOBN_ReadCAN_In(port, 32, rec), BOBN_OK) << i;
    EXPECT_EQ(BOBN_ReadCAN_In(port, 32, rec), BOBN_CANIN_EMPTY);
    ::munmap(region, sizeof(HubRegion));
    ::munmap(locks, sizeof(MutexTable));
}

TEST(HubProcesses, MappingReadWaitsAtMostASecondAndStaysConsistent) {
    using namespace loomcan::hub;
    const int32_t names[3] = {1000, 1001, 1002};
    const int32_t ids[3] = {1, 2, 3};
    const uint8_t local[3] = {1, 1, 1};
    ASSERT_EQ(BOBN_WriteLoomCANMapping(3, names, ids, local), BOBN_OK);
    uint8_t count = 0;
    int32_t n[50], d[50];
    uint8_t l[50];
    ASSERT_EQ(BOBN_ReadLoomCANMapping(&count, n, d, l), BOBN_OK);

    // Another process stops while holding the mapping lock, halfway through a new table.
    const std::string hub = *loomcan::platform::hubInstanceName();
    const int fd = ::shm_open(("/" + hub + ".locks").c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    auto* locks = static_cast<MutexTable*>(::mmap(nullptr, sizeof(MutexTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = startChild([&] {
        pthread_mutex_lock(&locks->mutexes[mutexIndex(TableMutex::Mapping)]);
        ASSERT_EQ(::write(ready[1], "x", 1), 1);
        ::pause();
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    count = 0;
    EXPECT_EQ(BOBN_ReadLoomCANMapping(&count, n, d, l), BOBN_OK);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(count, 3);  // the last table this process read in full
    EXPECT_EQ(d[2], 3);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::munmap(locks, sizeof(MutexTable));
}

}  // namespace

namespace {

// A process that loads the hub at run time and exits normally leaves through the real
// init lock (the paths it uses are still alive then) and leaves no stray file behind.
TEST_F(PrivateHub, RunTimeLoaderLeavesCleanly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer build's library cannot be loaded into a plain Python";
#endif
    const std::string dir = loomcan::testing::scratchDirectory() + "/cwd";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string lib = loomcan::testing::programDirectory() + "/../lib/libbobbin.so";
    // A program that does not link the hub: Python loading it through ctypes.
    const int rc = loomcan::testing::runProgram(
        "/bin/sh", {"-c", "cd '" + dir + "' && exec /usr/bin/python3 -c \"import ctypes; ctypes.CDLL('" + lib + "')\""},
        env());
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(::rmdir(dir.c_str()), 0) << "a file was left in the working directory";
    EXPECT_EQ(status({"status"}), "version=16 status=10000\n");
}

}  // namespace
