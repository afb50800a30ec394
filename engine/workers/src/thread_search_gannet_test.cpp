// The Ethernet converter search against scripted announcers and converters on loopback.
// These tests share UDP ports 54321 and 57188, so ctest runs them one at a time.
#include "loomcan/engine/thread_search_gannet.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "gannet_test_support.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

using gannet_testing::FakeAnnouncer;
using gannet_testing::FakeGannet;

// Builds a reply in the form parseAnnouncement accepts, with other fields on both sides of the
// address.
std::string announcement(const std::string& address) {
    return "ORVANEK2210 Gannet-E MAC=00:11:22:33:44:55,IP=" + address + ",MASK=255.255.255.0,";
}

class GannetSearch : public ::testing::Test {
protected:
    // Set again before each test of this fixture, because some tests overwrite the variable and
    // the environment belongs to the whole process.
    void SetUp() override { ::setenv("LOOMCAN_GANNET_BROADCAST", "127.255.255.255", 1); }
    // Runs one search to its end and returns the texts as copies, since the search object is gone
    // when the caller looks at them. Only the first count() entries are results.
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

// Covers duplicates and order together. The announcements arrive as .20, .5, .20, and the expected
// order is numeric.
TEST_F(GannetSearch, ConvertersComeBackInUnsignedOrderEachProbedOnce) {
    FakeGannet high("127.3.0.20"), low("127.3.0.5");
    ASSERT_TRUE(high.listening() && low.listening());
    FakeAnnouncer announcer({announcement("127.3.0.20"), announcement("127.3.0.5"), announcement("127.3.0.20")});
    // The search sends its request once, so the fakes must be ready before run() starts.
    ASSERT_TRUE(announcer.bound());
    EXPECT_EQ(run(), (std::vector<std::string>{"127.3.0.5", "127.3.0.20"}));
    EXPECT_EQ(announcer.lastRequest(), "ORVANEK2210,00\r");
    EXPECT_EQ(high.configConnections(), 1);  // announced twice, probed once
    EXPECT_EQ(low.configConnections(), 1);
}

// With no announcer m_replies stays empty, so the probing loop has nothing to connect to even
// though a converter is listening.
TEST_F(GannetSearch, SilenceGivesAnEmptyListWithoutConnecting) {
    FakeGannet converter("127.3.0.7");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(run().empty());
    // The lower bound shows that silence does not end the collecting early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(converter.configConnections(), 0);
}

TEST_F(GannetSearch, OnlyAnExactModelReplyCounts) {
    FakeGannet exact("127.3.0.8"), trailing("127.3.0.9");
    trailing.setModelReply("Gannet\r");
    FakeAnnouncer announcer({announcement("127.3.0.8"), announcement("127.3.0.9")});
    EXPECT_EQ(run(), (std::vector<std::string>{"127.3.0.8"}));
    // The one connection proves that this converter was probed and turned down for its reply, not
    // passed over earlier.
    EXPECT_EQ(trailing.configConnections(), 1);
}

TEST_F(GannetSearch, DefaultBroadcastTargetInsideANetworkNamespace) {
    // 255.255.255.255 is used only inside a namespace of this test's own.
    const int status = loomcan::testing::runInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        // A new network namespace starts with loopback down and no routes. The default route
        // through lo gives the broadcast a way out that stays inside the namespace.
        if (std::system("ip link set lo up && ip route add default dev lo") != 0) return 77;
        ::unsetenv("LOOMCAN_GANNET_BROADCAST");
        FakeGannet converter("127.0.0.9");
        FakeAnnouncer announcer({announcement("127.0.0.9")});
        EngineContext context;
        Thread_Search_Gannet search(context);
        search.start();
        search.waitFor();
        // The child reports by exit status: 0 for success, 1 for a wrong result and 77 where the
        // namespace could not be set up, which the parent turns into a skip.
        return search.count() == 1 && search.addressTexts()[0] == "127.0.0.9" ? 0 : 1;
    });
    if (status == 77) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(status, 0);
}

