#pragma once
// Thread_Search_Gannet finds Gannet converters: a UDP announcement request to the
// broadcast target (LOOMCAN_GANNET_BROADCAST: "address" or "address:port", default
// 255.255.255.255 port 57188) from local port 54321, three seconds of collecting
// announcements, then a TCP probe ("99#PM" on port 10000, the reply must be exactly
// "Gannet") of each announced address once. The result is sorted as unsigned 32-bit numbers.
//
// Bounded against whatever answers:
// - only addresses inside the target's network are taken (the others are traced and
//   ignored): for 255.255.255.255 the networks of the local interfaces that are up; for the
//   broadcast address of a local interface that interface's network; otherwise, when the
//   target is the broadcast address of its class A, B or C network, that network (so
//   127.255.255.255 means 127.0.0.0/8), and any other target names only itself;
// - at most kMaxConverters distinct addresses are taken from one search; later ones are
//   traced and ignored;
// - the whole search ends after kTimeLimitMs (collecting and probing; the probes of
//   addresses not reached by then are skipped).
// When port 54321 is taken (another engine searching on this machine), the request goes out
// from a port the system picks: converters answer the port a request came from.
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/worker.h"
#include "loomcan/platform/net.h"

namespace loomcan::engine {

class Thread_Search_Gannet final : public WorkerThread {
public:
    static constexpr std::uint16_t kAnnouncePort = 57188;
    static constexpr std::uint16_t kLocalPort = 54321;
    static constexpr std::size_t kMaxDatagram = 400;
    static constexpr std::size_t kMaxFound = 255;
    static constexpr std::size_t kMaxConverters = 64;
    static constexpr int kTimeLimitMs = 10000;
    // "ORVANEK2210,00" and CR.
    static const std::string kRequest;

    explicit Thread_Search_Gannet(EngineContext& context);
    ~Thread_Search_Gannet() override;

    // The address an announcement names, or nothing: the datagram must contain
    // "ORVANEK2210" and "IP=" followed by the address up to the next "," (or the end);
    // only a strict dotted IPv4 address ("a.b.c.d", 0-255) counts, so a datagram can never
    // make the engine connect anywhere but the address it names.
    static std::optional<std::string> parseAnnouncement(const std::string& datagram);

    // LOOMCAN_GANNET_BROADCAST: a strict dotted address, optionally ":port" (1-65535).
    struct Target {
        std::uint32_t address = 0;
        std::uint16_t port = kAnnouncePort;
    };
    static std::optional<Target> parseTarget(const std::string& text);
    // The networks whose addresses are taken when requests go to `target` (rules above).
    static std::vector<platform::Ipv4Network> acceptedNetworks(std::uint32_t target,
                                                               const std::vector<platform::Ipv4Network>& local);

    // Results, valid once done() is true.
    bool done() const { return m_done.load(std::memory_order_acquire); }
    std::uint8_t progress() const { return m_progress.load(std::memory_order_relaxed); }
    std::uint8_t count() const { return m_count; }
    const std::array<std::uint32_t, kMaxFound>& addresses() const { return m_addresses; }
    const std::array<std::string, kMaxFound>& addressTexts() const { return m_texts; }

    // The distinct addresses taken for probing, valid once done() is true.
    const std::vector<std::string>& announced() const { return m_replies; }

    // How long announcements are collected (3000 ms) and the whole search may take
    // (kTimeLimitMs); tests may shorten them.
    void setCollectMs(int ms) { m_collectMs = ms; }
    void setTimeLimitMs(int ms) { m_timeLimitMs = ms; }

protected:
    void execute() override;

private:
    bool probe(const std::string& address, std::chrono::steady_clock::time_point deadline);
    void collect(const platform::Datagram& datagram, const std::vector<platform::Ipv4Network>& networks);
    void trace(std::uint16_t id, const std::string& text);

    EngineContext& m_context;
    std::vector<std::string> m_replies;
    std::array<std::uint32_t, kMaxFound> m_addresses{};
    std::array<std::string, kMaxFound> m_texts{};
    std::uint8_t m_count = 0;
    std::atomic<std::uint8_t> m_progress{0};
    std::atomic<bool> m_done{false};
    int m_collectMs = 3000;
    int m_timeLimitMs = kTimeLimitMs;
    bool m_tracedFull = false;
};

}  // namespace loomcan::engine
