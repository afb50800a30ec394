#pragma once
// What the window tests share: a QApplication on the offscreen platform with its profile in
// the test's scratch directory, an event pump, recorded engine and client-thread calls, and
// configurations built in code.
#include <QApplication>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/ui/com_thread.h"
#include "loomcan/opc/ui/engine_calls.h"

namespace loomcan::opc::ui::testing {

QApplication& application();

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
void pumpFor(std::chrono::milliseconds time);

// The order of the calls the program made, engine and client thread alike.
using CallLog = std::vector<std::string>;

class FakeEngine final : public EngineCalls {
public:
    explicit FakeEngine(CallLog& log) : m_log(log) {}
    void ActiveEngine() override { m_log.push_back("ActiveEngine"); }
    void HideEngine() override { m_log.push_back("HideEngine"); }
    void CloseEngine() override { m_log.push_back("CloseEngine"); }
    std::uint32_t EngineStatus() override {
        ++statusReads;
        return status;
    }
    bool EngineRunning() override { return runningBefore; }
    std::uint32_t status = 10001;
    int statusReads = 0;
    bool runningBefore = false;  // an engine that the window finds running is not its own

private:
    CallLog& m_log;
};

class FakeCom final : public ComService {
public:
    explicit FakeCom(CallLog& log) : m_log(log) {}
    void start() override {
        m_log.push_back("com.start");
        m_running = true;
    }
    bool stop() override {
        m_log.push_back("com.stop");
        m_running = false;
        return true;
    }
    bool running() const override { return m_running; }

private:
    CallLog& m_log;
    bool m_running = false;
};

// A simulated LoomCAN device named `name` on `port` with tags of the given names ("CAN In").
tagdb::OLoomCANDevice& addDevice(document::CDoc& doc, const std::string& name, std::uint8_t port,
                                 const std::vector<std::string>& tags);
// A file with two devices: Port1 (In1, In2) and Port2 (Out1).
std::string writeConfiguration(const std::string& path);

}  // namespace loomcan::opc::ui::testing
