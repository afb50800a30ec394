#pragma once
// The worker framework: every hardware CAN port mapped to a LoomCAN port is served by one
// worker thread with its own page. A worker moves frames between its hardware port and the
// port's two hub rings; each family adds its state machine (step) and hardware close.
//
// Cycle: trace the state number (family's state id), take a pending function request
// (0x3068 resets the port: hardware close, both rings cleared, page reset, 500 ms pause,
// state 10), run the state's step; until asked to terminate. A step that found nothing
// waits (and so gives the processor up); one that did work is followed by the next cycle at
// once, with a yield only after kBusyCyclesBeforeYield such cycles or kBusyTimeBeforeYield
// of them, whichever comes first.
//
// A port setting that an application writes over the one the worker configured its
// hardware with (re-opening an open port with another bit rate or acceptance filter)
// configures the port again: the hardware close and state 10 as after a reset, but without
// the reset's pause, and the rings keep what waits in them. A worker out of state 10 looks
// at the hub's setting serial every cycle (a setting write counts it up) and compares the
// setting itself when it moved, and every kSettingCheckMs; writing the same setting again
// changes nothing.
//
// Readiness: the worker reports its port configuring while its state is below the family's
// first working state and working from then on, with the setting serial it read before it
// read the setting its hardware runs with (loomcan/bobbin_events.h), so a program that
// opened the port can wait until its setting is in force.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/globals.h"
#include "loomcan/engine/logger.h"
#include "loomcan/engine/port_view.h"

namespace loomcan::engine {

// A borrowed call that makes one message line. The worker calls it only when the port's
// page shows or logs that side's lines: a hidden page costs no formatting. The line number
// moves on either way (the call takes it with nextCanInNumber or nextCanOutNumber; when it
// is not called the worker counts for it).
class LineMaker {
public:
    template <class F>
        requires(std::is_invocable_r_v<std::string, F&> && !std::is_same_v<std::decay_t<F>, LineMaker>)
    LineMaker(F&& make)  // NOLINT: made implicitly from the caller's lambda
        : m_object(const_cast<void*>(static_cast<const void*>(&make))),
          m_call([](void* object) -> std::string { return (*static_cast<std::remove_reference_t<F>*>(object))(); }) {}
    std::string operator()() const { return m_call(m_object); }

private:
    void* m_object;
    std::string (*m_call)(void*);
};

// What distinguishes one family in the framework.
struct WorkerFamily {
    const char* name;               // "Gannet", "Dunlin", ...
    std::uint16_t stateTraceBase;   // state number traced with port + this
    std::uint16_t messageTraceBase;  // message and debug lines traced with port + this
    int sendBatchLimit;             // CAN Out records taken per send step
    // Whether the hardware applies the setting's acceptance code and mask. A family without
    // an acceptance filter is configured by the bit rate alone, so a change of code or mask
    // alone configures nothing again.
    bool acceptanceFilter = true;
    // The first state of the family's working loop: below it the worker is opening or
    // configuring its hardware and no frame moves, so the port reports itself configuring.
    std::uint8_t firstWorkingState = 30;
};

// Hardware status words a worker writes for its port.
inline constexpr std::int32_t kStatusWorking = 0;
inline constexpr std::int32_t kStatusNoSetting = 1997100;
inline constexpr std::int32_t kStatusSerialBase = 1997200;
inline constexpr std::int32_t kStatusTcpFailure = 1997301;
inline constexpr std::int32_t kStatusConfigReply = 1997302;
inline constexpr std::int32_t kStatusUsbBase = 1997400;
inline constexpr std::int32_t kStatusBoardBase = 1997500;

inline constexpr std::uint16_t kFunctionReset = 0x3068;

// A thread with a cooperative stop request, like the VCL's TThread: terminate() asks,
// waitFor() joins. Not copyable or movable: its address is its identity.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    virtual ~WorkerThread();

