#pragma once
// How client calls are served: each client connection (unique bus name) has a thread of its
// own that runs its calls in the order they arrived. A client whose call blocks, or whose
// sink calls back into the server from inside a callback, holds up only itself; the thread
// that reads the bus only hands calls over and never waits for one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace loomcan::opc::dbus {

// A move-only job (it may own the pending reply of a call).
class Job {
public:
    Job() = default;
    template <class F>
    Job(F f) : m_impl(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit by design
    void operator()() {
        if (m_impl) m_impl->run();
    }
    explicit operator bool() const noexcept { return m_impl != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> m_impl;
};

class Dispatcher {
public:
    // `served` runs after every job (the bus loop is woken to send what the job queued).
    explicit Dispatcher(std::function<void()> served) : m_served(std::move(served)) {}
    ~Dispatcher() { stop(); }
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Runs `job` on `client`'s thread after the client's earlier jobs; dropped once stopped.
    void post(const std::string& client, Job job);
    // `client` left the bus: `last` (if any) runs after its queued jobs, then its thread ends.
    void retire(const std::string& client, Job last);
    // Ends every thread after the job it is running; jobs still queued are dropped.
    void stop();
    std::size_t threads();

private:
    struct Queue {
        std::string client;
        std::mutex lock;
        std::condition_variable wake;
        std::deque<Job> jobs;  // guarded by lock
        bool ending = false;   // guarded by lock: no job after the queued ones
        bool stopped = false;  // guarded by lock: drop the queued jobs too
        bool finished = false;  // guarded by lock: the thread has left serve()
        std::thread thread;
    };
    void serve(Queue& q);

    std::function<void()> m_served;
    std::mutex m_lock;  // guards the two below; taken on its own
    bool m_stopped = false;
    std::map<std::string, std::shared_ptr<Queue>> m_queues;
    std::vector<std::shared_ptr<Queue>> m_retired;  // threads to join
};

// The unique bus name of the client whose call this thread serves (empty outside a call).
const std::string& caller();

}  // namespace loomcan::opc::dbus
