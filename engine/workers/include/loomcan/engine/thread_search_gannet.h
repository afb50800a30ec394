#pragma once
// Thread_Search_Gannet finds Gannet converters: a UDP announcement request to the
// broadcast target (LOOMCAN_GANNET_BROADCAST, default 255.255.255.255) port 57188 from
// local port 54321, three seconds of collecting announcements, then a TCP probe ("99#PM"
// on port 10000, the reply must be exactly "Gannet") of each announced address once. The
// result is sorted as unsigned 32-bit numbers.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

class Thread_Search_Gannet final : public WorkerThread {
public:
    static constexpr std::uint16_t kAnnouncePort = 57188;
    static constexpr std::uint16_t kLocalPort = 54321;
    static constexpr std::size_t kMaxDatagram = 400;
    static constexpr std::size_t kMaxFound = 255;
    // "ORVANEK2210,00" and CR.
    static const std::string kRequest;

    explicit Thread_Search_Gannet(EngineContext& context);
    ~Thread_Search_Gannet() override;

    // The address an announcement names, or nothing: the datagram must contain
    // "ORVANEK2210" and "IP=" followed by the address up to the next "," (or the end);
    // only a strict dotted IPv4 address ("a.b.c.d", 0-255) counts, so a datagram can never
    // make the engine connect anywhere but the address it names.
    static std::optional<std::string> parseAnnouncement(const std::string& datagram);

    // Results, valid once done() is true.
    bool done() const { return m_done.load(std::memory_order_acquire); }
    std::uint8_t progress() const { return m_progress.load(std::memory_order_relaxed); }
    std::uint8_t count() const { return m_count; }
    const std::array<std::uint32_t, kMaxFound>& addresses() const { return m_addresses; }
    const std::array<std::string, kMaxFound>& addressTexts() const { return m_texts; }

    // How long announcements are collected (3000 ms; tests may shorten it).
    void setCollectMs(int ms) { m_collectMs = ms; }

protected:
    void execute() override;

private:
    bool probe(const std::string& address);
    void trace(std::uint16_t id, const std::string& text);

    EngineContext& m_context;
    std::vector<std::string> m_replies;
    std::array<std::uint32_t, kMaxFound> m_addresses{};
    std::array<std::string, kMaxFound> m_texts{};
    std::uint8_t m_count = 0;
    std::atomic<std::uint8_t> m_progress{0};
    std::atomic<bool> m_done{false};
    int m_collectMs = 3000;
};

}  // namespace loomcan::engine
