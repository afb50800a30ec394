/*
 * Runs the update passes of its groups on one thread, which the first add() starts. The due
 * entries are ordered by time, and members maps a group to its entry, or to due.end() while its
 * pass runs. The thread takes the earliest entry, releases the lock for the pass and queues the
 * group again if the pass asks for it. remove() drops the group and waits for a running pass to
 * end, so the group can then be destroyed.
 */
#include "loomcan/opc/objects/update_scheduler.h"

#include <system_error>

#include "loomcan/opc/objects/opc_group.h"

namespace loomcan::opc {

UpdateScheduler::~UpdateScheduler() {
    std::thread thread;
    {
        std::lock_guard lock(m_core->lock);
        m_core->stop = true;
        // The thread is moved out so that join() happens without the lock, which run() needs in
        // order to see stop and return.
        thread = std::move(m_core->thread);
    }
    m_core->wake.notify_all();
    if (!thread.joinable()) return;
    // The thread holds the core itself, so it may outlive this object when it let go of it.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

bool UpdateScheduler::add(OPCGroupBase* group) {
    {
        std::lock_guard lock(m_core->lock);
        if (m_core->stop) return false;
        if (!m_core->thread.joinable()) {
            try {
                std::shared_ptr<Core> core = m_core;
                m_core->thread = std::thread([core] { run(core); });
            } catch (const std::system_error&) {
                return false;
            }
            m_core->threadId = m_core->thread.get_id();
        }
        // Due now, so the first pass does not wait for the update rate.
        m_core->members[group] = m_core->due.emplace(Clock::now(), group);
    }
    m_core->wake.notify_one();
    return true;
}

void UpdateScheduler::remove(OPCGroupBase* group) {
    std::unique_lock lock(m_core->lock);
    if (const auto it = m_core->members.find(group); it != m_core->members.end()) {
        if (it->second != m_core->due.end()) m_core->due.erase(it->second);
        m_core->members.erase(it);
    }
    // Only this thread clears running, so waiting here from inside a group's own pass would never
    // end.
    if (std::this_thread::get_id() == m_core->threadId) return;
    m_core->idle.wait(lock, [&] { return m_core->running != group; });
}

std::size_t UpdateScheduler::groups() {
    std::lock_guard lock(m_core->lock);
    return m_core->members.size();
}

void UpdateScheduler::run(const std::shared_ptr<Core>& core) {
    std::unique_lock lock(core->lock);
    while (!core->stop) {
        if (core->due.empty()) {
            core->wake.wait(lock);
            continue;
        }
        const auto next = core->due.begin();
        const auto start = Clock::now();
        if (next->first > start) {
            // A copy: the entry may be removed while the thread waits.
            const Clock::time_point when = next->first;
            core->wake.wait_until(lock, when);
            continue;
        }
        OPCGroupBase* group = next->second;
        core->due.erase(next);
        core->members[group] = core->due.end();
        core->running = group;
        lock.unlock();
        const Pass pass = group->updatePass();
        // Until `running` is cleared a group's destructor waits in remove(), so the group is
        // still there unless it was destroyed inside its own pass (Gone).
        const auto rate = pass == Pass::Again ? std::chrono::milliseconds(group->updateRate()) : Clock::duration{};
        lock.lock();
        if (pass != Pass::Gone) {
            // Looked up again because remove() may have erased the group while the lock was
            // released; it is then not queued.
            const auto it = core->members.find(group);
            if (it != core->members.end()) {
                if (pass == Pass::Again) {
                    // Counted from the start of the pass: at 100 ms, a 30 ms pass leaves a 70 ms
                    // wait, while a 250 ms pass is followed at once by one more, without making up
                    // the others.
                    it->second = core->due.emplace(start + rate, group);
                } else {
                    core->members.erase(it);
                }
            }
        }
        core->running = nullptr;
        core->idle.notify_all();
    }
}

}  // namespace loomcan::opc
