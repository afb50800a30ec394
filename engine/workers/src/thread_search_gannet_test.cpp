// The Ethernet converter search against scripted announcers and converters on loopback.
// These tests share UDP ports 54321 and 57188, so ctest runs them one at a time.
#include "loomcan/engine/thread_search_gannet.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdlib>

#include "gannet_test_support.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

using gannet_testing::FakeAnnouncer;
using gannet_testing::FakeGannet;

std::string announcement(const std::string& address) {
    return "ORVANEK2210 Gannet-E MAC=00:11:22:33:44:55,IP=" + address + ",MASK=255.255.255.0,";
}

class GannetSearch : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("LOOMCAN_GANNET_BROADCAST", "127.255.255.255", 1); }
    std::vector<std::string> run() {
        Thread_Search_Gannet search(m_context);
        search.start();
        EXPECT_TRUE(loomcan::testing::waitUntil([&] { return search.done(); }, std::chrono::seconds(20)));
        search.waitFor();
        EXPECT_EQ(search.progress(), 100);
        return {search.addressTexts().begin(), search.addressTexts().begin() + search.count()};
    }
    EngineContext m_context;
};

TEST_F(GannetSearch, ConvertersComeBackInUnsignedOrderEachProbedOnce) {
    FakeGannet high("127.3.0.20"), low("127.3.0.5");
    ASSERT_TRUE(high.listening() && low.listening());
    FakeAnnouncer announcer({announcement("127.3.0.20"), announcement("127.3.0.5"), announcement("127.3.0.20")});
    ASSERT_TRUE(announcer.bound());
    EXPECT_EQ(run(), (std::vector<std::string>{"127.3.0.5", "127.3.0.20"}));
    EXPECT_EQ(announcer.lastRequest(), "ORVANEK2210,00\r");
    EXPECT_EQ(high.configConnections(), 1);  // announced twice, probed once
    EXPECT_EQ(low.configConnections(), 1);
}

TEST_F(GannetSearch, SilenceGivesAnEmptyListWithoutConnecting) {
    FakeGannet converter("127.3.0.7");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run().empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(converter.configConnections(), 0);
}

TEST_F(GannetSearch, OnlyAnExactModelReplyCounts) {
    FakeGannet exact("127.3.0.8"), trailing("127.3.0.9");
    trailing.setModelReply("Gannet\r");
    FakeAnnouncer announcer({announcement("127.3.0.8"), announcement("127.3.0.9")});
    EXPECT_EQ(run(), (std::vector<std::string>{"127.3.0.8"}));
    EXPECT_EQ(trailing.configConnections(), 1);
}

TEST_F(GannetSearch, DefaultBroadcastTargetInsideANetworkNamespace) {
    // 255.255.255.255 is used only inside a namespace of this test's own.
    const int status = loomcan::testing::runInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        if (std::system("ip link set lo up && ip route add default dev lo") != 0) return 77;
        ::unsetenv("LOOMCAN_GANNET_BROADCAST");
        FakeGannet converter("127.0.0.9");
        FakeAnnouncer announcer({announcement("127.0.0.9")});
        EngineContext context;
        Thread_Search_Gannet search(context);
        search.start();
        search.waitFor();
        return search.count() == 1 && search.addressTexts()[0] == "127.0.0.9" ? 0 : 1;
    });
    if (status == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(status, 0);
}

TEST(GannetAnnouncement, ParsesOnlyWellFormedAddresses) {
    struct Case { std::string datagram; std::optional<std::string> address; };
    const Case cases[] = {
        {"ORVANEK2210,IP=192.168.0.20,", "192.168.0.20"},
        {"xxORVANEK2210 yy IP=10.0.0.5,MASK=255.0.0.0,", "10.0.0.5"},
        {"ORVANEK2210 IP=127.0.0.5", "127.0.0.5"},           // no comma: runs to the end
        {"ORVANEK2210 IP=127.0.0.5\r", std::nullopt},          // not an address
        {"ORVANEK2210 IP=10.0.0.300,", std::nullopt},          // out of range
        {"ORVANEK2210 IP=1.2.3,", std::nullopt},
        {"ORVANEK2210 IP=1.2.3.4.5,", std::nullopt},
        {"ORVANEK2210 IP=host.example,", std::nullopt},
        {"ORVANEK2210 IP=,", std::nullopt},
        {"ORVANEK2210 IP= 1.2.3.4,", std::nullopt},
        {"ORVANEK2210 no address", std::nullopt},
        {"IP=1.2.3.4, but no model", std::nullopt},
        {std::string("ORVANEK2210 IP=1.2.3.4\0,", 24), std::nullopt},
        {"ORVANEK2210" + std::string(400, 'x') + "IP=1.2.3.4,", std::nullopt},  // past the 400-byte read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram.substr(0, 40));
        EXPECT_EQ(Thread_Search_Gannet::parseAnnouncement(c.datagram), c.address);
    }
}

}  // namespace
}  // namespace loomcan::engine