    void start();
    void terminate() {
        m_terminated.store(true, std::memory_order_release);
        wake();
    }
    bool terminated() const { return m_terminated.load(std::memory_order_acquire); }
    void waitFor();
    bool running() const { return m_thread.joinable(); }

protected:
    virtual void execute() = 0;
    // Sleeps up to `ms`, returning early when terminate() is called.
    void sleepMs(int ms);
    // Set by every sleep; whoever reads it clears it.
    bool m_slept = false;
    // Called by terminate(): a worker asleep on something other than its stop flag is woken.
    virtual void wake() {}

private:
    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
};

class TWorkerBase : public WorkerThread {
public:
    TWorkerBase(EngineContext& context, const WorkerFamily& family);
    ~TWorkerBase() override;

    // Stores the LoomCAN port, sets the state to 10 and attaches the page. The loop must
    // not start before this call has returned.
    void BuildPortPanel(std::uint8_t port, const std::string& caption, std::shared_ptr<PortView> view);

    // Main thread: a radio button of a side was chosen. "Log Message" starts a new log file
    // "<LogDirectory><caption>_<yyyymmddHHnnSS>_CANIN.txt" (or _CANOUT.txt).
    void OnCanInViewClick(ViewMode mode);
    void OnCanOutViewClick(ViewMode mode);

    std::uint8_t state() const { return m_state.load(std::memory_order_relaxed); }
    std::uint8_t port() const { return m_port; }
    const std::string& caption() const { return m_caption; }
    const WorkerFamily& family() const { return m_family; }
    std::uint32_t canInCounter() const { return m_canInCounter.load(); }
    std::uint32_t canOutCounter() const { return m_canOutCounter.load(); }
    TLoggerAPI& canInLogger() { return m_canInLogger; }
    TLoggerAPI& canOutLogger() { return m_canOutLogger; }

    // One pass of the cycle, without the yield; tests drive workers with it.
    void cycle();

    // A run of cycles that did work (none waited) yields after this many cycles or this
    // long, whichever comes first; a cycle that waited ends the run.
    static constexpr int kBusyCyclesBeforeYield = 64;
    static constexpr std::chrono::microseconds kBusyTimeBeforeYield{1000};
    // Yields that ended such runs so far.
    std::uint64_t busyYields() const { return m_busyYields.load(std::memory_order_relaxed); }
    // The wait between looks a busy board or Tarrock port chose last (microseconds).
    int lastHardwarePollUs() const { return m_lastPollUs.load(std::memory_order_relaxed); }

    // How often a configured worker looks for a changed port setting (on the tick clock).
    static constexpr std::uint32_t kSettingCheckMs = 50;

    // With LOOMCAN_WORKER_POLLING=1 in the engine's environment, idle workers sleep as they
    // used to (1 ms, stretched to 10 ms after about 100 idle sleeps) instead of waiting on
    // their CAN Out doorbell: benchmarks measure both ways in one run.
    static bool pollingMode();
    static constexpr int kPollingBackoffAfter = 100;
    static constexpr int kPollingBackoffMs = 10;
    // Driver libraries tell nobody when a frame arrives: an idle board or Tarrock worker
    // looks at its hardware again after kHardwarePollUs, or as soon as CAN Out holds
    // records. After kBusyWindowMs without a frame in either direction the port is quiet:
    // its worker leaves the looking to the engine's hardware watcher (a look at every
    // quiet port every HardwareWatcher::kLookInterval, 2 ms) and sleeps on its doorbell,
    // which the watcher rings when frames wait, CAN Out rings for records, a function
    // request or a port setting; kQuietWaitUs is only a safety net. A frame that reaches a
    // quiet port so waits about 1 ms, at most 2. 50 quiet workers each waking every 10 ms to
    // look (two yields a look) took about a tenth of a core; the watcher's one wake-up every
    // 2 ms for all of them costs under 1% of a core on a busy small machine, and its looks
    // what the driver's count call costs (the stand-in drivers' about 1 us each: 50 ports,
    // 2-3%).
    // A frame received or sent brings the short interval back at once; each look in a row
    // that finds nothing doubles it, up to kHardwarePollMaxUs (the watcher's interval), so a
    // port whose frames come a few milliseconds apart is not woken several times per frame.
    static constexpr int kHardwarePollUs = 500;
    static constexpr int kHardwarePollMaxUs = 2000;
    static constexpr int kQuietWaitUs = 1'000'000;
    static constexpr std::uint32_t kBusyWindowMs = 250;
    // A board or Tarrock receive step takes up to this many of the frames the driver's
    // count reported, one count call for all of them, before the send step.
    static constexpr int kReceiveBatchLimit = 32;
    // The longest doorbell wait of a port without a setting (settingWait).
    static constexpr int kNoSettingWaitUs = 50'000;
    // The converter families' idle sleep (1 ms), ended early by CAN Out records.
    static constexpr int kIdleSleepUs = 1000;

protected:
    // The family's state step and hardware close (on a reset request).
    virtual void step() = 0;
    virtual void hardwareClose() = 0;

