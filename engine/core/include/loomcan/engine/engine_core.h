#pragma once
// The engine's life from start to close, independent of any window: the engine-wide
// objects, the worker tables, and what the hub's version and status words say on the way
// (512 and 10001 at start, 10002 once the mapping is published, 10000 and 0 after close).
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

inline constexpr std::uint32_t kEngineVersion = 512;
inline constexpr std::uint32_t kStatusStopped = 10000;
inline constexpr std::uint32_t kStatusStarting = 10001;
inline constexpr std::uint32_t kStatusReady = 10002;

class EngineCore {
public:
    static constexpr std::size_t kTableSize = 50;
    using WorkerTable = std::array<std::unique_ptr<TWorkerBase>, kTableSize>;

    EngineCore();
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;
    ~EngineCore();

    // Start-up, in order: trace hook, worker tables cleared, engine-wide locks, the
    // engine-wide logger on a fresh "<state dir>/Logger.txt", status 10001, version 512.
    void create();
    // Builds the mapping and starts the workers. Until the hardware families exist the
    // mapping is empty: empty tables and status 10002.
    void start();
    // Asks every worker to terminate, then waits for each (table order Gannet, Dunlin,
    // Plover, Tarrock, Corvina; index 0-49), then status 10000 and version 0. Workers
    // waiting for the main thread give up when asked to terminate, so this never deadlocks.
    void close();
    bool closed() const { return m_closed; }

    EngineContext& context() { return m_context; }
    WorkerTable& gannetWorkers() { return m_gannet; }
    WorkerTable& dunlinWorkers() { return m_dunlin; }
    WorkerTable& ploverWorkers() { return m_plover; }
    WorkerTable& tarrockWorkers() { return m_tarrock; }
    WorkerTable& corvinaWorkers() { return m_corvina; }

    // Writes the module info and mapping tables, then status 10002.
    void publishEmptyMapping();

private:
    std::array<WorkerTable*, 5> tables() { return {&m_gannet, &m_dunlin, &m_plover, &m_tarrock, &m_corvina}; }

    EngineContext m_context;
    WorkerTable m_gannet, m_dunlin, m_plover, m_tarrock, m_corvina;
    bool m_closed = false;
};

}  // namespace loomcan::engine
