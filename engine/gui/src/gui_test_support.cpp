/*
 * Gives window tests an offscreen application, a wait loop and a worker that runs without a
 * device. FakeHardware is shared between the test and TestWorker: receive queues frames, step
 * takes them out for CAN In and appends what CAN Out sends to transmitted, under one mutex. A test
 * calls pumpUntil or pumpFor on the main thread so that the worker's posted calls and Qt's events
 * get served while it waits.
 */
#include "gui_test_support.h"

#include <cstdio>
#include <thread>

namespace loomcan::engine::gui::testing {
namespace {
const WorkerFamily kTestFamily{"Test", 4000, 4100, 3};
}

QApplication& application() {
    static QApplication* app = [] {
        // Must be set before the QApplication is constructed, which is when Qt picks its platform.
        // QApplication keeps references to argc and argv, hence the statics.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "engine_gui_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

bool pumpUntil(EngineContext& context, const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Posted calls run first, so events they cause can be handled in the same round. The
        // condition is tested before the deadline, so it gets one check even with a zero limit.
        context.mainThread.drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void pumpFor(EngineContext& context, std::chrono::milliseconds time) {
    pumpUntil(context, [] { return false; }, time);
}

void FakeHardware::receive(int count, std::uint32_t firstId) {
    // One lock for the whole batch: receive(3, 0x100) makes 0x100, 0x101 and 0x102 available
    // together.
    std::lock_guard guard(lock);
    for (int i = 0; i < count; ++i) {
        CanMessageStruct message{};
        message.identifier = firstId + static_cast<std::uint32_t>(i);
        message.length = 1;
        incoming.push_back(message);
    }
}

int FakeHardware::openCount() {
    std::lock_guard guard(lock);
    return opens;
}

TestWorker::TestWorker(EngineContext& context, FakeHardware& hardware) : TWorkerBase(context, kTestFamily), m_hw(hardware) {}

void TestWorker::step() {
    if (state() == 10) {
        if (!readPortSetting()) {
            writeStatus(kStatusNoSetting);
            sleepMs(1);
            return;
        }
        {
            std::lock_guard guard(m_hw.lock);
            ++m_hw.opens;
        }
        ShowPortActive();
        writeStatus(kStatusWorking);
        setState(20);
        return;
    }
    bool busy = false;
    CanMessageStruct message{};
    {
        // The frame is copied out under the lock and delivered after its release, so the test can
        // queue more meanwhile.
        std::lock_guard guard(m_hw.lock);
        if (!m_hw.incoming.empty()) {
            message = m_hw.incoming.front();
            m_hw.incoming.pop_front();
            busy = true;
        }
    }
    if (busy)
        deliverToCanIn(message.identifier, message.mode, message.rtr, message.length, message.data, 0,
                       [&] { return line(nextCanInNumber(), message); });
    busy |= sendFromCanOut([this](const CanMessageStruct& out) { return line(nextCanOutNumber(), out); },
                           [this](const CanMessageStruct& out) {
                               std::lock_guard guard(m_hw.lock);
                               m_hw.transmitted.push_back(out);
                               return true;
                           }) > 0;
    // Sleeps only when neither direction had work, so a backlog drains at full speed.
    if (!busy) sleepMs(1);
}

void TestWorker::hardwareClose() {
    std::lock_guard guard(m_hw.lock);
    ++m_hw.closes;
}

std::string TestWorker::line(std::uint32_t number, const CanMessageStruct& message) {
    linesMade.fetch_add(1);
    char text[64];
    // Number 7, identifier 0x123 and length 1 give "007 123 1".
    std::snprintf(text, sizeof text, "%03u %X %u", number, message.identifier, message.length);
    return text;
}

}  // namespace loomcan::engine::gui::testing
