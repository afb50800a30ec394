/*
 * Carries work between threads: calls posted by workers cross to the main thread in a queue, and
 * one watcher thread looks at the hardware of quiet ports while their workers sleep. A port joins
 * the rounds through quietBegins, pauses in quietEnds and leaves the list in forget. A round holds
 * the list lock throughout but merely tries port locks, so a worker holding its port lock can wait
 * for the list without a deadlock.
 */
#include "loomcan/engine/engine_context.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace loomcan::engine {

std::uint32_t steadyTickMs() {
    // The cast drops the high bits, so compare ticks by unsigned subtraction: from 0xFFFFFFF0 to
    // 0x10 is 32 ms.
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void MainThreadQueue::post(std::function<void()> call) {
    std::function<void()> wake;
    {
        std::lock_guard guard(m_lock);
        m_calls.push_back(std::move(call));
        // Three posts before a drain cause one wake: the flag stays set until drain() or setWake()
        // clears it.
        if (!m_wakePending && m_wake) {
            m_wakePending = true;
            wake = m_wake;
        }
    }
    // Called outside the lock, so a wake that itself posts or drains cannot deadlock.
    if (wake) wake();
}

void MainThreadQueue::drain() {
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard guard(m_lock);
        // The calls run from a local queue with the lock free; whatever they post waits for the
        // next drain and wakes the host anew.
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

void HardwareWatcher::quietBegins(Port& port) {
    if (!port.m_listed) {
        std::lock_guard list(m_listLock);
        m_ports.push_back(&port);
        port.m_listed = true;
    }
    port.m_quiet = true;
    const bool first = m_quietPorts.fetch_add(1) == 0;
    // Taking this lock after the count rises keeps the notification from falling between the
    // watcher's test and its sleep.
    std::lock_guard sleep(m_sleepLock);
    if (!m_thread.joinable() && !m_stopping) m_thread = std::thread([this] { run(); });
    if (first) m_wake.notify_one();
}

void HardwareWatcher::quietEnds(Port& port) {
    port.m_quiet = false;
    m_quietPorts.fetch_sub(1);
}

void HardwareWatcher::forget(Port& port) {
    if (!port.m_listed) return;
    // Waits out a round in progress, so no look still uses the port afterwards.
    std::lock_guard list(m_listLock);
    m_ports.erase(std::remove(m_ports.begin(), m_ports.end(), &port), m_ports.end());
    port.m_listed = false;
}

void HardwareWatcher::stop() {
    std::thread thread;
    {
        std::lock_guard sleep(m_sleepLock);
        m_stopping = true;
        // Moved out so that join() runs without the lock, which run() needs to see the flag and
        // return.
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard sleep(m_sleepLock);
    m_stopping = false;
}

bool HardwareWatcher::running() {
    std::lock_guard sleep(m_sleepLock);
    return m_thread.joinable();
}

void HardwareWatcher::run() {
    std::unique_lock sleep(m_sleepLock);
    for (;;) {
        // No quiet port: asleep until one comes (or the end).
        m_wake.wait(sleep, [&] { return m_stopping || m_quietPorts.load() > 0; });
        if (m_stopping) return;
        // A plain sleep is the cheapest wake-up; stop() waits at most this long.
        sleep.unlock();
        std::this_thread::sleep_for(kLookInterval);
        lookRound();
        sleep.lock();
    }
}

void HardwareWatcher::lookRound() {
    std::lock_guard list(m_listLock);
    // Each group look asked at most once a round: what it said, by look.
    std::array<std::pair<Port::GroupLook, bool>, 8> asked{};
    std::size_t askedCount = 0;
    const auto groupSays = [&](Port::GroupLook look) {
        for (std::size_t i = 0; i < askedCount; ++i)
            if (asked[i].first == look) return asked[i].second;
        const bool pending = look();
        // With eight looks remembered, a further one is still asked but not stored, so it may be
        // asked again in the round.
        if (askedCount < asked.size()) asked[askedCount++] = {look, pending};
        return pending;
    };
    std::uint64_t spared = 0;
    for (Port* port : m_ports) {
        std::unique_lock hardware(port->m_lock, std::try_to_lock);
        if (!hardware.owns_lock() || !port->m_quiet) continue;
        if (const Port::GroupLook look = port->groupLook(); look != nullptr && !groupSays(look)) {
            ++spared;
            continue;
        }
        const bool waiting = port->framesWaiting();
        // Released first, so the woken worker finds its port lock free.
        hardware.unlock();
        if (waiting) port->wakeWorker();
    }
    if (spared != 0) m_spared.fetch_add(spared, std::memory_order_relaxed);
    m_rounds.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace loomcan::engine
