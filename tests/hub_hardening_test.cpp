// The hub as a new user and an attacker meet it: every process of one user on one hub name
// meets on the same region and engine whatever its environment; objects that another user
// made or can reach are refused; an engine that is not accepting never blocks a caller;
// an engine that died is not reported running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/loomcan.h"
#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "test_support.h"

namespace {

using namespace loomcan::testing;
using loomcan::platform::hubInstanceName;
using loomcan::platform::runtimeDirectory;

std::string peer() { return programDirectory() + "/hub_peer"; }

// Runs hub_peer through a shell so that its standard error (written while the library
// loads) comes back with its output.
std::string runPeerShell(const std::vector<std::string>& prefix, const std::string& ops,
                         const std::map<std::string, std::string>& env) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"/bin/sh", "-c", "exec '" + peer() + "' " + ops + " 2>&1"});
    std::string out;
    runProgram(args[0], std::vector<std::string>(args.begin() + 1, args.end()), env, &out);
    return out;
}

TEST(HubHardening, EveryEnvironmentOfOneUserMeetsOnTheSameHub) {
    // This process keeps the hub loaded and announces an engine; a process with another
    // environment that decided it was alone would start a fresh region (version 16, 10000).
    ASSERT_EQ(BOBN_WriteVer(512), BOBN_OK);
    ASSERT_EQ(BOBN_WriteStatus(10002), BOBN_OK);
    const std::string dir = *runtimeDirectory();
    const std::string other = scratchDirectory() + "/other-run";
    ::mkdir(other.c_str(), 0700);
    struct Case { const char* name; std::map<std::string, std::string> env; };
    const Case cases[] = {
        {"another XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", other}}},
        {"no XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", ""}}},
        {"no HOME, no TMPDIR", {{"XDG_RUNTIME_DIR", ""}, {"HOME", ""}, {"TMPDIR", "/nonexistent"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(runProgram(peer(), {"status"}, c.env, &out), 0);
        EXPECT_EQ(out, "version=512 status=10002\n");
        EXPECT_EQ(runInChild([&] {
                      for (const auto& [name, value] : c.env) ::setenv(name.c_str(), value.c_str(), 1);
                      auto seen = runtimeDirectory();
                      return seen && *seen == dir ? 0 : 1;
                  }),
                  0);
    }
    BOBN_WriteStatus(10000);
}

// Shared-memory objects of a hub of the test's own, made before any loader comes.
class ForeignObjects : public ::testing::Test {
protected:
    std::string hub() const { return *hubInstanceName() + "-foreign"; }
    std::string regionPath() const { return "/dev/shm/" + hub() + ".region"; }
    std::map<std::string, std::string> env() const { return {{"LOOMCAN_HUB", hub()}}; }
    static void plant(const std::string& path, off_t size, mode_t mode, uid_t owner) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        if (owner != ::geteuid()) {
            ASSERT_EQ(::fchown(fd, owner, owner), 0);
        }
        ::close(fd);
    }
    static off_t sizeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    void TearDown() override {
        ::unlink(regionPath().c_str());
        ::unlink(("/dev/shm/" + hub() + ".locks").c_str());
    }
};

