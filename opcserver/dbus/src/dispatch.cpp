/*
 * Runs each client's calls one after another on a thread of its own and keeps track of which
 * process owns each bus name. A job enters through post, waits in its client's queue and is run by
 * serve; retire adds a last job and lets the queue drain, while stop drops what is still queued.
 * Callers asks the bus once per name and groups names by process, so that leave can tell when a
 * process has lost its last one. Where the dispatcher's lock and a queue's lock are both held, the
 * dispatcher's is taken first.
 */
#include "dispatch.h"

#include <vector>

namespace loomcan::opc::dbus {

namespace {
thread_local std::string t_caller;
thread_local std::string t_callerKey;
}  // namespace

const std::string& caller() { return t_caller; }
const std::string& callerKey() { return t_callerKey; }
void setCaller(const std::string& name, const std::string& key) {
    // Compared first so that a thread serving the same client again copies no strings. The
    // references returned by caller() and callerKey() show the new values after this.
    if (t_caller != name) t_caller = name;
    if (t_callerKey != key) t_callerKey = key;
}

Callers::Callers(sdbus::IConnection& conn)
    : m_bus(sdbus::createProxy(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus")) {}

std::optional<std::string> Callers::resolve(const std::string& name) {
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_keyOf.find(name); it != m_keyOf.end()) return it->second;
        // Checked after the search, so names already known still resolve when the table is full.
        if (m_keyOf.size() >= kMaxNames) return std::nullopt;
    }
    std::string key;
    try {
        std::uint32_t pid = 0;
        // Asked without the lock, since the answer may take up to kLookupWait and leave, gone and
        // size must not wait for it.
        m_bus->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(kLookupWait)
            .withArguments(name)
            .storeResultsTo(pid);
        key = "pid:" + std::to_string(pid);
    } catch (const sdbus::Error& e) {
        // A failed lookup stores nothing, so the next call from that name asks the bus again.
        if (e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") return std::nullopt;
        // A bus that keeps no process ids (or a peer it cannot tell): the connection alone.
        if (e.getName() != "org.freedesktop.DBus.Error.UnixProcessIdUnknown") return std::nullopt;
        // Unique names start with a colon, so this key cannot collide with a "pid:" one.
        key = name;
    }
    std::lock_guard lock(m_lock);
    m_keyOf[name] = key;
    m_namesOf[key].insert(name);
    return key;
}

std::optional<std::string> Callers::leave(const std::string& name) {
    std::lock_guard lock(m_lock);
    const auto it = m_keyOf.find(name);
    if (it == m_keyOf.end()) return std::nullopt;
    std::string key = std::move(it->second);
    m_keyOf.erase(it);
    // If :1.5 and :1.6 both map to "pid:812", the first to leave yields nothing and the second
    // yields "pid:812".
    auto& names = m_namesOf[key];
    names.erase(name);
    if (!names.empty()) return std::nullopt;
    m_namesOf.erase(key);
    return key;
}

bool Callers::gone(const std::string& key) {
    std::lock_guard lock(m_lock);
    return m_namesOf.find(key) == m_namesOf.end();
}

std::size_t Callers::size() {
    std::lock_guard lock(m_lock);
    return m_keyOf.size();
}

void Dispatcher::post(const std::string& client, Job job) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard lock(m_lock);
        if (m_stopped) return;
        auto& slot = m_queues[client];
        if (!slot) {
            slot = std::make_shared<Queue>();
            slot->client = client;
            // A plain pointer is enough: the queue stays in m_queues, then in m_retired, while its
            // thread runs.
            Queue* raw = slot.get();
            try {
                slot->thread = std::thread([this, raw] { serve(*raw); });
            } catch (const std::system_error&) {
                m_queues.erase(client);
                return;  // the call gets no reply; the client's own time-out ends its wait
            }
        }
        q = slot;
    }
    {
        std::lock_guard lock(q->lock);
        // The dispatcher's lock was released above, so retire or stop may have closed this queue
        // in between; the job is then dropped.
        if (q->ending || q->stopped) return;
        q->jobs.push_back(std::move(job));
    }
    q->wake.notify_one();
}

