#pragma once
// What the window tests share: a QApplication on Qt's offscreen platform, a loop that
// serves the engine's main-thread queue and Qt's events while waiting, and a worker family
// whose "hardware" is a queue in memory.
#include <QApplication>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loomcan/engine/engine_context.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine::gui::testing {

// The test program's QApplication, made on first use with QT_QPA_PLATFORM=offscreen.
QApplication& application();

// Runs the calls workers posted and Qt's events until `condition` holds or `limit` passes.
bool pumpUntil(EngineContext& context, const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// The same for a fixed time.
void pumpFor(EngineContext& context, std::chrono::milliseconds time);

struct FakeHardware {
    std::mutex lock;
    std::deque<CanMessageStruct> incoming;      // frames the hardware received
    std::vector<CanMessageStruct> transmitted;  // frames given to the hardware
    int opens = 0, closes = 0;

    void receive(int count, std::uint32_t firstId);
    int openCount();
};

// State 10 waits for the port setting, then opens (ShowPortActive) and goes to 20, where
// it delivers received frames and sends CAN Out. Message lines are "<nnn> <id> <length>".
class TestWorker final : public TWorkerBase {
public:
    TestWorker(EngineContext& context, FakeHardware& hardware);
    // Message lines made so far by every test worker (made only when a page wants them).
    static inline std::atomic<int> linesMade{0};

protected:
    void step() override;
    void hardwareClose() override;

private:
    static std::string line(std::uint32_t number, const CanMessageStruct& message);
    FakeHardware& m_hw;
};

}  // namespace loomcan::engine::gui::testing
