#pragma once
// Thread_Search_Dunlin_Plover finds the converters behind COM ports 1-254 in three passes:
// Dunlin at 921600 baud and Plover at 115200 baud (every port that opens is sent "S"; a
// reply line beginning "!" lists it), then Tarrock modules through a private copy of the
// high-speed USB driver library (probe (q, 1, 0, 0): 0 one CAN port, 1 two). Each pass
// closes every port it opened before the next begins.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/load_tarrock.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

struct TarrockModuleEntry {
    std::string model;       // "Tarrock-1" or "Tarrock-2"
    std::uint8_t comPort = 0;
    std::uint8_t canPorts = 0;
};

class Thread_Search_Dunlin_Plover final : public WorkerThread {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 254;
    static constexpr std::size_t kMaxEntries = 255;

    explicit Thread_Search_Dunlin_Plover(EngineContext& context);
    ~Thread_Search_Dunlin_Plover() override;

    bool done() const { return m_done.load(std::memory_order_acquire); }
    std::uint8_t progress() const { return m_progress.load(std::memory_order_relaxed); }
    // Results, valid once done().
    std::uint8_t dunlinCount() const { return m_dunlinCount; }
    const std::array<std::uint8_t, kMaxEntries>& dunlinPorts() const { return m_dunlin; }
    std::uint8_t ploverCount() const { return m_ploverCount; }
    const std::array<std::uint8_t, kMaxEntries>& ploverPorts() const { return m_plover; }
    std::uint8_t tarrockCount() const { return m_tarrockCount; }
    const std::array<TarrockModuleEntry, kMaxEntries>& tarrockModules() const { return m_tarrock; }
    const std::string& lastFoundComPort() const { return m_lastFound; }

protected:
    void execute() override;

private:
    void serialPass(std::uint32_t baudRate, std::uint8_t firstState, int progressBase,
                    std::array<std::uint8_t, kMaxEntries>& list, std::uint8_t& count);
    void tarrockPass(int loadResult);
    void traceState(int state);

    EngineContext& m_context;
    TLoadTarrockAPI m_loader;
    std::array<std::uint8_t, kMaxEntries> m_dunlin{}, m_plover{};
    std::array<TarrockModuleEntry, kMaxEntries> m_tarrock{};
    std::uint8_t m_dunlinCount = 0, m_ploverCount = 0, m_tarrockCount = 0;
    std::string m_lastFound;
    std::atomic<std::uint8_t> m_progress{0};
    std::atomic<bool> m_done{false};
};

}  // namespace loomcan::engine
