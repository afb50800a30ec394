/*
 * Checks the parsers and policies with tables of inputs, and the socket lookup and admission
 * against the running kernel. LoopbackPair opens a real TCP connection inside the process, and its
 * two addresses are what tcpSocketInfo and admit are asked about. Since the process owns both
 * ends, the expected owner is its own effective uid, and a refusal is provoked by building a
 * policy for a different one. The tests therefore need a kernel that answers TCP socket
 * diagnostics and a passwd entry for root.
 */
#include "access.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "loomcan/platform/sys_call.h"

namespace loomcan::netd {
namespace {

TEST(ListenAddress, TakesIpv4AndPort) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
        std::uint16_t port;
    };
    // Each refused text fails at a different point: 65536 has an acceptable length but is above
    // the maximum, "+80" has a character that is no digit, and "[::1]:80" splits at its last
    // colon, leaving a host that is not dotted IPv4.
    const Case cases[] = {
        {"127.0.0.1:29536", true, 0x7F000001, 29536},
        {"0.0.0.0:1", true, 0, 1},
        {"10.1.2.3", true, 0x0A010203, kDefaultPort},
        {":4000", true, 0x7F000001, 4000},
        {"10.1.2.3:0", true, 0x0A010203, 0},
        {"10.1.2.3:65536", false, 0, 0},
        {"host:80", false, 0, 0},
        {"10.1.2:80", false, 0, 0},
        {"[::1]:80", false, 0, 0},
        {"10.1.2.3:+80", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseListenAddress(c.text);
        ASSERT_EQ(got.ok(), c.ok);
        // A failed result holds no address to compare.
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
    const Case cases[] = {{0x0A010001, true}, {0x0A01FFFF, true},  {0x0A020001, false},
                          {0xC0A80507, true}, {0xC0A80508, false}, {0x7F000001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ipv4Text(c.peer));
        EXPECT_EQ(given->allows(c.peer), c.allowed);
    }
    // In turn: a prefix above 32, an address bit beyond the prefix, an empty prefix, a host that
    // is no address, and a trailing letter.
    for (const char* bad : {"10.1.0.0/33", "10.1.0.1/16", "10.1.0.0/", "net/8", "10.0.0.0/8x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseAllowedNetwork(bad).ok());
    }
    // A prefix of 0 is valid and takes the branch that avoids a shift by 32.
    EXPECT_TRUE(parseAllowedNetwork("0.0.0.0/0").ok());
}

// A connection on loopback inside this process: the listener, the connecting socket and
// the accepted one, with their addresses.
struct LoopbackPair {
    platform::UniqueFd listener, client, accepted;
    sockaddr_in server{}, clientAddress{};

    // On a failed step the constructor returns early and leaves `accepted` invalid, so each test
    // must check accepted.valid() before it uses the addresses.
    LoopbackPair() {
        listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        server.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one; getsockname then stores it in `server`
        // for the connect below.
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof server;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&server), len) != 0 || ::listen(listener.get(), 4) != 0)
            return;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &len);
        client = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The kernel completes the connection into the listen queue, so connect can return before
        // accept4 is called and one thread is enough.
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return;
        len = sizeof clientAddress;
        ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientAddress), &len);
        accepted = platform::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

TEST(TcpSocketInfo, TellsTheOwnerOfEitherEndOfALocalConnection) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.accepted.valid());
    for (const bool clientEnd : {true, false}) {
        SCOPED_TRACE(clientEnd ? "the connecting end" : "the accepted end");
        // The first argument is the end being asked about, so swapping the two addresses selects
        // the other socket of the same connection.
        auto info =
            clientEnd ? tcpSocketInfo(pair.clientAddress, pair.server) : tcpSocketInfo(pair.server, pair.clientAddress);
        ASSERT_TRUE(info.ok()) << info.error().text();
        EXPECT_EQ(info->uid, ::geteuid());
        EXPECT_NE(info->inode, 0u);
        EXPECT_EQ(info->state, 1);  // established
    }
    // No socket has these addresses.
    sockaddr_in nowhere = pair.clientAddress;
    // XOR with a nonzero constant always gives a different port: 40000 (0x9C40) becomes 50714
    // (0xC61A). The swaps to host order and back keep the result in network order.
    nowhere.sin_port = htons(static_cast<std::uint16_t>(ntohs(nowhere.sin_port) ^ 0x5A5A));
    const auto none = tcpSocketInfo(nowhere, pair.server);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code, ENOENT);
}