    void setState(std::uint8_t state) { m_state.store(state, std::memory_order_relaxed); }

    // Reads the port setting; true when an application has opened the port.
    bool readPortSetting();
    // True when records wait in the port's CAN Out ring. A receive step that found nothing
    // skips its idle sleep then: the send step follows at once, so a port that only sends
    // is not held to one record per sleep.
    bool canOutWaiting();
    void writeStatus(std::int32_t status);

    // The idle step: waits until records wait in CAN Out (or a function request or a port
    // setting comes, or terminate()), at most `limitUs`; returns at once when records wait
    // already. Every idle sleep of the cycle is one of these, so no record waits out a sleep.
    void idleWait(int limitUs);
    // The idle step of a port no application has opened (no port setting): sleeps on the
    // port's doorbell, which the setting's write (or a function request) rings, from the
    // bell as it was when the cycle began, at most kNoSettingWaitUs. An engine with many
    // ports and few of them opened so does not wake every unopened worker every 1 ms.
    void settingWait();
    // The idle step of a board or Tarrock worker whose look found no frame: idleWait for
    // kHardwarePollUs while the port is busy, else the quiet wait (the hardware watcher
    // looks meanwhile).
    void hardwareIdleWait();
    // The family's own "how many frames wait" call, true when any do; the hardware watcher
    // calls it for a quiet port, never while the worker is using its hardware.
    virtual bool hardwareFramesWaiting() { return false; }
    // The family's look for every port of its driver library at once (see
    // HardwareWatcher::Port::groupLook); null where there is none.
    virtual HardwareWatcher::Port::GroupLook hardwareGroupLook() { return nullptr; }
    // Bus-level counts of the port (loomcan/bobbin_events.h): loss and errors the hardware
    // reported.
    void countHardware(std::uint32_t lost, std::uint32_t busErrors);

    // The counter value for the next message line; the counter moves on.
    std::uint32_t nextCanInNumber() { return m_canInCounter.fetch_add(1); }
    std::uint32_t nextCanOutNumber() { return m_canOutCounter.fetch_add(1); }

    // A frame received from the hardware: packs it, stores it in CAN In, and shows the
    // message line, which `line` makes only when the page wants it (the form with a ready
    // line formats it whether shown or not).
    void deliverToCanIn(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                        const std::uint8_t* data, std::uint64_t timestamp, LineMaker line);
    void deliverToCanIn(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                        const std::uint8_t* data, std::uint64_t timestamp, const std::string& line);
    // Takes up to the family's batch limit of records from CAN Out; for each, `format` makes
    // the message line (only when the page wants it, see LineMaker) and `transmit` sends
    // it. Returns the number taken; stops early when transmit returns false.
    int sendFromCanOut(const std::function<std::string(const CanMessageStruct&)>& format,
                       const std::function<bool(const CanMessageStruct&)>& transmit);

    // Page updates (each runs the side's rules; the view draws).
    void ShowPortActive();
    void ShowPortReset();
    void ShowCanInLine(const std::string& line);
    void ShowCanOutLine(const std::string& line);
    void TraceDebugLine(const std::string& line);
    // printf-style debug line; formatted only when tracing is on (debug lines are only traced).
    void debugf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void execute() override;
    void wake() override;

