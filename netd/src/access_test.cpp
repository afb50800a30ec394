#include "access.h"

#include <gtest/gtest.h>

namespace loomcan::netd {
namespace {

TEST(ListenAddress, TakesIpv4AndPort) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:29536", true, 0x7F000001, 29536}, {"0.0.0.0:1", true, 0, 1},
        {"10.1.2.3", true, 0x0A010203, kDefaultPort}, {":4000", true, 0x7F000001, 4000},
        {"10.1.2.3:0", true, 0x0A010203, 0}, {"10.1.2.3:65536", false, 0, 0}, {"host:80", false, 0, 0},
        {"10.1.2:80", false, 0, 0}, {"[::1]:80", false, 0, 0}, {"10.1.2.3:+80", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseListenAddress(c.text);
        ASSERT_EQ(got.ok(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got->address, c.address);
        EXPECT_EQ(got->port, c.port);
    }
}

TEST(AllowList, LoopbackOnlyUnlessNetworksAreGiven) {
    const ListenAddress loopback{0x7F000001, kDefaultPort}, external{0x0A000001, kDefaultPort};
    auto byDefault = AllowList::make({}, loopback);
    ASSERT_TRUE(byDefault.ok());
    EXPECT_TRUE(byDefault->allows(0x7F000001));
    EXPECT_TRUE(byDefault->allows(0x7F0000FE));
    EXPECT_FALSE(byDefault->allows(0x0A000002));
    // Listening beyond this machine needs the networks said.
    EXPECT_FALSE(AllowList::make({}, external).ok());

    auto lab = parseAllowedNetwork("10.1.0.0/16"), one = parseAllowedNetwork("192.168.5.7");
    ASSERT_TRUE(lab.ok());
    ASSERT_TRUE(one.ok());
    auto given = AllowList::make({*lab, *one}, external);
    ASSERT_TRUE(given.ok());
    struct Case {
        std::uint32_t peer;
        bool allowed;
    };
    const Case cases[] = {{0x0A010001, true}, {0x0A01FFFF, true}, {0x0A020001, false},
                          {0xC0A80507, true}, {0xC0A80508, false}, {0x7F000001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ipv4Text(c.peer));
        EXPECT_EQ(given->allows(c.peer), c.allowed);
    }
    for (const char* bad : {"10.1.0.0/33", "10.1.0.1/16", "10.1.0.0/", "net/8", "10.0.0.0/8x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseAllowedNetwork(bad).ok());
    }
    EXPECT_TRUE(parseAllowedNetwork("0.0.0.0/0").ok());
}

}  // namespace
}  // namespace loomcan::netd