bool Dispatcher::idle(const std::string& client) {
    std::lock_guard lock(m_lock);
    if (m_stopped) return false;
    const auto it = m_queues.find(client);
    if (it == m_queues.end()) return true;
    Queue& q = *it->second;
    std::lock_guard ql(q.lock);
    return q.jobs.empty() && !q.busy && !q.ending && !q.stopped;
}

void Dispatcher::retire(const std::string& client, Job last) {
    std::shared_ptr<Queue> q;
    std::vector<std::shared_ptr<Queue>> ended;
    {
        std::lock_guard lock(m_lock);
        const auto it = m_queues.find(client);
        if (it == m_queues.end()) {
            // No thread: the job runs on a thread of its own, joined later like the others
            // (a name that never called and left nothing behind needs none).
            if (m_stopped || !last) return;
            q = std::make_shared<Queue>();
            q->client = client;
        } else {
            q = it->second;
            m_queues.erase(it);
        }
        // Threads of clients retired earlier that have ended by now are joined below, so
        // their number stays bounded by the clients leaving at once.
        for (auto r = m_retired.begin(); r != m_retired.end();) {
            bool done = false;
            {
                // finished is set as the thread's last step under this lock, so joining it later
                // hardly waits.
                std::lock_guard ql((*r)->lock);
                done = (*r)->finished;
            }
            if (done) {
                ended.push_back(std::move(*r));
                r = m_retired.erase(r);
            } else {
                ++r;
            }
        }
        m_retired.push_back(q);
    }
    bool start = false;
    {
        // The last job and the ending flag are set under one lock, so the thread cannot see the
        // flag and quit before the job is queued.
        std::lock_guard lock(q->lock);
        q->jobs.push_back(std::move(last));
        q->ending = true;
        start = !q->thread.joinable();
    }
    if (start) {
        Queue* raw = q.get();
        try {
            q->thread = std::thread([this, raw] { serve(*raw); });
        } catch (const std::system_error&) {
            // Without a thread the client's references stay until the program's shutdown.
            std::lock_guard lock(q->lock);
            q->finished = true;
        }
    }
    q->wake.notify_one();
    for (auto& r : ended) {
        if (r->thread.joinable()) r->thread.join();
    }
}

void Dispatcher::serve(Queue& q) {
    setCaller(q.client, q.client);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(q.lock);
            q.wake.wait(lock, [&] { return !q.jobs.empty() || q.stopped || q.ending; });
            // ending alone does not stop the loop while jobs remain; stopped does.
            if (q.stopped || q.jobs.empty()) {
                q.finished = true;
                return;
            }
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
            // Set under the lock that covered the removal, so idle never sees a job that is
            // neither queued nor running.
            q.busy = true;
        }
        job();
        job = Job();  // what the job held goes before the loop is woken
        {
            std::lock_guard lock(q.lock);
            q.busy = false;
        }
        if (m_served) m_served();
    }
}

void Dispatcher::stop() {
    std::vector<std::shared_ptr<Queue>> all;
    {
        std::lock_guard lock(m_lock);
        m_stopped = true;
        for (auto& [client, q] : m_queues) all.push_back(q);
        m_queues.clear();
        for (auto& q : m_retired) all.push_back(q);
        m_retired.clear();
    }
    for (auto& q : all) {
        // Destroyed at the end of each pass, outside the queue's lock, because what a job owns may
        // run code of its own when released.
        std::deque<Job> dropped;
        {
            std::lock_guard lock(q->lock);
            q->stopped = true;
            dropped.swap(q->jobs);
        }
        q->wake.notify_all();
        // A job that calls stop runs on one of these threads, and a thread cannot join itself.
        if (q->thread.joinable() && q->thread.get_id() != std::this_thread::get_id()) q->thread.join();
    }
}

std::size_t Dispatcher::threads() {
    std::lock_guard lock(m_lock);
    return m_queues.size();
}

}  // namespace loomcan::opc::dbus
