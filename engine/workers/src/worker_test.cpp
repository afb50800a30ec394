// The worker framework driven by a test family whose "hardware" is a queue in memory.
#include "loomcan/engine/worker.h"

#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/engine/engine_core.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

// The test worker works from state 20.
const WorkerFamily kTestFamily{"Test", 4000, 4100, 3, true, 20};
const WorkerFamily kNoFilterFamily{"Test without a filter", 4000, 4100, 3, false, 20};

// What a program that opened the port sees: the worker runs with the newest setting.
bool portReady(std::uint8_t port) {
    BOBN_PortReadiness r{};
    return BOBN_ReadPortReadiness(port, &r) == BOBN_OK && r.phase == BOBN_PHASE_WORKING &&
           r.configuredSerial == r.settingSerial;
}

struct PortSetting {
    std::uint8_t baudRateCode;
    std::uint32_t acceptanceCode, acceptanceMask;
    bool operator==(const PortSetting&) const = default;
};

struct FakeHardware {
    std::mutex lock;
    std::deque<CanMessageStruct> incoming;       // frames the hardware received
    std::vector<CanMessageStruct> transmitted;   // frames given to the hardware
    std::vector<PortSetting> configured;         // the setting of every open
    int opens = 0, closes = 0;
};

class TestWorker final : public TWorkerBase {
public:
    TestWorker(EngineContext& context, FakeHardware& hw, const WorkerFamily& family = kTestFamily)
        : TWorkerBase(context, family), m_hw(hw) {}
    using TWorkerBase::cycle;

protected:
    void step() override {
        if (state() == 10) {
            if (!readPortSetting()) {
                writeStatus(kStatusNoSetting);
                sleepMs(1);
                return;
            }
            {
                std::lock_guard g(m_hw.lock);
                ++m_hw.opens;
                m_hw.configured.push_back({m_baudRateCode, m_acceptanceCode, m_acceptanceMask});
            }
            ShowPortActive();
            writeStatus(kStatusWorking);
            setState(20);
            return;
        }
        bool busy = false;
        CanMessageStruct m{};
        {
            std::lock_guard g(m_hw.lock);
            if (!m_hw.incoming.empty()) {
                m = m_hw.incoming.front();
                m_hw.incoming.pop_front();
                busy = true;
            }
        }
        if (busy) deliverToCanIn(m.identifier, m.mode, m.rtr, m.length, m.data, 0, line(nextCanInNumber(), m));
        busy |= sendFromCanOut([this](const CanMessageStruct& out) { return line(nextCanOutNumber(), out); },
                               [this](const CanMessageStruct& out) {
                                   std::lock_guard g(m_hw.lock);
                                   m_hw.transmitted.push_back(out);
                                   return true;
                               }) > 0;
        if (!busy) sleepMs(1);
    }
    void hardwareClose() override {
        std::lock_guard g(m_hw.lock);
        ++m_hw.closes;
    }

private:
    static std::string line(std::uint32_t number, const CanMessageStruct& m) {
        char text[64];
        std::snprintf(text, sizeof text, "%03u %X %u", number, m.identifier, m.length);
        return text;
    }
    FakeHardware& m_hw;
};

struct FakeView final : PortView {
    mutable std::mutex lock;
    ViewMode modes[2] = {ViewMode::Hide, ViewMode::Hide};
    int usage[2] = {-1, -1};
    std::vector<std::string> lines[2];
    std::vector<std::string> clearedAfter[2];
    int actives = 0, resets = 0;

    ViewMode viewMode(Side s) const override {
        std::lock_guard g(lock);
        return modes[static_cast<int>(s)];
    }
    void setUsage(Side s, int percent) override {
        std::lock_guard g(lock);
        usage[static_cast<int>(s)] = percent;
    }
    void appendLine(Side s, const std::string& l, bool clearAfter) override {
        std::lock_guard g(lock);
        lines[static_cast<int>(s)].push_back(l);
        if (clearAfter) clearedAfter[static_cast<int>(s)].push_back(l);
    }
    void showActive() override { std::lock_guard g(lock); ++actives; }
    void showReset() override { std::lock_guard g(lock); ++resets; }
};