TEST(UserPolicy, ServesItsOwnUserAndThoseNamed) {
    auto own = UserPolicy::make(1000, {}, false);
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(own->allows(1000));
    EXPECT_FALSE(own->allows(0));
    EXPECT_FALSE(own->allows(65534));

    // Covers the three ways in: "root" is looked up and gives 0, "4242" is taken as a number, and
    // "1000" repeats the server's own user.
    auto named = UserPolicy::make(1000, {"root", "4242", "1000"}, false);
    ASSERT_TRUE(named.ok()) << named.error().what;
    for (uid_t uid : {1000u, 0u, 4242u}) EXPECT_TRUE(named->allows(uid)) << uid;
    EXPECT_FALSE(named->allows(4243));
    // rfind from position 0 is a prefix test; the plural appears because more than one distinct
    // user is served.
    EXPECT_EQ(named->text().rfind("users ", 0), 0u) << named->text();
    EXPECT_NE(named->text().find("root"), std::string::npos) << named->text();

    auto any = UserPolicy::make(1000, {}, true);
    ASSERT_TRUE(any.ok());
    EXPECT_TRUE(any->allows(12345));
    EXPECT_EQ(any->text(), "every user");

    // The ten-digit number is the reserved uid and is refused outright; the eleven-digit one is
    // too long to count as a number and is looked up as a name.
    for (const char* bad : {"no-such-user-here", "", "4294967295", "99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UserPolicy::make(1000, {bad}, false).ok());
    }
}

TEST(Admission, ALocalPeerIsServedOnlyWhenItsSocketsOwnerIs) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.accepted.valid());
    // Picks a uid that differs from the process's own even when the tests run as 4242.
    const uid_t me = ::geteuid(), stranger = me == 4242 ? 4243 : 4242;

    auto mine = UserPolicy::make(me, {}, false);
    ASSERT_TRUE(mine.ok());
    const auto served = admit(*mine, pair.server, pair.clientAddress);
    EXPECT_TRUE(served.served) << served.reason;

    // A server of another user refuses this process's connection, and says why.
    auto theirs = UserPolicy::make(stranger, {}, false);
    ASSERT_TRUE(theirs.ok());
    const auto refused = admit(*theirs, pair.server, pair.clientAddress);
    EXPECT_FALSE(refused.served);
    EXPECT_NE(refused.reason.find("its socket belongs to " + userText(me)), std::string::npos) << refused.reason;
    EXPECT_NE(refused.reply.find("not served"), std::string::npos) << refused.reply;
    // The process's uid, passed as a decimal string, turns the refusal above into service.
    EXPECT_TRUE(
        admit(*UserPolicy::make(stranger, {std::to_string(me)}, false), pair.server, pair.clientAddress).served);
    EXPECT_TRUE(admit(*UserPolicy::make(stranger, {}, true), pair.server, pair.clientAddress).served);

    // A peer on another machine is left to the allow-list.
    sockaddr_in far = pair.clientAddress;
    // An address reserved for documentation, so no interface here should have it. `theirs` refuses
    // this process, so being served shows that the owner was never asked about.
    far.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    EXPECT_TRUE(admit(*theirs, pair.server, far).served);

    // A local peer whose socket is gone cannot be vouched for.
    pair.client.reset();
    // `mine` would accept this user, so the refusal comes from the missing owner alone. It holds
    // whether the kernel no longer finds the socket or reports it with inode 0. This check must
    // stay last, because the ones above need the client open.
    const auto gone = admit(*mine, pair.server, pair.clientAddress);
    EXPECT_FALSE(gone.served);
    EXPECT_NE(gone.reason.find("unknown"), std::string::npos) << gone.reason;
}

}  // namespace
}  // namespace loomcan::netd
