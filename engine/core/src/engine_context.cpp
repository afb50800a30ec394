#include "loomcan/engine/engine_context.h"

namespace loomcan::engine {

void MainThreadQueue::post(std::function<void()> call) {
    std::function<void()> wake;
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back(std::move(call));
        if (!m_wakePending && m_wake) {
            m_wakePending = true;
            wake = m_wake;
        }
    }
    if (wake) wake();
}

void MainThreadQueue::drain() {
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard guard(m_lock);
        calls.swap(m_calls);
        m_wakePending = false;
    }
    for (auto& call : calls) call();
}

void MainThreadQueue::setWake(std::function<void()> wake) {
    std::lock_guard guard(m_lock);
    m_wake = std::move(wake);
    m_wakePending = false;
}

void EngineContext::traceLocked(std::uint16_t messageId, const std::string& text) {
    if (!trace.active()) return;  // the usual case: tracing off costs one test
    std::lock_guard guard(traceLock);
    trace.sendIfEnabled(messageId, text.c_str(), 1);
}

}  // namespace loomcan::engine