// The test thread plays the main thread: it serves the workers' posted calls while waiting.
class WorkerFramework : public ::testing::Test {
protected:
    void SetUp() override {
        m_view = std::make_shared<FakeView>();
        m_worker = std::make_unique<TestWorker>(m_context, m_hw);
        m_worker->BuildPortPanel(kPort, "0. Test", m_view);
    }
    void TearDown() override {
        m_worker->terminate();
        serveUntil([&] { return true; });
        m_worker.reset();
    }
    bool serveUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testing::waitUntil([&] {
            m_context.mainThread.drain();
            return condition();
        }, limit);
    }
    void open() {
        ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
        m_worker->start();
        ASSERT_TRUE(serveUntil([&] { return m_worker->state() == 20; }));
    }
    void receive(int n, std::uint32_t firstId = 0x100) {
        std::lock_guard g(m_hw.lock);
        for (int i = 0; i < n; ++i) {
            CanMessageStruct m{};
            m.identifier = firstId + static_cast<std::uint32_t>(i);
            m.length = 1;
            m_hw.incoming.push_back(m);
        }
    }
    bool hardwareIdle() {
        std::lock_guard g(m_hw.lock);
        return m_hw.incoming.empty();
    }
    std::vector<std::string> lines(Side s) {
        std::lock_guard g(m_view->lock);
        return m_view->lines[static_cast<int>(s)];
    }

    static constexpr std::uint8_t kPort = 7;
    EngineContext m_context;
    FakeHardware m_hw;
    std::shared_ptr<FakeView> m_view;
    std::unique_ptr<TestWorker> m_worker;
};

TEST_F(WorkerFramework, WaitsForThePortSettingThenWorks) {
    m_worker->start();
    int32_t status = 0;
    ASSERT_TRUE(serveUntil([&] { return BOBN_ReadHWStatus(kPort, &status) == 0 && status == kStatusNoSetting; }));
    EXPECT_EQ(m_worker->state(), 10);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_TRUE(serveUntil([&] { return m_worker->state() == 20; }));
    ASSERT_TRUE(serveUntil([&] { return BOBN_ReadHWStatus(kPort, &status) == 0 && status == kStatusWorking; }));
    EXPECT_EQ(m_view->actives, 1);
}

TEST_F(WorkerFramework, ResetZeroesCountersSoTheNextLineIs000) {
    m_view->modes[0] = ViewMode::Show;
    open();
    receive(3);
    ASSERT_TRUE(serveUntil([&] { return lines(Side::CanIn).size() == 3; }));
    EXPECT_EQ(lines(Side::CanIn)[2], "002 102 1");
    uint16_t inCount = 0;
    BOBN_GetCAN_In_TotalCount(kPort, &inCount);
    EXPECT_EQ(inCount, 3);

    ASSERT_EQ(BOBN_WriteFunction(kPort, kFunctionReset, 0, nullptr), BOBN_OK);
    ASSERT_TRUE(serveUntil([&] { std::lock_guard g(m_hw.lock); return m_hw.opens == 2; }));
    EXPECT_EQ(m_view->resets, 1);
    BOBN_GetCAN_In_TotalCount(kPort, &inCount);
    EXPECT_EQ(inCount, 0);  // both rings emptied
    EXPECT_EQ(m_hw.closes, 1);
    EXPECT_EQ(m_hw.opens, 2);  // configured again with the kept setting
    receive(1, 0x200);
    ASSERT_TRUE(serveUntil([&] { return lines(Side::CanIn).size() == 4; }));
    EXPECT_EQ(lines(Side::CanIn)[3], "000 200 1");
}

