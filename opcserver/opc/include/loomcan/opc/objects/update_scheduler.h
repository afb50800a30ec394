#pragma once
// One timer thread serving the periodic updates of many groups (those of one client): a
// group's pass runs when it is due, and the group is due again its update rate after that
// pass began, as on a thread of its own; a thousand groups cost one thread, not a thousand.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace loomcan::opc {

class OPCGroupBase;

class UpdateScheduler {
public:
    // What a group's pass says about the group.
    enum class Pass {
        Again,    // due again after its update rate
        Stopped,  // it updates no more (removed, disconnected)
        Gone,     // it is being destroyed (its destructor removes it)
    };

    UpdateScheduler() : m_core(std::make_shared<Core>()) {}
    ~UpdateScheduler();  // ends the thread (without waiting for it when destroyed on it)
    UpdateScheduler(const UpdateScheduler&) = delete;
    UpdateScheduler& operator=(const UpdateScheduler&) = delete;

    // Serves `group` from now on, its first pass due at once; false when no thread could be made.
    bool add(OPCGroupBase* group);
    // Serves `group` no more; waits for a pass of it under way unless called from inside one.
    void remove(OPCGroupBase* group);
    std::size_t groups();

private:
    using Clock = std::chrono::steady_clock;
    struct Core {
        std::mutex lock;
        std::condition_variable wake;  // the thread: a group came in, or stop
        std::condition_variable idle;  // remove(): the pass under way ended
        std::multimap<Clock::time_point, OPCGroupBase*> due;
        // Every group served; its place in `due`, or due.end() while its pass runs.
        std::map<OPCGroupBase*, std::multimap<Clock::time_point, OPCGroupBase*>::iterator> members;
        OPCGroupBase* running = nullptr;
        bool stop = false;
        std::thread thread;
        std::thread::id threadId;
    };
    static void run(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> m_core;
};

}  // namespace loomcan::opc
