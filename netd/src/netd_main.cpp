// loomcan-netd: offers the LoomCAN ports to other machines over TCP, as buses
// "loomcan<N>" in the element protocol of CAN network daemons (raw mode).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "access.h"
#include "server.h"
#include "tool_main.h"

using namespace loomcan;

// Reads the command line into local variables, turns the text among them into checked addresses,
// networks and users, and runs a network server with the result until a stop is requested. The
// work happens in the lambda given to runTool, which captures those variables by reference and so
// must run only after parsing has filled them. Each conversion there can fail, and the first
// failure ends the program with the usage status before any server exists. Only a failed start
// gives the other failure status.
int main(int argc, char** argv) {
    CLI::App app{"Offer the LoomCAN ports over the network (buses loomcan0, loomcan1, ...).", "loomcan-netd"};
    std::string listenText = "127.0.0.1:29536";
    std::vector<std::string> allowTexts;
    unsigned maxClients = 16;
    // 1 << 20 is 1,048,576 bytes; the range check on the option accepts 4,096 up to 64 << 20,
    // which is 67,108,864.
    std::size_t maxBacklog = 1 << 20;
    unsigned handshakeMs = 10'000;
    bool beacon = false;
    std::vector<std::string> allowUsers;
    bool allowAnyUser = false;
    unsigned idleSeconds = 600;
    app.add_option("--listen", listenText, "address and port to listen on (IPv4)")->capture_default_str();
    app.add_option("--allow", allowTexts,
                   "network that may connect, ADDR/BITS (repeatable); default 127.0.0.0/8, and required when "
                   "listening on another address than loopback");
    app.add_option("--max-clients", maxClients, "most clients at once")->check(CLI::Range(1u, 256u))->capture_default_str();
    app.add_option("--max-backlog", maxBacklog, "bytes a client may leave unread before it is dropped")
        ->check(CLI::Range(std::size_t{4096}, std::size_t{64} << 20))
        ->capture_default_str();
    app.add_option("--handshake-timeout", handshakeMs, "milliseconds a client has to open a bus")
        ->check(CLI::Range(100u, 600'000u))
        ->capture_default_str();
    app.add_option("--allow-user", allowUsers,
                   "user (name or uid) whose programs on this machine may connect besides loomcan-netd's own user "
                   "(repeatable); without it a connection from this machine is served only when its socket belongs "
                   "to loomcan-netd's own user");
    app.add_flag("--allow-any-user", allowAnyUser, "serve connections from this machine whoever owns them");
    // The range starts at 0 so that the "never" value passes the check; its top, 604,800 seconds,
    // is seven days.
    app.add_option("--idle-timeout", idleSeconds,
                   "seconds after which a client that sent nothing and took no frame is closed (0: never)")
        ->check(CLI::Range(0u, 604'800u))
        ->capture_default_str();
    app.add_flag("--beacon", beacon, "announce the buses with a UDP beacon on the listening network every 2 s");
    app.footer("Exit status: 0 stopped by SIGINT or SIGTERM, 1 could not listen, 2 malformed arguments.");
    tools::addVersionFlag(app);

    return tools::runTool(app, argc, argv, [&] {
        auto listen = netd::parseListenAddress(listenText);
        if (!listen) return tools::reportError(app, listen.error().what, tools::kExitUsage);
        std::vector<platform::Ipv4Network> networks;
        // Stops at the first entry that does not parse, so a list with one bad network is refused
        // whole rather than applied in part.
        for (const auto& t : allowTexts) {
            auto n = netd::parseAllowedNetwork(t);
            if (!n) return tools::reportError(app, n.error().what, tools::kExitUsage);
            networks.push_back(*n);
        }
        // Takes the listening address as well, since whether an empty list is acceptable depends
        // on it; well-formed options can therefore still be refused here.
        auto allow = netd::AllowList::make(networks, *listen);
        if (!allow) return tools::reportError(app, allow.error().what, tools::kExitUsage);
        // The effective uid, not the real one, counts as the daemon's own user, which matters if
        // the two differ.
        auto users = netd::UserPolicy::make(::geteuid(), allowUsers, allowAnyUser);
        if (!users) return tools::reportError(app, users.error().what, tools::kExitUsage);
        netd::ServerOptions options;
        options.users = *users;
        options.idleTimeout = std::chrono::seconds(idleSeconds);
        options.listen = *listen;
        options.allow = *allow;
        options.maxClients = maxClients;
        options.maxBacklogBytes = maxBacklog;
        options.handshakeTimeout = std::chrono::milliseconds(handshakeMs);
        options.beacon = beacon;
        // Comes before start() so that a stop signal arriving while the server is being set up is
        // already handled.
        tools::catchStopSignals();
        netd::Server server(options);
        if (auto st = server.start(); !st) return tools::reportError(app, st.error().text(), tools::kExitFailure);
        // Blocks here; the callback is how the server learns of a stop request, and a normal
        // return leads to exit status 0.
        server.run([] { return tools::stopRequested(); });
        return 0;
    });
}
