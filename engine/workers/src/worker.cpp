#include "loomcan/engine/worker.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"

namespace loomcan::engine {

WorkerThread::~WorkerThread() {
    terminate();
    if (m_thread.joinable()) m_thread.join();
}

void WorkerThread::start() { m_thread = std::thread([this] { execute(); }); }

void WorkerThread::waitFor() {
    if (m_thread.joinable()) m_thread.join();
}

void WorkerThread::sleepMs(int ms) {
    m_slept = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!terminated()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
}

TWorkerBase::TWorkerBase(EngineContext& context, const WorkerFamily& family) : m_context(context), m_family(family) {}

TWorkerBase::~TWorkerBase() {
    terminate();
    waitFor();
    m_context.hardwareWatcher.forget(m_watched);
}

void TWorkerBase::BuildPortPanel(std::uint8_t port, const std::string& caption, std::shared_ptr<PortView> view) {
    m_port = port;
    m_caption = caption;
    m_view = view ? std::move(view) : std::make_shared<HeadlessPortView>();
    setState(10);
    BOBN_ReportReadiness(1);
    reportReadiness();
}

std::uint32_t TWorkerBase::settingSerial() const {
    BOBN_PortReadiness r{};
    BOBN_ReadPortReadiness(m_port, &r);
    return r.settingSerial;
}

void TWorkerBase::reportReadiness() {
    const bool working = state() >= m_family.firstWorkingState;
    const std::uint32_t phase = working ? BOBN_PHASE_WORKING : BOBN_PHASE_CONFIGURING;
    if (phase == m_phase) return;
    if (working) {
        // The hardware now runs with the setting read after this serial was.
        m_configuredSerial = m_pendingSerial;
        m_checkedSerial = m_pendingSerial;
    }
    m_phase = phase;
    BOBN_WritePortReadiness(m_port, phase, m_configuredSerial);
}

bool TWorkerBase::pollingMode() {
    static const bool polling = [] {
        const char* v = std::getenv("LOOMCAN_WORKER_POLLING");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return polling;
}

void TWorkerBase::wake() { BOBN_RingBell(m_port, BOBN_BELL_CANOUT); }

void TWorkerBase::idleWait(int limitUs) {
    if (pollingMode()) {
        // The earlier way: a 1 ms sleep, stretched after a silence.
        if (canOutWaiting()) return;
        sleepMs(++m_idleSleeps > kPollingBackoffAfter ? kPollingBackoffMs : 1);
        return;
    }
    std::uint32_t seen = 0;
    if (BOBN_BellSequence(m_port, BOBN_BELL_CANOUT, &seen) != BOBN_OK) {
        sleepMs(1);
        return;
    }
    if (terminated() || canOutWaiting()) return;
    BOBN_WaitBell(m_port, BOBN_BELL_CANOUT, seen, limitUs);
    m_slept = true;
}

void TWorkerBase::settingWait() {
    if (pollingMode() || !m_cycleBellRead) {
        sleepMs(1);
        return;
    }
    if (terminated()) return;
    // Records written to CAN Out ring the same bell; a wait they end looks at the setting
    // once more and waits again.
    BOBN_WaitBell(m_port, BOBN_BELL_CANOUT, m_cycleBell, kNoSettingWaitUs);
    m_slept = true;
}

void TWorkerBase::hardwareIdleWait() {
    if (pollingMode()) {
        idleWait(kHardwarePollUs);
        return;
    }
    if (m_context.tickMs() - m_lastTrafficMs >= kBusyWindowMs) {
        quietWait();
        return;
    }
    // Every look in a row that found nothing doubles the wait before the next, up to the
    // watcher's interval: a port whose frames come far apart is not woken several times a
    // frame, and none waits longer than on a quiet port.
    const int waitUs = std::min(kHardwarePollUs << m_emptyLooks, kHardwarePollMaxUs);
    if (waitUs < kHardwarePollMaxUs) ++m_emptyLooks;
    m_lastPollUs.store(waitUs, std::memory_order_relaxed);
    idleWait(waitUs);
}

static_assert(std::chrono::microseconds(TWorkerBase::kHardwarePollMaxUs) == HardwareWatcher::kLookInterval,
              "a busy port's longest wait between looks is the watcher's interval");

void TWorkerBase::quietWait() {
    // The bell as it was when the cycle began: a function request or port setting written
    // since then (after the cycle looked for them) ends the wait at once.
    if (!m_cycleBellRead) {
        sleepMs(1);
        return;
    }
    if (terminated() || canOutWaiting()) return;
    HardwareWatcher& watcher = m_context.hardwareWatcher;
    watcher.quietBegins(m_watched);
    m_watched.lock().unlock();
    const bool rang = BOBN_WaitBell(m_port, BOBN_BELL_CANOUT, m_cycleBell, kQuietWaitUs) == BOBN_OK;
    m_watched.lock().lock();
    watcher.quietEnds(m_watched);
    m_slept = true;
    // The cycle compares the port setting every kSettingCheckMs; a wait that long may have
    // been ended by a new one.
    if (rang) m_settingCheckDue = true;
}

void TWorkerBase::WatchedPort::wakeWorker() { BOBN_RingBell(m_worker.m_port, BOBN_BELL_CANOUT); }

void TWorkerBase::countHardware(std::uint32_t lost, std::uint32_t busErrors) {
    BOBN_AddPortCounts(m_port, lost, busErrors);
}

namespace {

constexpr std::uint32_t kBitRates[9] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};

std::uint64_t monotonicUs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// A classical frame's bits without stuff bits: 47 with an 11-bit identifier, 67 with a
// 29-bit one (intermission included), plus 8 per data byte of a data frame.
void TWorkerBase::noteFrame(std::uint8_t mode, std::uint8_t rtr, std::uint8_t length) {
    const std::uint32_t dataBits = rtr != 0 ? 0 : 8u * (length > 8 ? 8 : length);
    m_loadBits += (mode != 0 ? 67u : 47u) + dataBits;
}

void TWorkerBase::publishLoad() {
    const std::uint32_t now = m_context.tickMs();
    const std::uint32_t elapsed = now - m_loadWindowStart;
    if (elapsed < 1000) return;
    const std::uint64_t rate = kBitRates[m_baudRateCode < 9 ? m_baudRateCode : 8];
    const std::uint64_t percent = state() == 10 ? 0 : m_loadBits * 100 * 1000 / (rate * elapsed);
    BOBN_WriteBusLoad(m_port, static_cast<std::uint32_t>(percent));
    m_loadBits = 0;
    m_loadWindowStart = now;
}

void TWorkerBase::execute() {
    const bool polling = pollingMode();
    int busyCycles = 0;
    auto busySince = std::chrono::steady_clock::time_point{};
    while (!terminated()) {
        m_slept = false;
        cycle();
        if (polling) {
            // The earlier way: a yield after every cycle.
            std::this_thread::yield();
            continue;
        }
        // A step that waited found nothing to do and gave the processor up already.
        if (m_slept) {
            busyCycles = 0;
            continue;
        }
        // A step that did work goes on with the next cycle: what waits is moved now, without
        // a trip through the scheduler per frame. A long run of work still yields now and
        // then, so one busy port does not keep another's worker off a small machine.
        if (busyCycles++ == 0) busySince = std::chrono::steady_clock::now();
        const bool longRun = busyCycles >= kBusyCyclesBeforeYield ||
                             (busyCycles % 8 == 0 && std::chrono::steady_clock::now() - busySince >= kBusyTimeBeforeYield);
        if (longRun) {
            std::this_thread::yield();
            m_busyYields.fetch_add(1, std::memory_order_relaxed);
            busyCycles = 0;
        }
    }
}

void TWorkerBase::cycle() {
    std::lock_guard hardware(m_watched.lock());
    m_cycleBellRead = !pollingMode() && BOBN_BellSequence(m_port, BOBN_BELL_CANOUT, &m_cycleBell) == BOBN_OK;
    if (m_context.trace.active()) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", state());
        m_context.traceLocked(static_cast<std::uint16_t>(m_port + m_family.stateTraceBase), text);
    }
    std::uint16_t code = 0, length = 0;
    if (BOBN_ReadFunction(m_port, &code, &length, m_functionData) == BOBN_OK && code == kFunctionReset)
        resetPort(Rings::Clear);
    else if (settingChanged())
        resetPort(Rings::Keep);
    if (terminated()) return;
    // State 10 steps read the setting: the serial read before it is the one they configure.
    if (state() == 10) m_pendingSerial = settingSerial();
    step();
    reportReadiness();
    publishLoad();
}

void TWorkerBase::resetPort(Rings rings) {
    hardwareClose();
    setState(10);
    reportReadiness();
    if (rings == Rings::Clear) {
        BOBN_ClearCAN_In(m_port);
        BOBN_ClearCAN_Out(m_port);
    }
    ShowPortReset();
    // The pause belongs to a reset request; a new setting is configured at once.
    if (rings == Rings::Clear) sleepMs(500);
}

bool TWorkerBase::settingChanged() {
    // State 10 reads the setting afresh: nothing is configured yet to compare it with.
    if (state() == 10) return false;
    // Every setting write counts the serial up: a look at it costs no lock.
    const std::uint32_t serial = settingSerial();
    const bool written = serial != m_checkedSerial;
    const std::uint32_t now = m_context.tickMs();
    if (!written && now - m_lastSettingCheck < kSettingCheckMs && !m_settingCheckDue) return false;
    m_lastSettingCheck = now;
    m_settingCheckDue = false;
    m_checkedSerial = serial;
    std::uint8_t baudRateCode = 0;
    std::uint32_t acceptanceCode = 0, acceptanceMask = 0;
    // No setting: the application closed the port, and the reset request it posted with
    // that does the rest.
    if (BOBN_ReadLoomCANSetting(m_port, &baudRateCode, &acceptanceCode, &acceptanceMask) != BOBN_OK) return false;
    const bool filterChanged =
        m_family.acceptanceFilter && (acceptanceCode != m_acceptanceCode || acceptanceMask != m_acceptanceMask);
    if (baudRateCode == m_baudRateCode && !filterChanged) {
        // The same setting again (or one this hardware cannot tell apart): in force already.
        if (written && m_phase == BOBN_PHASE_WORKING) {
            m_configuredSerial = serial;
            BOBN_WritePortReadiness(m_port, m_phase, serial);
        }
        return false;
    }
    debugf("Port setting changed: BaudRate(%d) Code(%08X) Mask(%08X)", baudRateCode, acceptanceCode, acceptanceMask);
    return true;
}

bool TWorkerBase::readPortSetting() {
    return BOBN_ReadLoomCANSetting(m_port, &m_baudRateCode, &m_acceptanceCode, &m_acceptanceMask) == BOBN_OK;
}

void TWorkerBase::writeStatus(std::int32_t status) { BOBN_WriteHWStatus(m_port, status); }

bool TWorkerBase::canOutWaiting() {
    std::uint16_t waiting = 0;
    return BOBN_GetCAN_Out_TotalCount(m_port, &waiting) == BOBN_OK && waiting > 0;
}

void TWorkerBase::deliverToCanIn(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                                 const std::uint8_t* data, std::uint64_t timestamp, const std::string& line) {
    storeReceived(identifier, mode, rtr, length, data, timestamp);
    ShowCanInLine(line);
}

void TWorkerBase::deliverToCanIn(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                                 const std::uint8_t* data, std::uint64_t timestamp, LineMaker line) {
    storeReceived(identifier, mode, rtr, length, data, timestamp);
    if (linesWanted(Side::CanIn))
        ShowCanInLine(line());
    else
        skipLine(Side::CanIn);
}

void TWorkerBase::storeReceived(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                                const std::uint8_t* data, std::uint64_t timestamp) {
    std::uint8_t record[kEngineRecordBytes] = {};
    PackHubRecord(identifier, mode, rtr, length, data, static_cast<std::uint32_t>(timestamp),
                  static_cast<std::uint32_t>(timestamp >> 32), record);
    BOBN_WriteCAN_In(m_port, kEngineRecordBytes, record);
    // Listeners see what came from the bus, stamped with the hardware's time (or the time
    // it arrived here where the hardware gives none).
    BOBN_TapAppend(m_port, BOBN_TAP_RECEIVED, record, timestamp != 0 ? timestamp : monotonicUs());
    noteFrame(mode, rtr, length);
    m_idleSleeps = 0;
    m_emptyLooks = 0;
    m_lastTrafficMs = m_context.tickMs();
}

int TWorkerBase::sendFromCanOut(const std::function<std::string(const CanMessageStruct&)>& format,
                                const std::function<bool(const CanMessageStruct&)>& transmit) {
    std::uint16_t waiting = 0;
    if (BOBN_GetCAN_Out_TotalCount(m_port, &waiting) != BOBN_OK || waiting == 0) return 0;
    m_idleSleeps = 0;
    // A frame sent may bring an answer: the next looks come at the short interval again.
    m_emptyLooks = 0;
    m_lastTrafficMs = m_context.tickMs();
    int taken = 0;
    while (taken < m_family.sendBatchLimit && taken < waiting) {
        std::uint8_t record[kEngineRecordBytes];
        BOBN_Sender sender{};
        if (BOBN_ReadCAN_OutSender(m_port, kEngineRecordBytes, record, &sender) != BOBN_OK) break;
        CanMessageStruct message{};
        UnpackHubRecord(record, message);
        ++taken;
        if (linesWanted(Side::CanOut))
            ShowCanOutLine(format(message));
        else
            skipLine(Side::CanOut);
        // Stamped as it goes out: before any receiver on the bus stamps the same frame.
        const std::uint64_t sentAt = monotonicUs();
        const bool goOn = transmit(message);
        BOBN_TapAppendFrom(m_port, BOBN_TAP_SENT, record, sentAt, &sender);
        noteFrame(message.mode, message.rtr, message.length);
        if (!goOn) break;
    }
    return taken;
}

bool TWorkerBase::synchronize(std::function<void()> call) {
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    m_context.mainThread.post([call = std::move(call), done] {
        call();
        std::lock_guard guard(done->lock);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock lock(done->lock);
    while (!done->done) {
        if (terminated()) return false;
        done->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

void TWorkerBase::ShowPortActive() {
    if (!m_view->visible()) return;
    auto view = m_view;
    synchronize([view] { view->showActive(); });
}

void TWorkerBase::ShowPortReset() {
    m_canInCounter.store(0);
    m_canOutCounter.store(0);
    if (!m_view->visible()) return;
    auto view = m_view;
    synchronize([view] { view->showReset(); });
}

void TWorkerBase::noteUsage(Side side) {
    // The usage bar: percent of the 1000-record ring (999 shows 99, 1000 shows 100).
    if (m_view->visible()) {
        std::uint16_t count = 0;
        if (side == Side::CanIn)
            BOBN_GetCAN_In_TotalCount(m_port, &count);
        else
            BOBN_GetCAN_Out_TotalCount(m_port, &count);
        m_view->setUsage(side, count * 100 / 1000);
    }
}

void TWorkerBase::skipLine(Side side) {
    (side == Side::CanIn ? m_canInCounter : m_canOutCounter).fetch_add(1);
    noteUsage(side);
}

void TWorkerBase::showLine(Side side, const std::string& line, std::uint32_t counterAfter) {
    noteUsage(side);
    switch (m_view->viewMode(side)) {
        case ViewMode::Show: {
            m_context.traceLocked(static_cast<std::uint16_t>(m_port + m_family.messageTraceBase), line);
            // The memo is cleared at every 10000th line; numbering goes on. The view takes
            // the line on this thread into its bounded backlog and draws in batches.
            const bool clear = counterAfter % 10000 == 0;
            m_view->appendLine(side, line, clear);
            break;
        }
        case ViewMode::Log:
            (side == Side::CanIn ? m_canInLogger : m_canOutLogger).WriteLog(line + "\r\n");
            break;
        case ViewMode::Hide:
            break;
    }
}

void TWorkerBase::ShowCanInLine(const std::string& line) { showLine(Side::CanIn, line, m_canInCounter.load()); }
void TWorkerBase::ShowCanOutLine(const std::string& line) { showLine(Side::CanOut, line, m_canOutCounter.load()); }

void TWorkerBase::TraceDebugLine(const std::string& line) {
    m_context.traceLocked(static_cast<std::uint16_t>(m_port + m_family.messageTraceBase), line);
}

void TWorkerBase::debugf(const char* format, ...) {
    if (!m_context.trace.active()) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TraceDebugLine(text);
}

void TWorkerBase::chooseLogFile(Side side, ViewMode mode) {
    if (mode != ViewMode::Log || LogDirectory().empty()) return;
    const std::time_t now = m_context.wallClock();
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    const std::string name = LogDirectory() + m_caption + "_" + stamp + (side == Side::CanIn ? "_CANIN.txt" : "_CANOUT.txt");
    (side == Side::CanIn ? m_canInLogger : m_canOutLogger).SetFileName(name);
}

void TWorkerBase::OnCanInViewClick(ViewMode mode) { chooseLogFile(Side::CanIn, mode); }
void TWorkerBase::OnCanOutViewClick(ViewMode mode) { chooseLogFile(Side::CanOut, mode); }

}  // namespace loomcan::engine