// Re-opening an open port: a setting that differs from the configured one in what the
// family's hardware applies configures the port again, keeping both rings; anything else
// changes nothing.
TEST_F(WorkerFramework, ChangedSettingConfiguresThePortAgainKeepingTheRings) {
    struct Case {
        const char* name;
        const WorkerFamily& family;
        PortSetting next;
        bool configuredAgain;
    };
    const PortSetting first{6, 0, 0xFFFFFFFF};
    const Case cases[] = {
        {"the same setting", kTestFamily, first, false},
        {"another bit rate", kTestFamily, {8, 0, 0xFFFFFFFF}, true},
        {"another acceptance code", kTestFamily, {6, 0x123, 0xFFFFFFFF}, true},
        {"another acceptance mask", kTestFamily, {6, 0, 0x7FF}, true},
        {"code and mask without a filter", kNoFilterFamily, {6, 0x123, 0x7FF}, false},
        {"another bit rate without a filter", kNoFilterFamily, {3, 0, 0xFFFFFFFF}, true},
    };
    constexpr std::uint8_t port = kPort + 1;
    std::uint32_t tick = 1000;
    m_context.tickMs = [&] { return tick; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BOBN_ClearCAN_In(port);
        BOBN_ClearCAN_Out(port);
        FakeHardware hw;
        TestWorker worker(m_context, hw, c.family);
        worker.BuildPortPanel(port, "1. Test", nullptr);  // driven on this thread
        ASSERT_EQ(BOBN_WriteLoomCANSetting(port, first.baudRateCode, first.acceptanceCode, first.acceptanceMask),
                  BOBN_OK);
        EXPECT_FALSE(portReady(port));
        worker.cycle();
        ASSERT_EQ(worker.state(), 20);
        EXPECT_TRUE(portReady(port));

        ASSERT_EQ(BOBN_WriteLoomCANSetting(port, c.next.baudRateCode, c.next.acceptanceCode, c.next.acceptanceMask),
                  BOBN_OK);
        EXPECT_FALSE(portReady(port));  // until the worker has looked, even at the same setting
        std::uint8_t record[32] = {};
        record[14] = 1;
        BOBN_WriteCAN_In(port, 32, record);
        BOBN_WriteCAN_Out(port, 32, record);
        worker.cycle();  // notices the write at once, by its serial: configured again (or not), nothing sent
        worker.cycle();  // sends what waits in CAN Out
        EXPECT_EQ(hw.closes, c.configuredAgain ? 1 : 0);
        const std::vector<PortSetting> expected =
            c.configuredAgain ? std::vector<PortSetting>{first, c.next} : std::vector<PortSetting>{first};
        EXPECT_EQ(hw.configured, expected);
        std::uint16_t waiting = 0;
        BOBN_GetCAN_In_TotalCount(port, &waiting);
        EXPECT_EQ(waiting, 1);  // kept
        EXPECT_EQ(hw.transmitted.size(), 1u);  // kept, and sent after the new configuration
        EXPECT_EQ(worker.state(), 20);
        EXPECT_TRUE(portReady(port));
    }
}

TEST_F(WorkerFramework, ShowMessageMemoIsClearedAtEvery10000thLine) {
    m_view->modes[0] = ViewMode::Show;
    open();
    receive(10001);
    ASSERT_TRUE(serveUntil([&] { return lines(Side::CanIn).size() == 10001; }, std::chrono::seconds(60)));
    std::lock_guard g(m_view->lock);
    ASSERT_EQ(m_view->clearedAfter[0].size(), 1u);
    EXPECT_EQ(m_view->clearedAfter[0][0].substr(0, 5), "9999 ");  // the 10000th line
    EXPECT_EQ(m_view->lines[0].back().substr(0, 6), "10000 ");  // numbering goes on
}

TEST_F(WorkerFramework, LogMessageTwiceGivesTwoFiles) {
    std::time_t now = 1'700'000'000;
    m_context.wallClock = [&] { return now; };
    m_view->modes[0] = ViewMode::Log;
    m_worker->OnCanInViewClick(ViewMode::Log);
    open();
    receive(1);
    ASSERT_TRUE(serveUntil([&] { return hardwareIdle(); }));
    const std::string first = m_worker->canInLogger().fileName();
    now += 1;
    m_worker->OnCanInViewClick(ViewMode::Log);
    receive(2, 0x300);
    const std::string second = m_worker->canInLogger().fileName();
    ASSERT_NE(first, second);
    ASSERT_TRUE(serveUntil([&] { return testing::readFile(second).find("002 301 1\r\n") != std::string::npos; }));
    EXPECT_NE(testing::readFile(second).find("001 300 1\r\n"), std::string::npos);
    EXPECT_NE(testing::readFile(first).find("  000 100 1\r\n"), std::string::npos);
    EXPECT_EQ(first.find(LogDirectory() + "0. Test_"), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 10), "_CANIN.txt");
    EXPECT_TRUE(lines(Side::CanIn).empty());  // logging shows nothing
}

