#pragma once
// The engine's life from start to close, independent of any window: the engine-wide
// objects, the device search, the LoomCAN mapping with its workers, and what the hub's
// version and status words say on the way (512 and 10001 at start and while searching,
// 10002 once the mapping is published, 10000 and 0 after close).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/port_mapping.h"
#include "loomcan/engine/port_view.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

class Thread_Search_Gannet;
class Thread_Search_Dunlin_Plover;
class Thread_Search_CORVINA;

inline constexpr std::uint32_t kEngineVersion = 512;
inline constexpr std::uint32_t kStatusStopped = 10000;
inline constexpr std::uint32_t kStatusStarting = 10001;
inline constexpr std::uint32_t kStatusReady = 10002;

// What the engine shows, implemented by the main window (and by nothing when headless).
// Every call comes on the main thread.
class EngineView {
public:
    virtual ~EngineView() = default;
    // A page for a worker; its PortView draws the worker's traffic.
    virtual std::shared_ptr<PortView> addWorkerPage(TWorkerBase& worker, const std::string& caption) = 0;
    // Removes every worker page (the workers are stopped already).
    virtual void removeWorkerPages() = 0;
    virtual void clearMapping() = 0;
    virtual void showMapping(const MappingPlan& plan) = 0;
    virtual void searchStarted() = 0;
    // Combined progress of the three searches; `done` once all have finished.
    virtual void searchProgress(int percent, bool done) = 0;
};

// What the completion check reads from the three searches.
struct SearchProgress {
    int ethernet = 0, pci = 0, com = 0;
    bool ethernetDone = false, pciDone = false, comDone = false;
};

class EngineCore {
public:
    static constexpr std::size_t kTableSize = 50;
    using WorkerTable = std::array<std::unique_ptr<TWorkerBase>, kTableSize>;

    EngineCore();
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;
    ~EngineCore();

    // Where the mapping and pages are shown; null (the default) shows nothing.
    void setView(EngineView* view) { m_view = view; }

    // Start-up, in order: trace hook, worker tables cleared, engine-wide locks, the
    // engine-wide logger on a fresh "<state dir>/Logger.txt", status 10001, version 512.
    void create();
    // Maps the hardware of the searched-device file, or starts a search when there is no
    // usable file.
    void start();
    // A fresh device search: workers of an earlier mapping are stopped and their pages
    // removed, three new search threads start, status 10001.
    void startSearch();
    bool searching() const { return m_searching; }
    // The completion check, run every second while searching: publishes the mapping and
    // writes the searched-device file once all three searches are done. Returns the
    // combined progress.
    int checkSearch();
    // Tests stand in for the progress and done flags of the running searches (an empty
    // function reads the searches again). Results still come from the search threads.
    void overrideSearchProgress(std::function<SearchProgress()> source) { m_progressOverride = std::move(source); }

    // Stops the workers of the current mapping, then maps `hardware`, starts one worker per
    // port and publishes the tables and status 10002.
    void applyMapping(const HardwareList& hardware);
    const MappingPlan& mapping() const { return m_plan; }

    // Asks every worker to terminate, then waits for each (table order Gannet, Dunlin,
    // Plover, Tarrock, Corvina; index 0-49), ends the hardware watcher, then status 10000
    // and version 0. Workers waiting for the main thread give up when asked to terminate,
    // so this never deadlocks.
    void close();
    bool closed() const { return m_closed; }

    EngineContext& context() { return m_context; }
    WorkerTable& gannetWorkers() { return m_gannet; }
    WorkerTable& dunlinWorkers() { return m_dunlin; }
    WorkerTable& ploverWorkers() { return m_plover; }
    WorkerTable& tarrockWorkers() { return m_tarrock; }
    WorkerTable& corvinaWorkers() { return m_corvina; }
    // The worker serving a LoomCAN port, or null.
    TWorkerBase* workerForPort(std::uint8_t port);

private:
    std::array<WorkerTable*, 5> tables() { return {&m_gannet, &m_dunlin, &m_plover, &m_tarrock, &m_corvina}; }
    void terminateAndWait();
    void stopWorkers();
    void launch(const MappedPort& m, const HardwareList& hardware);
    HardwareList searchResult() const;
    SearchProgress readSearchProgress() const;

    EngineContext m_context;
    EngineView* m_view = nullptr;
    WorkerTable m_gannet, m_dunlin, m_plover, m_tarrock, m_corvina;
    MappingPlan m_plan;
    std::unique_ptr<Thread_Search_Gannet> m_searchGannet;
    std::unique_ptr<Thread_Search_Dunlin_Plover> m_searchSerial;
    std::unique_ptr<Thread_Search_CORVINA> m_searchBoards;
    std::function<SearchProgress()> m_progressOverride;
    bool m_searching = false;
    bool m_closed = false;
};

}  // namespace loomcan::engine
