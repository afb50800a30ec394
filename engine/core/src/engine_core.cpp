/*
 * Brings the engine up, recalls or searches for its hardware, and runs a worker for each mapped
 * CAN port. After create(), start() either maps a saved device list at once or begins a search,
 * which then advances only through repeated checkSearch() calls. Both routes end in
 * applyMapping(), which ends the old workers, builds the plan, fills the five family tables,
 * publishes the mapping and starts the new workers last. close() ends the workers and the hardware
 * watcher before it reports the engine as stopped.
 */
#include "loomcan/engine/engine_core.h"

#include <unistd.h>

#include <cstdio>

#include "loomcan/bobbin.h"
#include "loomcan/engine/globals.h"
#include "loomcan/engine/logger.h"
#include "loomcan/engine/searched_devices.h"
#include "loomcan/engine/thread_corvina.h"
#include "loomcan/engine/thread_gannet.h"
#include "loomcan/engine/thread_search_dunlin_plover.h"
#include "loomcan/engine/thread_search_gannet.h"
#include "loomcan/engine/thread_serial_converter.h"
#include "loomcan/engine/thread_tarrock.h"
#include "loomcan/platform/paths.h"

namespace loomcan::engine {

EngineCore::EngineCore() = default;

EngineCore::~EngineCore() {
    // An explicit close() has already ended the threads and written the stopped status, so it is
    // not repeated here.
    if (!m_closed) close();
}

void EngineCore::create() {
    m_context.trace.load(platform::driverDirectory());
    for (auto* table : tables())
        for (auto& worker : *table) worker.reset();
    if (auto state = platform::stateDirectory()) {
        // unlink removes a link planted there, never what it points to.
        const std::string loggerFile = *state + "/Logger.txt";
        ::unlink(loggerFile.c_str());
        engineLogger().SetFileName(loggerFile);
    } else {
        std::fprintf(stderr, "spindle: the engine log is off: %s\n", state.error().text().c_str());
    }
    BOBN_WriteStatus(kStatusStarting);
    BOBN_WriteVer(kEngineVersion);
}

void EngineCore::start() {
    HardwareList hardware;
    if (LoadSearchedDevices(searchedDeviceFilePath(), hardware)) {
        if (m_view != nullptr) m_view->clearMapping();
        applyMapping(hardware);
    } else {
        startSearch();
    }
}

// Two passes on purpose: all workers are asked before the first wait, so they wind down side by
// side and the total wait is near that of the slowest, not the sum of all. Empty slots are
// skipped.
void EngineCore::terminateAndWait() {
    for (auto* table : tables())
        for (auto& worker : *table)
            if (worker) worker->terminate();
    for (auto* table : tables())
        for (auto& worker : *table)
            if (worker) worker->waitFor();
}

void EngineCore::stopWorkers() {
    terminateAndWait();
    // Calls the workers posted before they ended still reach their pages, which stay alive
    // as long as those calls hold them.
    m_context.mainThread.drain();
    for (auto* table : tables())
        for (auto& worker : *table) worker.reset();
    // Comes after the workers are destroyed, so no worker is left that could still draw on a page
    // being removed.
    if (m_view != nullptr) m_view->removeWorkerPages();
}

void EngineCore::startSearch() {
    // A second request during a search is ignored; going on would replace the search objects while
    // their threads run.
    if (m_searching) return;
    stopWorkers();
    if (m_view != nullptr) m_view->clearMapping();
    m_searchGannet = std::make_unique<Thread_Search_Gannet>(m_context);
    m_searchSerial = std::make_unique<Thread_Search_Dunlin_Plover>(m_context);
    m_searchBoards = std::make_unique<Thread_Search_CORVINA>(m_context);
    m_searchGannet->start();
    m_searchSerial->start();
    m_searchBoards->start();
    m_searching = true;
    if (m_view != nullptr) m_view->searchStarted();
    BOBN_WriteStatus(kStatusStarting);
}

// Call only once the three search threads have ended, since their result lists are read here
// without a lock. The serial search supplies three families: Plover, Dunlin and Tarrock.
HardwareList EngineCore::searchResult() const {
    HardwareList hw;
    for (std::uint8_t i = 0; i < m_searchGannet->count(); ++i) hw.gannet.push_back(m_searchGannet->addressTexts()[i]);
    for (std::uint8_t i = 0; i < m_searchSerial->ploverCount(); ++i) hw.plover.push_back(m_searchSerial->ploverPorts()[i]);
    for (std::uint8_t i = 0; i < m_searchSerial->dunlinCount(); ++i) hw.dunlin.push_back(m_searchSerial->dunlinPorts()[i]);
    for (std::uint8_t i = 0; i < m_searchBoards->count(); ++i) {
        const auto& b = m_searchBoards->boards()[i];
        hw.boards.push_back({b.name, b.boardNumber, b.ports});
    }
    for (std::uint8_t i = 0; i < m_searchSerial->tarrockCount(); ++i) {
        const auto& t = m_searchSerial->tarrockModules()[i];
        hw.tarrock.push_back({t.model, t.comPort, t.canPorts});
    }
    return hw;
}

SearchProgress EngineCore::readSearchProgress() const {
    if (m_progressOverride) return m_progressOverride();
    // Filled by position, so the order must match SearchProgress: ethernet is Gannet, pci the
    // boards, com the serial search, first the percentages and then the flags.
    return {m_searchGannet->progress(), m_searchBoards->progress(), m_searchSerial->progress(),
            m_searchGannet->done(),     m_searchBoards->done(),     m_searchSerial->done()};
}

int EngineCore::checkSearch() {
    if (!m_searching) return 100;
    const SearchProgress p = readSearchProgress();
    char text[96];
    std::snprintf(text, sizeof text, "Gannet(%d) , Plover(%d) , CORVINA(%d)", p.ethernetDone ? 1 : 0,
                  p.comDone ? 1 : 0, p.pciDone ? 1 : 0);
    m_context.trace.send(text, 1);
    // Integer mean: 100, 100 and 50 give 83. Completion is judged by the done flags alone, not by
    // this number.
    const int progress = (p.ethernet + p.pci + p.com) / 3;
    const bool done = p.ethernetDone && p.comDone && p.pciDone;
    if (m_view != nullptr) m_view->searchProgress(progress, done);
    if (!done) {
        BOBN_WriteStatus(kStatusStarting);
        return progress;
    }
    // Cleared before the mapping is applied, so searching() is already false when the view is
    // shown the result.
    m_searching = false;
    // The flags may come from the test override while the threads still run, so each thread is
    // waited for before its results are read.
    m_searchGannet->waitFor();
    m_searchSerial->waitFor();
    m_searchBoards->waitFor();
    const HardwareList hardware = searchResult();
    applyMapping(hardware);
    SaveSearchedDevices(searchedDeviceFilePath(), hardware);
    return progress;
}

// Builds the worker for one mapped port, gives it its page and stores it at the plan's
// workerIndex. The worker is not started here; applyMapping() does that once every port has been
// launched.
void EngineCore::launch(const MappedPort& m, const HardwareList& hw) {
    auto page = [&](TWorkerBase& w, const std::string& caption) {
        // Without a view the worker gets a null PortView.
        return m_view != nullptr ? m_view->addWorkerPage(w, caption) : std::shared_ptr<PortView>();
    };
    switch (m.family) {
        case Family::Gannet: {
            auto w = std::make_unique<TThread_Gannet>(m_context);
            std::uint32_t address = 0;
            IpTextToNumber(hw.gannet[m.device], address);
            w->BuildPortPanel(m.loomcanPort, address, page(*w, TThread_Gannet::pageCaption(m.loomcanPort, address)));
            // Moving the pointer leaves the worker at the same address, so the reference its page
            // was given stays good.
            m_gannet[m.workerIndex] = std::move(w);
            break;
        }
        case Family::Plover:
        case Family::Dunlin: {
            // Both converter families share one base class and differ here in the device list, the
            // concrete worker, the caption's kind and the table.
            const bool plover = m.family == Family::Plover;
            const std::uint32_t com = plover ? hw.plover[m.device] : hw.dunlin[m.device];
            std::unique_ptr<TThread_SerialConverter> w;
            if (plover) w = std::make_unique<TThread_Plover>(m_context);
            else w = std::make_unique<TThread_Dunlin>(m_context);
            const auto& kind = plover ? TThread_Plover::kKind : TThread_Dunlin::kKind;
            w->BuildPortPanel(m.loomcanPort, com, page(*w, TThread_SerialConverter::pageCaption(kind, m.loomcanPort, com)));
            (plover ? m_plover : m_dunlin)[m.workerIndex] = std::move(w);
            break;
        }
        case Family::Board: {
            const auto& b = hw.boards[m.device];
            auto w = std::make_unique<TThread_CORVINA>(m_context);
            // A board with several CAN ports gets one worker per port; localPort tells them apart,
            // counted from 0.
            w->BuildPortPanel(m.loomcanPort, b.name, b.boardNumber, m.devicePorts, m.localPort,
                              page(*w, TThread_CORVINA::pageCaption(m.loomcanPort, b.name, m.localPort)));
            m_corvina[m.workerIndex] = std::move(w);
            break;
        }
        case Family::Tarrock: {
            const auto& t = hw.tarrock[m.device];
            auto w = std::make_unique<TThread_Tarrock>(m_context);
            w->BuildPortPanel(m.loomcanPort, t.name, t.comPort, m.devicePorts, m.localPort,
                              page(*w, TThread_Tarrock::pageCaption(m.loomcanPort, t.name, t.comPort, m.devicePorts,
                                                                    m.localPort)));
            m_tarrock[m.workerIndex] = std::move(w);
            break;
        }
    }
}

void EngineCore::applyMapping(const HardwareList& hardware) {
    // Must precede the new plan: launch() reuses the same table slots, and the old workers have to
    // let go of their hardware before new ones start.
    stopWorkers();
    m_plan = buildMapping(hardware);
    for (const auto& left : m_plan.leftOut) {
        const std::string text = "Mapping: no LoomCAN port left for " + left + "\r\n";
        engineLogger().WriteLog(text);
        m_context.trace.send(text.c_str(), 1);
        std::fprintf(stderr, "spindle: %s", text.c_str());
    }
    if (m_view != nullptr) m_view->showMapping(m_plan);
    // Fifty entries suffice because the plan holds at most 50 ports; entries past the published
    // count stay zero.
    std::int32_t types[50] = {}, ids[50] = {};
    std::uint8_t counts[50] = {}, locals[50] = {};
    for (std::size_t i = 0; i < m_plan.ports.size(); ++i) {
        const auto& m = m_plan.ports[i];
        launch(m, hardware);
        types[i] = m.typeCode;
        ids[i] = m.identifier;
        counts[i] = m.devicePorts;
        // Published from 1 although the plan counts from 0: a device's first port, localPort 0,
        // goes out as 1.
        locals[i] = static_cast<std::uint8_t>(m.localPort + 1);
    }
    const auto n = static_cast<std::uint8_t>(m_plan.ports.size());
    BOBN_WriteModuleInfo(n, types, ids, counts);
    BOBN_WriteLoomCANMapping(n, types, ids, locals);
    // Follows both table writes, so ready is not announced over the tables of an earlier mapping.
    BOBN_WriteStatus(kStatusReady);
    // Started last, when all tables are filled, so a running worker never sees launch() still
    // changing them.
    for (auto* table : tables())
        for (auto& worker : *table)
            if (worker) worker->start();
}

// Scans all tables; LoomCAN ports are unique within a plan, so the first match is the only one.
// The table keeps ownership, and the pointer is good only until the workers are next replaced or
// stopped for a search.
TWorkerBase* EngineCore::workerForPort(std::uint8_t port) {
    for (auto* table : tables())
        for (auto& worker : *table)
            if (worker && worker->port() == port) return worker.get();
    return nullptr;
}

void EngineCore::close() {
    terminateAndWait();
    // After the workers, because a worker entering its quiet wait later would start the watcher
    // again.
    m_context.hardwareWatcher.stop();
    BOBN_WriteStatus(kStatusStopped);
    BOBN_WriteVer(0);
    // The ended workers stay in their tables until the engine is destroyed or the tables are
    // cleared.
    m_closed = true;
}

}  // namespace loomcan::engine