TEST(GannetAnnouncement, ParsesOnlyWellFormedAddresses) {
    struct Case { std::string datagram; std::optional<std::string> address; };
    // The case with an embedded NUL passes its length of 24, because a string built from the bare
    // literal would end at the NUL. In the last case "IP=" begins at offset 411, so the cut
    // removes it while the model name remains.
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

// A flood of announcements: only addresses in the target's network are taken, at most 64
// of them, and the search ends at its time limit however many of them fail to connect.
TEST_F(GannetSearch, AFloodOfAnnouncementsIsCappedFilteredAndTimeLimited) {
    std::vector<std::string> replies = {announcement("10.0.0.5"), announcement("192.168.0.20")};
    for (int i = 0; i < 150; ++i) replies.push_back(announcement("127.4." + std::to_string(i / 100) + "." + std::to_string(1 + i % 100)));
    FakeAnnouncer announcer(replies, 47012);  // a port of its own: no other plant answers
    ASSERT_TRUE(announcer.bound());
    ::setenv("LOOMCAN_GANNET_BROADCAST", "127.255.255.255:47012", 1);
    Thread_Search_Gannet search(m_context);
    search.setCollectMs(800);
    // Collecting ends at 800 ms, which leaves about 1700 ms for probing. Each failed address costs
    // a pause of up to a second before its second try, so only the first few of the 64 are
    // reached.
    search.setTimeLimitMs(2500);
    const auto start = std::chrono::steady_clock::now();
    search.start();
    search.waitFor();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_GE(took, std::chrono::milliseconds(2400));  // nothing listens: probing ran to the limit
    EXPECT_EQ(search.count(), 0);
    ASSERT_EQ(search.announced().size(), Thread_Search_Gannet::kMaxConverters);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    for (const auto& a : search.announced()) EXPECT_EQ(a.rfind("127.4.", 0), 0u) << a;
}

// The discovery port is part of the setting: a plant on a port of its own is found there,
// and converters on the default port are not asked.
TEST_F(GannetSearch, TheBroadcastSettingMayNameTheDiscoveryPort) {
    // Both converters are listening, so only the port that the request goes to decides which one
    // is found.
    FakeGannet own("127.3.0.30"), other("127.3.0.31");
    FakeAnnouncer ownAnnouncer({announcement("127.3.0.30")}, 47011);
    FakeAnnouncer defaultAnnouncer({announcement("127.3.0.31")});
    ASSERT_TRUE(ownAnnouncer.bound() && defaultAnnouncer.bound());
    ::setenv("LOOMCAN_GANNET_BROADCAST", "127.255.255.255:47011", 1);
    EXPECT_EQ(run(), (std::vector<std::string>{"127.3.0.30"}));
    // Zero requests shows that the default port was not asked at all, rather than asked and its
    // answer dropped.
    EXPECT_EQ(defaultAnnouncer.requests(), 0);
    EXPECT_EQ(other.configConnections(), 0);
}

TEST(GannetTarget, SettingAndAcceptedNetworks) {
    using Target = Thread_Search_Gannet::Target;
    // An empty target means that the setting must be rejected. The first case has no port and so
    // checks the default, 57188; the rejected ones include an empty port, zero, one above 65535, a
    // letter among the digits and a host name.
    struct TargetCase { std::string text; std::optional<std::pair<std::uint32_t, std::uint16_t>> target; };
    const TargetCase targets[] = {
        {"255.255.255.255", std::pair{0xFFFFFFFFu, std::uint16_t{57188}}},
        {"127.255.255.255:40000", std::pair{0x7FFFFFFFu, std::uint16_t{40000}}},
        {"127.255.255.255:", std::nullopt}, {"127.255.255.255:0", std::nullopt},
        {"127.255.255.255:65536", std::nullopt}, {"127.255.255.255:12a", std::nullopt},
        {"localhost:57188", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : targets) {
        SCOPED_TRACE(c.text);
        const std::optional<Target> t = Thread_Search_Gannet::parseTarget(c.text);
        // An assertion, because the comparison below dereferences c.target and needs both sides to
        // hold a value.
        ASSERT_EQ(t.has_value(), c.target.has_value());
        if (t) {
            EXPECT_EQ(std::pair(t->address, t->port), *c.target);
        }
    }

    const std::vector<platform::Ipv4Network> local = {{0x7F000001, 0xFF000000, 0},
                                                      {0xC0A80114, 0xFFFFFF00, 0xC0A801FF}};
    struct NetCase { std::uint32_t target; std::vector<std::uint32_t> in, out; };
    const NetCase nets[] = {
        {0xFFFFFFFF, {0x7F00000A, 0xC0A80105}, {0x0A000005, 0xC0A80205}},       // the local networks
        {0x7FFFFFFF, {0x7F00000A, 0x7F040001}, {0x0A000005, 0xC0A80105}},       // 127.0.0.0/8
        {0xC0A801FF, {0xC0A80105}, {0xC0A80005, 0x7F00000A}},                   // an interface's broadcast
        {0x0AFFFFFF, {0x0A000005}, {0x0B000005}},                               // 10.0.0.0/8 by its class
        {0xAC10FFFF, {0xAC100105}, {0xAC110105}},                               // 172.16.0.0/16
        {0xC0A80214, {0xC0A80214}, {0xC0A80215}},                               // a host address: only itself
    };
    for (const auto& c : nets) {
        SCOPED_TRACE(platform::ipv4Text(c.target));
        const auto accepted = Thread_Search_Gannet::acceptedNetworks(c.target, local);
        // An address counts as accepted if at least one returned network contains it, the same
        // rule that collect applies.
        auto inside = [&](std::uint32_t a) {
            return std::any_of(accepted.begin(), accepted.end(), [&](const auto& n) { return n.contains(a); });
        };
        for (auto a : c.in) EXPECT_TRUE(inside(a)) << platform::ipv4Text(a);
        for (auto a : c.out) EXPECT_FALSE(inside(a)) << platform::ipv4Text(a);
    }
}

}  // namespace
}  // namespace loomcan::engine