TEST_F(WorkerFramework, UsageBarShowsPercentOfTheRing) {
    open();
    uint8_t rec[32] = {};
    for (int i = 0; i < 998; ++i) BOBN_WriteCAN_In(kPort, 32, rec);
    receive(1);
    ASSERT_TRUE(serveUntil([&] { std::lock_guard g(m_view->lock); return m_view->usage[0] == 99; }));  // 999
    receive(1);
    ASSERT_TRUE(serveUntil([&] { std::lock_guard g(m_view->lock); return m_view->usage[0] == 100; }));  // 1000
}

TEST_F(WorkerFramework, CanOutIsTakenInBatchesOfTheFamilyLimit) {
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    // Driven step by step on this thread: no worker thread, and no window to wait for.
    m_worker->BuildPortPanel(kPort, "0. Test", nullptr);
    m_worker->cycle();
    ASSERT_EQ(m_worker->state(), 20);
    for (int i = 0; i < 7; ++i) {
        uint8_t rec[32] = {};
        rec[9] = static_cast<uint8_t>(i);
        rec[14] = 1;
        BOBN_WriteCAN_Out(kPort, 32, rec);
    }
    std::vector<std::size_t> after;
    for (int i = 0; i < 3; ++i) {
        m_worker->cycle();
        after.push_back(m_hw.transmitted.size());
    }
    EXPECT_EQ(after, (std::vector<std::size_t>{3, 6, 7}));
    EXPECT_EQ(m_hw.transmitted[6].identifier, 6u);  // in ring order
    EXPECT_EQ(m_worker->canOutCounter(), 7u);
}

TEST_F(WorkerFramework, CloseNeverDeadlocksOnAWorkerWaitingForTheWindow) {
    // Nobody serves the main thread: the worker blocks in its "port active" update.
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    m_worker->start();
    ASSERT_TRUE(testing::waitUntil([&] { std::lock_guard g(m_hw.lock); return m_hw.opens == 1; }));
    auto closing = std::async(std::launch::async, [&] {
        m_worker->terminate();
        m_worker->waitFor();
    });
    EXPECT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(m_view->actives, 0);
}

// A port the watcher can look at: counts its looks and says whether frames wait.
struct CountingPort : HardwareWatcher::Port {
    std::atomic<int> looks{0}, wakes{0};
    std::atomic<bool> frames{false};
    bool framesWaiting() override {
        ++looks;
        return frames.load();
    }
    void wakeWorker() override { ++wakes; }
};

TEST(HardwareWatcher, LooksOnlyAtQuietPortsWhoseLockIsFreeAndSleepsOtherwise) {
    HardwareWatcher watcher;
    CountingPort held, free, busy;
    EXPECT_FALSE(watcher.running());  // no quiet port yet: no thread

    // `held` is quiet but its worker still holds the lock; `busy` is not quiet at all.
    held.lock().lock();
    watcher.quietBegins(held);
    free.lock().lock();
    watcher.quietBegins(free);
    free.lock().unlock();
    busy.lock().lock();
    watcher.quietBegins(busy);
    watcher.quietEnds(busy);
    busy.lock().unlock();
    EXPECT_TRUE(watcher.running());
    const std::uint64_t start = watcher.rounds();
    ASSERT_TRUE(testing::waitUntil([&] { return watcher.rounds() >= start + 20; }));
    EXPECT_EQ(held.looks.load(), 0);
    EXPECT_EQ(busy.looks.load(), 0);
    EXPECT_GE(free.looks.load(), 10);
    EXPECT_EQ(free.wakes.load(), 0);  // nothing waits

    free.frames = true;
    ASSERT_TRUE(testing::waitUntil([&] { return free.wakes.load() > 0; }));
    held.lock().unlock();
    ASSERT_TRUE(testing::waitUntil([&] { return held.looks.load() > 0; }));

    // No quiet port left: no round at all, however long.
    for (CountingPort* port : {&held, &free}) {
        std::lock_guard hardware(port->lock());
        watcher.quietEnds(*port);
    }
    EXPECT_EQ(watcher.quietPorts(), 0);
    const std::uint64_t asleep = watcher.rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(watcher.rounds(), asleep + 1);  // the round under way, if any

    watcher.stop();
    EXPECT_FALSE(watcher.running());
    for (CountingPort* port : {&held, &free, &busy}) watcher.forget(*port);
}

