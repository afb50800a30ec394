#include "loomcan/engine/engine_context.h"

#include <chrono>

namespace loomcan::engine {

std::uint32_t steadyTickMs() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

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