    // Runs `call` on the main thread while this worker waits; gives up (false) when the
    // worker is asked to terminate meanwhile, so closing never deadlocks on it.
    bool synchronize(std::function<void()> call);

    EngineContext& m_context;
    // Port setting read in state 10.
    std::uint8_t m_baudRateCode = 0;
    std::uint32_t m_acceptanceCode = 0;
    std::uint32_t m_acceptanceMask = 0;

private:
    // What the hardware watcher sees of this worker.
    class WatchedPort final : public HardwareWatcher::Port {
    public:
        explicit WatchedPort(TWorkerBase& worker) : m_worker(worker) {}
        bool framesWaiting() override { return m_worker.hardwareFramesWaiting(); }
        GroupLook groupLook() override { return m_worker.hardwareGroupLook(); }
        void wakeWorker() override;

    private:
        TWorkerBase& m_worker;
    };
    // Sleeps on the CAN Out doorbell while the watcher looks at the hardware.
    void quietWait();

    void showLine(Side side, const std::string& line, std::uint32_t counterAfter);
    // A received frame into CAN In and the taps; the counts and times noted.
    void storeReceived(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                       const std::uint8_t* data, std::uint64_t timestamp);
    // Whether the side's page shows or logs message lines (else they are not made).
    bool linesWanted(Side side) const { return m_view->viewMode(side) != ViewMode::Hide; }
    // The side's line is not made: its number is counted and the usage bar kept current.
    void skipLine(Side side);
    void noteUsage(Side side);
    enum class Rings { Clear, Keep };
    // Hardware close, rings cleared (or kept), page reset, state 10; a reset request
    // (rings cleared) pauses 500 ms before state 10, a new setting does not.
    void resetPort(Rings rings);
    // True when the hub holds a port setting that differs from the configured one.
    bool settingChanged();
    void chooseLogFile(Side side, ViewMode mode);

    const WorkerFamily& m_family;
    std::atomic<std::uint8_t> m_state{0};
    std::uint8_t m_port = 0;
    std::string m_caption;
    std::shared_ptr<PortView> m_view;
    std::atomic<std::uint32_t> m_canInCounter{0};
    std::atomic<std::uint32_t> m_canOutCounter{0};
    std::atomic<std::uint64_t> m_busyYields{0};
    std::atomic<int> m_lastPollUs{0};
    TLoggerAPI m_canInLogger;
    TLoggerAPI m_canOutLogger;
    std::uint8_t m_functionData[1018] = {};
    std::uint32_t m_lastSettingCheck = 0;  // tick of the last look at the hub's setting
    // Bus load: the bits of the frames moved since the window began (tick clock).
    void noteFrame(std::uint8_t mode, std::uint8_t rtr, std::uint8_t length);
    void publishLoad();
    std::uint64_t m_loadBits = 0;
    std::uint32_t m_loadWindowStart = 0;
    int m_idleSleeps = 0;  // polling mode only
    int m_emptyLooks = 0;  // looks in a row at the hardware that found nothing
    std::uint32_t m_lastTrafficMs = 0;  // tick of the last frame received or sent
    // The worker holds the port's lock for its whole cycle but for the quiet wait.
    WatchedPort m_watched{*this};
    std::uint32_t m_cycleBell = 0;  // CAN Out bell sequence read as the cycle began
    bool m_cycleBellRead = false;
    bool m_settingCheckDue = false;  // the bell woke a quiet wait: compare the setting at once
    // Readiness as last reported, and the setting serials: read before the family's state 10
    // step (which reads the setting), in force on the hardware, and last compared.
    void reportReadiness();
    std::uint32_t settingSerial() const;
    std::uint32_t m_phase = 0;
    std::uint32_t m_pendingSerial = 0;
    std::uint32_t m_configuredSerial = 0;
    std::uint32_t m_checkedSerial = 0;
};

}  // namespace loomcan::engine