// Ports of one driver library whose group look says whether any of them has a frame.
std::atomic<bool> g_groupPending{false};
std::atomic<int> g_groupLooks{0};
bool groupPending() {
    ++g_groupLooks;
    return g_groupPending.load();
}

// A CountingPort whose library offers the one look for all its ports.
struct GroupPort final : CountingPort {
    GroupLook groupLook() override { return groupPending; }
};

TEST(HardwareWatcher, AsksAGroupLookOnceARoundAndTheCountsOnlyWhenItSaysAFrameMayWait) {
    HardwareWatcher watcher;
    GroupPort ports[3];
    CountingPort alone;  // a library without a group look: its count every round
    for (HardwareWatcher::Port* port : {static_cast<HardwareWatcher::Port*>(&ports[0]), static_cast<HardwareWatcher::Port*>(&ports[1]),
                                        static_cast<HardwareWatcher::Port*>(&ports[2]), static_cast<HardwareWatcher::Port*>(&alone)}) {
        std::lock_guard hardware(port->lock());
        watcher.quietBegins(*port);
    }
    const std::uint64_t start = watcher.rounds();
    const int groupLooksBefore = g_groupLooks.load();
    ASSERT_TRUE(testing::waitUntil([&] { return watcher.rounds() >= start + 10; }));
    for (const auto& port : ports) EXPECT_EQ(port.looks.load(), 0);
    EXPECT_GE(alone.looks.load(), 10);
    EXPECT_GE(watcher.sparedLooks(), 30u);
    // One group look a round, not one a port (a round may be under way at either reading).
    const std::uint64_t rounds = watcher.rounds() - start;
    EXPECT_LE(static_cast<std::uint64_t>(g_groupLooks.load() - groupLooksBefore), rounds + 2);

    g_groupPending = true;
    ports[1].frames = true;
    ASSERT_TRUE(testing::waitUntil([&] { return ports[1].wakes.load() > 0; }));
    EXPECT_EQ(ports[0].wakes.load(), 0);
    EXPECT_EQ(ports[2].wakes.load(), 0);
    EXPECT_GT(ports[0].looks.load(), 0);

    watcher.stop();
    for (HardwareWatcher::Port* port : {static_cast<HardwareWatcher::Port*>(&ports[0]), static_cast<HardwareWatcher::Port*>(&ports[1]),
                                        static_cast<HardwareWatcher::Port*>(&ports[2]), static_cast<HardwareWatcher::Port*>(&alone)}) {
        watcher.forget(*port);
    }
}

// A family whose hardware look is the base's: a quiet worker leaves the looking to the
// watcher. Every call into the fake driver checks that no other call is under way.
class WatchedTestWorker final : public TWorkerBase {
public:
    WatchedTestWorker(EngineContext& context, FakeHardware& hw) : TWorkerBase(context, kTestFamily), m_hw(hw) {}
    std::atomic<int> overlaps{0}, watcherLooks{0};
    // What waits in CAN Out goes to the hardware.
    void sendWaiting() {
        sendFromCanOut([](const CanMessageStruct&) { return std::string(); },
                       [this](const CanMessageStruct& m) {
                           std::lock_guard g(m_hw.lock);
                           m_hw.transmitted.push_back(m);
                           return true;
                       });
    }

protected:
    void step() override {
        if (state() == 10) {
            if (readPortSetting()) setState(20);
            else sleepMs(1);
            return;
        }
        std::optional<CanMessageStruct> frame = driverCall([&]() -> std::optional<CanMessageStruct> {
            if (m_hw.incoming.empty()) return std::nullopt;
            CanMessageStruct m = m_hw.incoming.front();
            m_hw.incoming.pop_front();
            return m;
        });
        if (frame) deliverToCanIn(frame->identifier, frame->mode, frame->rtr, frame->length, frame->data, 0, "");
        else hardwareIdleWait();
    }
    bool hardwareFramesWaiting() override {
        ++watcherLooks;
        return driverCall([&] { return !m_hw.incoming.empty(); });
    }
    void hardwareClose() override {}

private:
    template <typename Call>
    std::invoke_result_t<Call&> driverCall(Call call) {
        if (m_inDriver.exchange(true)) ++overlaps;
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow driver widens any overlap
        auto result = [&] {
            std::lock_guard g(m_hw.lock);
            return call();
        }();
        m_inDriver = false;
        return result;
    }
    FakeHardware& m_hw;
    std::atomic<bool> m_inDriver{false};
};