TEST_F(ForeignObjects, AStaleObjectOfOursOpenToOthersIsReplacedByAPrivateOne) {
    // A loader that is alone never reuses what it finds: whoever could reach the old object
    // cannot reach the new one.
    plant(regionPath(), 0x4DF000, 0666, ::geteuid());
    ProgramStart how;
    how.env = env();
    how.endWithTest = true;
    const pid_t holder = startProgram(peer(), {"status-rc", "sleep", "5000"}, how);
    auto mode = [&] {
        struct stat st {};
        return ::stat(regionPath().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    };
    EXPECT_TRUE(waitUntil([&] { return mode() == 0600; })) << std::oct << mode();
    EXPECT_EQ(sizeOf(regionPath()), 0x4DF000);
    ::kill(holder, SIGKILL);
    waitChild(holder);
}

TEST_F(ForeignObjects, AnotherUsersObjectsAreNeverUsed) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as a second user";
    // Root made it world-writable before "nobody" loads the hub: nobody cannot remove it
    // (the directory is sticky) and must not use it.
    plant(regionPath(), 0x4DF000, 0666, 0);
    const std::string out =
        runPeerShell({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, "status-rc", env());
    EXPECT_NE(out.find(regionPath()), std::string::npos) << out;
    EXPECT_NE(out.find("rc=1110"), std::string::npos) << out;
    EXPECT_EQ(sizeOf(regionPath()), 0x4DF000);
    ::rmdir(("/tmp/" + hub() + "-65534").c_str());
}

TEST_F(ForeignObjects, ALoaderThatIsNotAloneUsesOnlyAPrivateObjectOfTheRightSize) {
    // A first process holds the hub; then the region's name is taken by an object of
    // another size (as a program built for another layout would make it), or by one that
    // others may read and write.
    struct Case { const char* name; off_t size; mode_t mode; };
    const Case cases[] = {{"another size", 4096, 0600}, {"open to others", 0x4DF000, 0666}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramStart how;
        how.env = env();
        how.endWithTest = true;
        const pid_t holder = startProgram(peer(), {"sleep", "5000"}, how);
        ASSERT_TRUE(waitUntil([&] { return sizeOf(regionPath()) == 0x4DF000; }));
        ASSERT_EQ(::unlink(regionPath().c_str()), 0);
        plant(regionPath(), c.size, c.mode, ::geteuid());
        const std::string out = runPeerShell({}, "status-rc", env());
        EXPECT_NE(out.find("rc=1110"), std::string::npos) << out;
        EXPECT_NE(out.find(regionPath()), std::string::npos) << out;
        struct stat st {};
        ASSERT_EQ(::stat(regionPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        ::kill(holder, SIGKILL);
        waitChild(holder);
        ::unlink(regionPath().c_str());
    }
}

TEST(HubHardening, EngineControlNeverWaitsForAnEngineThatDoesNotAccept) {
    // A listener that never accepts, its backlog full: an engine that is stopped or hung.
    const std::string path = *loomcan::platform::endpointPath(*runtimeDirectory(), "TForm_Main_Spindle");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    ASSERT_FALSE(waiting.empty());
    // The engine program must not be started a second time beside the busy one.
    const std::string marker = scratchDirectory() + "/started";
    const std::string fake = scratchDirectory() + "/fake-engine";
    {
        std::FILE* f = std::fopen(fake.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "#!/bin/sh\ntouch '%s'\n", marker.c_str());
        std::fclose(f);
        ::chmod(fake.c_str(), 0700);
    }
    ::setenv("LOOMCAN_ENGINE", fake.c_str(), 1);
    struct Case { const char* name; uint32_t (*call)(); };
    const Case cases[] = {{"show", LoomCAN_ShowEngine},
                          {"hide", LoomCAN_HideEngine},
                          {"close", LoomCAN_CloseEngine},
                          {"active", LoomCAN_ActiveEngine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runInChild([&] { return static_cast<int>(c.call()); }, std::chrono::seconds(3)), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a second engine was started";
    for (int fd : waiting) ::close(fd);
    ::close(listener);
    ::unlink(path.c_str());
    ::unsetenv("LOOMCAN_ENGINE");
}

TEST(HubHardening, AnEngineThatDiedIsNotReportedRunning) {
    // A process announces an engine and is killed without closing it, at each stage.
    for (const char* status : {"10001", "10002"}) {
        SCOPED_TRACE(status);
        std::string out;
        EXPECT_NE(runProgram(peer(), {"set-status", status, "crash"}, {}, &out), 0);
        uint32_t seen = 0, version = 99;
        ASSERT_EQ(LoomCAN_EngineStatus(&seen), BOBN_OK);
        ASSERT_EQ(LoomCAN_EngineVer(&version), BOBN_OK);
        EXPECT_EQ(seen, 10000u);
        EXPECT_EQ(version, 0u);
    }
    // A live one is: another process sees its status for as long as it runs.
    ProgramStart how;
    how.endWithTest = true;
    const pid_t engine = startProgram(peer(), {"set-status", "10002", "sleep", "5000"}, how);
    uint32_t seen = 0;
    ASSERT_TRUE(waitUntil([&] { return LoomCAN_EngineStatus(&seen) == BOBN_OK && seen == 10002; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(LoomCAN_EngineStatus(&seen), BOBN_OK);
    EXPECT_EQ(seen, 10002u);
    ::kill(engine, SIGKILL);
    waitChild(engine);
    ASSERT_EQ(LoomCAN_EngineStatus(&seen), BOBN_OK);
    EXPECT_EQ(seen, 10000u);
    // A proper close leaves 10000 as well, and so does the writer itself when it reads.
    ASSERT_EQ(BOBN_WriteStatus(10002), BOBN_OK);
    ASSERT_EQ(LoomCAN_EngineStatus(&seen), BOBN_OK);
    EXPECT_EQ(seen, 10002u);
    ASSERT_EQ(BOBN_WriteStatus(10000), BOBN_OK);
}

}  // namespace
