#pragma once
// How client calls are served: each client connection (unique bus name) has a thread of its
// own that runs its calls in the order they arrived. A client whose call blocks, or whose
// sink calls back into the server from inside a callback, holds up only itself; the thread
// that reads the bus hands calls over and never waits for a client. The only calls it runs
// itself are small ones that cannot wait for a client (a cache read of a few items), and
// only while their client has nothing queued or running, so the client's order holds.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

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
    // Whether `client` has no job queued or running, so that a call of it may run at once on
    // the thread that posts its jobs (the bus loop's) without passing an earlier one.
    bool idle(const std::string& client);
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
        bool busy = false;      // guarded by lock: a job is running
        std::thread thread;
    };
    void serve(Queue& q);

    std::function<void()> m_served;
    std::mutex m_lock;  // guards the two below; taken on its own
    bool m_stopped = false;
    std::map<std::string, std::shared_ptr<Queue>> m_queues;
    std::vector<std::shared_ptr<Queue>> m_retired;  // threads to join
};

// Who is calling: a client is a process, not one connection (the client library makes its
// synchronous calls on a second connection). The process id the bus reports for a unique name
// is asked once and kept while the name is on the bus; references count per process, so one
// taken through either connection serves both.
class Callers {
public:
    // At most this many unique names are known at once; calls from further names are refused.
    static constexpr std::size_t kMaxNames = 16384;
    // How long the bus may take to say who owns a name.
    static constexpr std::chrono::milliseconds kLookupWait{2000};

    explicit Callers(sdbus::IConnection& conn);
    // The client key of `name` ("pid:<n>", or the name itself where the bus knows no process);
    // asks the bus the first time (the bus loop's thread only). Empty when the name is unknown
    // to the bus or too many names are known.
    std::optional<std::string> resolve(const std::string& name);
    // `name` left the bus: its client's key when that was the client's last name.
    std::optional<std::string> leave(const std::string& name);
    // Whether `key` has no name on the bus any more.
    bool gone(const std::string& key);
    std::size_t size();

private:
    std::unique_ptr<sdbus::IProxy> m_bus;
    std::mutex m_lock;  // guards the maps; nothing is called under it
    std::map<std::string, std::string> m_keyOf;             // unique name -> client key
    std::map<std::string, std::set<std::string>> m_namesOf;  // client key -> its unique names
};

// The unique bus name of the connection whose call this thread serves (empty outside a call).
const std::string& caller();
// The client (process) that call comes from: the key its references are counted under.
const std::string& callerKey();
// Sets both for the call this thread runs now.
void setCaller(const std::string& name, const std::string& key);

}  // namespace loomcan::opc::dbus