// A frame that reaches a quiet port's hardware is received at the watcher's next look, long
// before the worker's own safety-net wake-up; the watcher never calls the driver while the
// worker does.
TEST_F(WorkerFramework, QuietPortReceivesAtTheWatchersNextLook) {
    std::atomic<std::uint32_t> skip{0};  // moves the tick clock past the busy window at once
    m_context.tickMs = [&] { return steadyTickMs() + skip.load(); };
    FakeHardware hw;
    constexpr std::uint8_t port = kPort + 2;
    WatchedTestWorker worker(m_context, hw);
    worker.BuildPortPanel(port, "2. Test", nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(port, 6, 0, 0xFFFFFFFF), BOBN_OK);
    BOBN_ClearCAN_In(port);
    worker.start();
    const HardwareWatcher& watcher = m_context.hardwareWatcher;
    for (std::uint16_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(testing::waitUntil([&] { return watcher.quietPorts() == 1; }));
        const auto arrived = std::chrono::steady_clock::now();
        {
            std::lock_guard g(hw.lock);
            CanMessageStruct m{};
            m.identifier = 0x500u + i;
            hw.incoming.push_back(m);
        }
        std::uint16_t received = 0;
        ASSERT_TRUE(testing::waitUntil([&] { return BOBN_GetCAN_In_TotalCount(port, &received) == BOBN_OK && received == i + 1; }));
        // The quiet wait's own time-out is a second away.
        EXPECT_LT(std::chrono::steady_clock::now() - arrived,
                  std::chrono::microseconds(TWorkerBase::kQuietWaitUs) / 2);
        skip += 2 * TWorkerBase::kBusyWindowMs;
    }
    EXPECT_GT(worker.watcherLooks.load(), 0);
    EXPECT_EQ(worker.overlaps.load(), 0);
    worker.terminate();
    worker.waitFor();
    EXPECT_EQ(watcher.quietPorts(), 0);
}

// A worker whose every step finds work and never waits.
class SpinningWorker final : public TWorkerBase {
public:
    explicit SpinningWorker(EngineContext& context) : TWorkerBase(context, kTestFamily) {}
    std::atomic<std::uint64_t> steps{0};

protected:
    void step() override {
        setState(20);
        steps.fetch_add(1, std::memory_order_relaxed);
    }
    void hardwareClose() override {}
};

// A family whose state 10 waits for the port setting as the hardware families do.
class SettingWaitWorker final : public TWorkerBase {
public:
    explicit SettingWaitWorker(EngineContext& context) : TWorkerBase(context, kTestFamily) {}
    std::atomic<int> waits{0};

protected:
    void step() override {
        if (state() != 10) {
            sleepMs(1);
            return;
        }
        if (readPortSetting()) {
            setState(20);
            return;
        }
        ++waits;
        settingWait();
    }
    void hardwareClose() override {}
};

TEST_F(WorkerFramework, UnopenedPortSleepsOnItsDoorbellUntilTheSettingComes) {
    constexpr std::uint8_t port = kPort + 6;
    BOBN_ClearLoomCANSetting(port);
    SettingWaitWorker worker(m_context);
    worker.BuildPortPanel(port, "6. Test", nullptr);
    worker.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Woken by nothing but the wait's own limit (50 ms): a handful of looks, not one a
    // millisecond.
    EXPECT_LE(worker.waits.load(), 300 / (TWorkerBase::kNoSettingWaitUs / 1000) + 4);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(port, 6, 0, 0xFFFFFFFF), BOBN_OK);
    EXPECT_TRUE(serveUntil([&] { return worker.state() == 20; }));
    worker.terminate();
    worker.waitFor();
}

TEST_F(WorkerFramework, AWorkerWithWorkGoesOnAndYieldsOnlyAfterARunOfCycles) {
    open();
    const std::uint64_t yieldsWhileIdle = m_worker->busyYields();
    constexpr int kFrames = 3000;
    receive(kFrames);
    ASSERT_TRUE(serveUntil([&] { return hardwareIdle() && m_worker->canInCounter() == kFrames; }));
    const std::uint64_t yields = m_worker->busyYields() - yieldsWhileIdle;
    // One frame a cycle: the worker yielded now and then, never after every cycle (a run is
    // at least 8 cycles even when each takes longer than the run's time).
    EXPECT_GE(yields, 1u);
    EXPECT_LE(yields, static_cast<std::uint64_t>(kFrames / 8 + 1));
    // Idle, every cycle waits: no yields at all.
    const std::uint64_t before = m_worker->busyYields();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_worker->busyYields(), before);
}

TEST_F(WorkerFramework, BusyWorkersDoNotKeepAnotherOffOneProcessor) {
    // Every thread of this test on one processor: two workers that never wait beside one that
    // receives frames.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<std::unique_ptr<SpinningWorker>> spinners;
    for (int i = 0; i < 2; ++i) {
        spinners.push_back(std::make_unique<SpinningWorker>(m_context));
        spinners.back()->BuildPortPanel(static_cast<std::uint8_t>(kPort + 3 + i), "Spinner", nullptr);
        spinners.back()->start();
    }
    open();
    constexpr int kFrames = 200;
    receive(kFrames);
    EXPECT_TRUE(serveUntil([&] { return m_worker->canInCounter() == kFrames; }));
    for (auto& spinner : spinners) {
        EXPECT_GT(spinner->steps.load(), 0u);
        EXPECT_GT(spinner->busyYields(), 0u);
        spinner->terminate();
    }
    for (auto& spinner : spinners) spinner->waitFor();
    ::sched_setaffinity(0, sizeof before, &before);
}

TEST_F(WorkerFramework, BusyPortLooksLessOftenWhileItsLooksFindNothing) {
    m_context.tickMs = [] { return 1000u; };  // the port stays busy throughout
    FakeHardware hw;
    constexpr std::uint8_t port = kPort + 5;
    WatchedTestWorker worker(m_context, hw);
    worker.BuildPortPanel(port, "5. Test", nullptr);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(port, 6, 0, 0xFFFFFFFF), BOBN_OK);
    worker.cycle();
    ASSERT_EQ(worker.state(), 20);
    const auto frameArrives = [&] {
        std::lock_guard g(hw.lock);
        hw.incoming.push_back(CanMessageStruct{});
    };
    const auto emptyLooks = [&](int n) {
        std::vector<int> waits;
        for (int i = 0; i < n; ++i) {
            worker.cycle();
            waits.push_back(worker.lastHardwarePollUs());
        }
        return waits;
    };
    frameArrives();
    worker.cycle();
    EXPECT_EQ(emptyLooks(4), (std::vector<int>{500, 1000, 2000, 2000}));
    // A frame received, or one sent, brings the short wait back.
    frameArrives();
    worker.cycle();
    EXPECT_EQ(emptyLooks(2), (std::vector<int>{500, 1000}));
    std::uint8_t record[32] = {};
    record[14] = 1;
    ASSERT_EQ(BOBN_WriteCAN_Out(port, 32, record), BOBN_OK);
    worker.sendWaiting();
    EXPECT_EQ(emptyLooks(1), (std::vector<int>{500}));
}

TEST(EngineCore, StartAndCloseWriteTheStatusWords) {
    uint32_t version = 0, status = 0;
    // A searched-device file that lists no hardware: no search runs.
    {
        std::FILE* f = std::fopen((std::string(std::getenv("LOOMCAN_DATA_DIR")) + "/SearchedDevice.ini").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("[ORVANE]\nORVANE=GOOD\n", f);
        std::fclose(f);
    }
    {
        EngineCore core;
        core.create();
        BOBN_ReadVer(&version);
        BOBN_ReadStatus(&status);
        EXPECT_EQ(version, kEngineVersion);
        EXPECT_EQ(status, kStatusStarting);
        core.start();
        BOBN_ReadStatus(&status);
        EXPECT_EQ(status, kStatusReady);
        uint8_t count = 99;
        int32_t a[50], b[50];
        uint8_t c[50];
        BOBN_ReadLoomCANMapping(&count, a, b, c);
        EXPECT_EQ(count, 0);
        core.close();
    }
    BOBN_ReadVer(&version);
    BOBN_ReadStatus(&status);
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(status, kStatusStopped);
}

}  // namespace
}  // namespace loomcan::engine
