/*
 * Talks to an OPC server over D-Bus on behalf of a client program: proxy methods turn their
 * arguments into wire types, call the server's object and turn the reply back into client types
 * and an HRESULT. Ordinary calls go through callOn, which sends on a connection served by its own
 * event-loop thread and puts the caller to sleep until the reply handler wakes it. A group's
 * synchronous Read and Write go through directCallOn, on a second connection used from the calling
 * thread. Callbacks run on the event-loop thread: a sink is first exported under a path, and
 * adviseSink then names the one server it admits. Proxies share ownership of their Connection, so
 * it outlives them.
 */
#include "loomcan/opc_client.h"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <utility>
#include <mutex>
#include <thread>

#include "loomcan/opc/dbus/registration.h"
#include "loomcan/opc/dbus/wire.h"

namespace loomcan::opc::client {

using namespace com;
using dbus::hrBits;
using dbus::hrOf;
using dbus::interfaceName;
using U32s = std::vector<std::uint32_t>;

// Who may call one exported sink: the unique bus name of the server it was last advised to
// (none until then). A server that comes back under a new name is let in by a new advise.
struct SinkGuard {
    // Needed because adviseSink writes the name on a caller's thread while a handler may be
    // reading it on the event-loop thread.
    std::mutex lock;
    std::string server;  // under lock
};

// State shared by the calling threads and the event-loop thread. Where two locks are held at once,
// sinkLock is taken before guardLock (exporting a sink) and directLock before waitLock (a direct
// call that falls back to callOn). Keep that order in new code.
struct Connection::Impl {
    // Declared ahead of the sinks and proxies that are built on it: members are destroyed in
    // reverse order, so the connection goes after them.
    std::unique_ptr<sdbus::IConnection> conn;
    std::thread loop;
    // Set when the event loop ends with an error and not cleared again, so a lost Connection stays
    // lost and the client has to open a new one.
    std::atomic<bool> lost{false};
    // Guards the State of the pending asynchronous calls. They share waitCv as well, so a reply
    // wakes all the waiters, and a waiter goes back to sleep unless its own call is done or the
    // connection is lost.
    std::mutex waitLock;
    std::condition_variable waitCv;  // woken when the connection is lost
    std::mutex sinkLock;
    // The exported objects by path, under sinkLock. Erasing an entry destroys the object and so
    // takes it off the bus.
    std::map<std::string, std::unique_ptr<sdbus::IObject>> sinks;
    // Counts up for all kinds of sink and is not wound back, so the path of a removed sink is not
    // given to a later one.
    std::uint64_t nextSink = 1;
    // Never held while using the bus: sink handlers take it on the event-loop thread.
    std::mutex guardLock;
    // Shared pointers, because the sink's handlers hold the guard too: one that is running when
    // removeSink erases the entry still has a valid guard.
    std::map<std::string, std::shared_ptr<SinkGuard>> guards;  // by sink path, under guardLock
    // The server's class object, which answers CreateInstance, LockServer and
    // RegisterClipboardFormat.
    std::unique_ptr<sdbus::IProxy> factory;
    std::unique_ptr<sdbus::IProxy> busDaemon;      // org.freedesktop.DBus
    std::unique_ptr<sdbus::IProxy> loopBusDaemon;  // the same, for the event-loop thread alone
    // Whether a caller (other than the advised connection itself) belongs to the process of
    // the server named, by the caller's unique name; under guardLock. Unique names are never
    // reused on a bus, so a verdict holds for good; the map is emptied when full.
    struct Verdict {
        // The server the verdict was reached for. When a sink is advised to another server, the
        // old verdict no longer matches and the question is asked again.
        std::string server;
        bool admitted = false;
    };
    static constexpr std::size_t kMaxCallers = 1024;
    std::map<std::string, Verdict> callers;
    // A sink's guard, admitting no one until the sink is advised.
    std::shared_ptr<SinkGuard> newSinkGuard(const std::string& path);
    // Synchronous reads and writes go out on a second connection with no event loop, called
    // from the calling thread (sd_bus_call): no hop through the event-loop thread. One call at
    // a time (an sd-bus connection is not for concurrent use); a thread that finds it busy
    // takes the event-loop path. Sinks stay on `conn`, so a server calling them during such a
    // call is answered by the event-loop thread meanwhile.
    bool systemBus = false;
    // Held for the whole of a direct call, and also when a directProxy is created or destroyed,
    // since these proxies work on the one direct connection.
    std::mutex directLock;
    std::unique_ptr<sdbus::IConnection> direct;  // under directLock
    // Not reset once set, so after one refusal the synchronous calls take the event-loop path for
    // the rest of this Connection's life.
    bool directFailed = false;                   // under directLock: the bus refused it
};

struct Unknown::Impl {
    // On Connection::Impl::conn, addressed to the server's well-known name. Its replies arrive on
    // the event-loop thread.
    std::unique_ptr<sdbus::IProxy> proxy;
    // Empty until the object's first direct call, as most classes of proxy have no use for one.
    std::unique_ptr<sdbus::IProxy> directProxy;  // on Connection::Impl::direct, under its lock
};

namespace {

// Turns the unsigned 32-bit results of a reply into HRESULTs, keeping length and order so that
// entry i still belongs to item i of the request.
std::vector<HRESULT> hrVector(const U32s& v) {
    std::vector<HRESULT> out;
    out.reserve(v.size());
    for (auto x : v) out.push_back(hrOf(x));
    return out;
}

using Clock = std::chrono::steady_clock;

// A call that got an error instead of its reply. "No reply" is a time-out only when the
// call's time ran out: the bus answers it at once for a peer that left without replying
// (the server died), and so does this connection for its calls when it closes.
HRESULT errorResult(const sdbus::Error& e, Clock::time_point sent, std::chrono::milliseconds timeout) {
    const bool noAnswer =
        e.getName() == "org.freedesktop.DBus.Error.Timeout" || e.getName() == "org.freedesktop.DBus.Error.NoReply";
    // With a time-out of 5000 ms, NoReply after 20 ms means the peer has gone and gives
    // RPC_E_DISCONNECTED, while NoReply after 5003 ms gives RPC_E_TIMEOUT. Errors of other names
    // give RPC_E_DISCONNECTED however long they took.
    return noAnswer && Clock::now() - sent >= timeout ? RPC_E_TIMEOUT : RPC_E_DISCONNECTED;
}

// The process id the bus recorded for the connection `name`; 0 when it is gone or the bus
// did not answer. From the event-loop thread (inside a sink's handler).
std::uint32_t processOf(sdbus::IProxy& busDaemon, const std::string& name) {
    std::uint32_t pid = 0;
    try {
        // Blocks the event-loop thread, so no reply or callback on that connection is handled
        // meanwhile. The five seconds bound this. An unknown caller costs up to two such
        // questions.
        busDaemon.callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(std::chrono::microseconds(std::chrono::seconds(5)))
            .withArguments(name)
            .storeResultsTo(pid);
    } catch (const sdbus::Error&) {
        return 0;
    }
    return pid;
}

// A sink's handlers run this first: a caller other than the server the sink was advised to
// gets an error and the sink is not called. The server may call from further connections of
// its own process (one per client): such a caller is admitted when the bus's record gives it
// the process of the advised connection, asked after the caller's, so that this process
// still had it then (a process id is not reused while its owner lives). The verdict on each
// caller is kept, so a caller that calls again costs no further questions to the bus.
void admitOnlyTheServer(const sdbus::IObject& object, SinkGuard& guard, Connection::Impl& impl) {
    // The message is there only while a handler is running. Without one the caller's name stays
    // empty and the call is refused below.
    const sdbus::Message* message = object.getCurrentlyProcessedMessage();
    const std::string caller = message != nullptr ? message->getSender() : std::string();
    std::string server;
    {
        std::lock_guard lock(guard.lock);
        // Copied out so that the guard's lock is not held during the questions to the bus below,
        // which would block an adviseSink on the same sink.
        server = guard.server;
    }
    const auto refuse = [] {
        // Thrown from a method handler, an sdbus::Error goes back to the caller as a D-Bus error
        // reply, so refuse() also ends the handler before it reaches the sink.
        throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                           "only the OPC server this sink was advised to may call it");
    };
    // Has to come before the comparison below: an unknown caller and a sink not yet advised are
    // both empty strings and would compare equal.
    if (caller.empty() || server.empty()) refuse();
    // The usual case ends here, without guardLock and without asking the bus.
    if (caller == server) return;
    {
        std::lock_guard lock(impl.guardLock);
        // A verdict counts only if it was reached for the server this sink is advised to now. One
        // for another server is passed over and replaced further down.
        if (auto it = impl.callers.find(caller); it != impl.callers.end() && it->second.server == server) {
            if (it->second.admitted) return;
            // The exception leaves the block, so guardLock is released on this path too.
            refuse();
        }
    }
    const std::uint32_t callerProcess = processOf(*impl.loopBusDaemon, caller);
    const std::uint32_t serverProcess = callerProcess == 0 ? 0 : processOf(*impl.loopBusDaemon, server);
    // If caller :1.42 and server :1.40 both belong to process 900, the caller is admitted. If the
    // server's process is 901, it is refused and the refusal is kept. A 0 on either side refuses
    // this one call and stores nothing, so the caller's next call asks the bus again.
    const bool admitted = callerProcess != 0 && serverProcess == callerProcess;
    if (callerProcess != 0 && serverProcess != 0) {  // a verdict, not a question the bus left open
        std::lock_guard lock(impl.guardLock);
        // Emptied before the insertion, so the map holds at most kMaxCallers entries. Dropping
        // verdicts loses nothing but time, as they are worked out again on the next call.
        if (impl.callers.size() >= Connection::Impl::kMaxCallers) impl.callers.clear();
        impl.callers[caller] = Connection::Impl::Verdict{server, admitted};
    }
    if (!admitted) refuse();
}

// One asynchronous call, waited for with the connection's time-out.
template <class... Out, class... In>
HRESULT callOn(Connection& c, sdbus::IProxy& proxy, const char* iface, const char* method, std::tuple<Out&...> out,
               const In&... in) {
    auto& impl = c.impl();
    // Once the event loop has ended nothing would deliver a reply, so the call is not sent.
    if (impl.lost.load()) return RPC_E_DISCONNECTED;
    // Lives on the heap, shared by this thread and the reply handler. A reply that comes after the
    // caller has given up then writes here and not into the caller's variables, which may be gone.
    struct State {
        bool done = false;
        HRESULT hr = E_FAIL;
        std::tuple<std::decay_t<Out>...> values;
    };
    auto state = std::make_shared<State>();
    const auto timeout = c.callTimeout();
    const auto sent = Clock::now();
    try {
        // The reply is expected to hold the 32-bit result first and then the outputs in the order
        // of `out`. The handler below runs on the event-loop thread, so this function must not be
        // called from that thread: it would wait for a reply that only it could deliver.
        proxy.callMethodAsync(method)
            .onInterface(interfaceName(iface))
            .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout))
            .withArguments(in...)
            .uponReplyInvoke([state, &impl, sent, timeout](const sdbus::Error* error, std::uint32_t hr,
                                                           std::decay_t<Out>... values) {
                // Taken before `done` is set, so that a waiter which has just found it false is
                // already asleep when the notification comes and cannot miss it.
                std::lock_guard lock(impl.waitLock);
                state->hr = error ? errorResult(*error, sent, timeout) : hrOf(hr);
                // After an error the values keep their defaults, so the caller's outputs come back
                // as zeros and empty lists, not as leftovers.
                if (!error) state->values = std::make_tuple(std::move(values)...);
                state->done = true;
                impl.waitCv.notify_all();
            });
    } catch (const sdbus::Error& e) {
        return errorResult(e, sent, timeout);
    }
    std::unique_lock lock(impl.waitLock);
    // The extra 500 ms let the library report its own time-out first: with a time-out of 5000 ms
    // it should call the handler at about 5000, and this wait gives up at 5500 only if it did not.
    const bool done = impl.waitCv.wait_for(lock, timeout + std::chrono::milliseconds(500),
                                           [&] { return state->done || impl.lost.load(); });
    // wait_for returns the predicate's last value. True without state->done means the connection
    // was lost, and false means that time ran out. A reply that arrived before the loss still
    // counts, because state->done is looked at first.
    if (!state->done) return done ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
    // Assigns through the references to the caller's variables, still under waitLock. The early
    // returns above leave those variables as they were.
    out = state->values;
    return state->hr;
}

// One synchronous call on the connection's direct connection, from this thread; the
// event-loop path when another thread is using it or it cannot be had.
template <class... Out, class... In>
HRESULT directCallOn(Connection& c, std::unique_ptr<sdbus::IProxy>& directProxy, const std::string& path,
                     sdbus::IProxy& proxy,
                     const char* iface, const char* method, std::tuple<Out&...> out, const In&... in) {
    auto& impl = c.impl();
    if (impl.lost.load()) return RPC_E_DISCONNECTED;
    std::unique_lock lock(impl.directLock, std::try_to_lock);
    // directFailed is read only when the lock is owned. If it is set, the lock stays held during
    // callOn; other threads are not held up by that, since they fail to get it and take the same
    // path.
    if (!lock.owns_lock() || impl.directFailed) return callOn(c, proxy, iface, method, out, in...);
    try {
        // Opened by the first direct call and on the same bus as `conn`, so a client that does no
        // synchronous reads or writes has just one connection.
        if (!impl.direct)
            impl.direct = impl.systemBus ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
        // Fills the slot of the calling Unknown, which keeps the proxy for its later direct calls.
        if (!directProxy) directProxy = sdbus::createProxy(*impl.direct, dbus::kBusName, path);
    } catch (const sdbus::Error&) {
        impl.direct.reset();
        impl.directFailed = true;
        return callOn(c, proxy, iface, method, out, in...);
    }
    std::uint32_t hr = 0;
    // The reply is read into locals first, so the caller's variables are not left half filled if
    // reading it fails midway.
    std::tuple<std::decay_t<Out>...> values;
    const auto timeout = c.callTimeout();
    const auto sent = Clock::now();
    try {
        // Nobody else serves this connection: what peers sent it (calls to it, the bus's own
        // signals) is answered or dropped here, a bounded number per call, so its queue stays short.
        for (int i = 0; i < 16 && impl.direct->processPendingRequest(); ++i) {
        }
        // Spreads the tuple into separate arguments, so that the reply is read as the result
        // followed by the outputs, the same layout callOn expects.
        std::apply(
            [&](auto&... v) {
                directProxy->callMethod(method)
                    .onInterface(interfaceName(iface))
                    .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout))
                    .withArguments(in...)
                    .storeResultsTo(hr, v...);
            },
            values);
    } catch (const sdbus::Error& e) {
        // Clears the outputs, as an error reply does in callOn, so that callers see the same thing
        // whichever path the call took.
        out = std::tuple<std::decay_t<Out>...>{};
        return errorResult(e, sent, timeout);
    }
    out = std::move(values);
    return hrOf(hr);
}

// The unique bus name that owns the server's name now; empty, with `hr` saying why, when no
// one does or the bus did not answer.
std::string serverUniqueName(Connection& c, HRESULT& hr) {
    auto& impl = c.impl();
    // The answer for the early return below; the later paths overwrite it.
    hr = RPC_E_DISCONNECTED;
    if (impl.lost.load()) return {};
    struct State {
        bool done = false;
        HRESULT hr = E_FAIL;
        std::string owner;
    };
    // Shared with the handler for the same reason as in callOn: the answer may come after this
    // function has returned.
    auto state = std::make_shared<State>();
    const auto timeout = c.callTimeout();
    const auto sent = Clock::now();
    try {
        // Written out here and not done by callOn because the bus daemon answers with the name
        // alone, without a result number in front of it.
        impl.busDaemon->callMethodAsync("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(timeout))
            .withArguments(std::string(dbus::kBusName))
            .uponReplyInvoke([state, &impl, sent, timeout](const sdbus::Error* error, std::string owner) {
                std::lock_guard lock(impl.waitLock);
                state->hr = error ? errorResult(*error, sent, timeout) : S_OK;
                state->owner = std::move(owner);
                state->done = true;
                impl.waitCv.notify_all();
            });
    } catch (const sdbus::Error& e) {
        hr = errorResult(e, sent, timeout);
        return {};
    }
    std::unique_lock lock(impl.waitLock);
    const bool done = impl.waitCv.wait_for(lock, timeout + std::chrono::milliseconds(500),
                                           [&] { return state->done || impl.lost.load(); });
    if (!state->done) {
        // The wait ended without an answer: either the connection was lost or the time, with its
        // 500 ms of grace, ran out.
        hr = done ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
        return {};
    }
    hr = state->hr;
    return SUCCEEDED(hr) ? state->owner : std::string();
}

// Advises the sink at `sinkPath` by `advise`, called with a proxy that names the object at
// `objectPath` by its server's unique bus name: the server that takes the advise is the one
// the sink admits, from before the call on (its first callback may come before the reply).
// A failed advise leaves the sink admitting whom it admitted before.
template <class Advise>
HRESULT adviseSink(Connection& c, const std::string& objectPath, const std::string& sinkPath, Advise&& advise) {
    auto& impl = c.impl();
    HRESULT hr = S_OK;
    const std::string server = serverUniqueName(c, hr);
    // An empty name must not get any further: stored in the guard it would mean that no one is
    // admitted.
    if (server.empty()) return FAILED(hr) ? hr : RPC_E_DISCONNECTED;
    std::shared_ptr<SinkGuard> guard;
    {
        std::lock_guard lock(impl.guardLock);
        // Copies the shared pointer and lets go of guardLock before the bus is used. A path that
        // this connection did not export leaves `guard` null, and the advise then goes ahead
        // without one.
        if (auto it = impl.guards.find(sinkPath); it != impl.guards.end()) guard = it->second;
    }
    std::string before;
    if (guard) {
        std::lock_guard lock(guard->lock);
        // Admits the new server before the call goes out and remembers the former one in case the
        // advise fails.
        before = std::exchange(guard->server, server);
    }
    std::unique_ptr<sdbus::IProxy> atServer;
    try {
        // Addressed to the unique name found above. If the server is replaced in between, the call
        // fails; by the well-known name it could reach a new server that the guard does not admit.
        atServer = sdbus::createProxy(*impl.conn, server, objectPath);
        hr = advise(*atServer);
    } catch (const sdbus::Error&) {
        hr = RPC_E_DISCONNECTED;
    }
    if (FAILED(hr) && guard) {
        std::lock_guard lock(guard->lock);
        // Puts the former server back only if the guard still holds the name set here. Another
        // advise of the same sink may have changed it during the call, and its choice must stand.
        if (guard->server == server) guard->server = before;
    }
    return hr;
}

// The output has the length of the input and entry i comes from entry i, so the values stay in
// step with the error list of the same reply.
std::vector<Variant> variantsOf(const std::vector<dbus::WireVariant>& w) {
    std::vector<Variant> out(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) dbus::fromWire(w[i], out[i]);
    return out;
}

// Times travel as 64-bit tick counts, one for each item, in the order of the items.
std::vector<FILETIME> timesOf(const std::vector<std::uint64_t>& t) {
    std::vector<FILETIME> out;
    out.reserve(t.size());
    for (auto x : t) out.push_back(FILETIME::fromTicks(x));
    return out;
}

// The fields are given by position, so their order here must follow WireItemDef. The last one, a
// 16-bit zero, takes nothing from the ItemDef.
std::vector<dbus::WireItemDef> wireDefs(const std::vector<ItemDef>& items) {
    std::vector<dbus::WireItemDef> w;
    for (const auto& d : items)
        w.push_back(dbus::WireItemDef{d.accessPath, d.itemId, d.active, d.hClient, d.blob, d.requestedDataType,
                                      std::uint16_t{0}});
    return w;
}

// Picks the wire fields by position: 0, 1, 3 and 4 are used and field 2 is left out.
std::vector<ItemResult> itemResults(const std::vector<dbus::WireItemResult>& w) {
    std::vector<ItemResult> out;
    for (const auto& r : w) out.push_back(ItemResult{r.get<0>(), r.get<1>(), r.get<3>(), r.get<4>()});
    return out;
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------

Connection::Connection() : m_impl(std::make_unique<Impl>()) {}

// Returns null when the bus cannot be reached. The caller has to keep the shared pointer, since
// CreateInstance hands copies of it to the proxies through shared_from_this.
std::shared_ptr<Connection> Connection::open(bool systemBus) {
    std::shared_ptr<Connection> c(new Connection());
    try {
        c->m_impl->systemBus = systemBus;
        c->m_impl->conn = systemBus ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
        c->m_impl->factory = sdbus::createProxy(*c->m_impl->conn, dbus::kBusName, dbus::kClassPath);
        c->m_impl->busDaemon = sdbus::createProxy(*c->m_impl->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        c->m_impl->loopBusDaemon =
            sdbus::createProxy(*c->m_impl->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    } catch (const sdbus::Error&) {
        // The event-loop thread has not been started yet, and the destructor copes with a missing
        // `conn`.
        return nullptr;
    }
    // The thread gets a plain pointer on purpose of lifetime: a shared one would keep the
    // Connection alive, and the destructor that stops the thread would not run. The destructor
    // joins the thread before Impl goes away.
    Impl* impl = c->m_impl.get();
    impl->loop = std::thread([impl] {
        try {
            // Returns without an exception after leaveEventLoop, so an ordinary close does not
            // mark the connection as lost.
            impl->conn->enterEventLoop();
        } catch (const sdbus::Error&) {
            // `lost` is atomic, but it is still set under waitLock: otherwise a waiter between its
            // test and its sleep could miss the wake-up and stay until its time ran out.
            std::lock_guard lock(impl->waitLock);
            impl->lost.store(true);
            impl->waitCv.notify_all();
        }
    });
    return c;
}

// Must not run on the event-loop thread, which would then be joining itself. A sink or callback
// should therefore not be the last holder of the Connection.
Connection::~Connection() {
    {
        std::lock_guard lock(m_impl->sinkLock);
        // The sinks go first, while the loop still runs, so that the server's callbacks no longer
        // find an object to call.
        m_impl->sinks.clear();
    }
    m_impl->factory.reset();
    m_impl->busDaemon.reset();
    if (m_impl->conn) m_impl->conn->leaveEventLoop();
    if (m_impl->loop.joinable()) m_impl->loop.join();
    // Left until the thread has been joined, because a sink's handler may use this proxy up to the
    // moment the loop ends.
    m_impl->loopBusDaemon.reset();
}

bool Connection::lost() const noexcept { return m_impl->lost.load(); }

std::string Connection::uniqueName() const { return m_impl->conn->getUniqueName(); }

HRESULT Connection::CreateInstance(std::unique_ptr<Server>& server) {
    sdbus::ObjectPath path;
    const HRESULT hr = callOn(*this, *m_impl->factory, "IClassFactory", "CreateInstance", std::tie(path));
    // On failure the caller's pointer is emptied, so an earlier Server held in it is dropped as
    // well.
    server = SUCCEEDED(hr) ? std::make_unique<Server>(shared_from_this(), path) : nullptr;
    return hr;
}

HRESULT Connection::LockServer(bool lock) {
    // The empty tuple says that the method has no outputs: the reply is then the result number
    // alone.
    return callOn(*this, *m_impl->factory, "IClassFactory", "LockServer", std::tuple<>(), lock);
}

std::shared_ptr<SinkGuard> Connection::Impl::newSinkGuard(const std::string& path) {
    auto guard = std::make_shared<SinkGuard>();
    std::lock_guard lock(guardLock);
    // The map lets adviseSink find the guard by path, while the handlers get the same guard
    // directly and need no lookup.
    guards[path] = guard;
    return guard;
}

// Puts the sink on the bus and returns the path to pass to Advise. Until then its callbacks are
// refused. The exported object shares ownership of the sink, so a sink that itself holds the
// Connection by shared pointer keeps both alive until removeSink.
std::string Connection::exportSink(std::shared_ptr<DataCallbackSink> sink) {
    std::lock_guard lock(m_impl->sinkLock);
    const std::string path = "/org/loomcan/opc/sink/" + std::to_string(m_impl->nextSink++);
    auto o = sdbus::createObject(*m_impl->conn, path);
    // A plain pointer, because the handlers are stored inside this object: owning it from there
    // would be a cycle, and it lives as long as they do.
    const sdbus::IObject* object = o.get();
    auto guard = m_impl->newSinkGuard(path);
    Impl* impl = m_impl.get();
    const std::string i = interfaceName("IOPCDataCallback");
    // Builds the handler for both OnDataChange and OnReadComplete, which take the same arguments.
    // `read` chooses the sink's method when a call comes in.
    const auto values = [&](bool read) {
        return [sink, read, object, guard, impl](
                   std::uint32_t tid, std::uint32_t group, std::uint32_t mq, std::uint32_t me,
                   const dbus::FixedIn<std::uint32_t>& h, const dbus::WireValuesIn& v,
                   const dbus::FixedIn<std::uint16_t>& q, const dbus::FixedIn<std::uint64_t>& t,
                   const dbus::FixedIn<std::uint32_t>& e) {
            // Runs before the arguments are converted or the sink is touched. A refusal leaves by
            // exception.
            admitOnlyTheServer(*object, *guard, *impl);
            const auto call = read ? &DataCallbackSink::OnReadComplete : &DataCallbackSink::OnDataChange;
            return hrBits(((*sink).*call)(tid, group, hrOf(mq), hrOf(me), h.items, v.values, q.items,
                                          timesOf(t.items), hrVector(e.items)));
        };
    };
    o->registerMethod("OnDataChange").onInterface(i).implementedAs(values(false));
    o->registerMethod("OnReadComplete").onInterface(i).implementedAs(values(true));
    o->registerMethod("OnWriteComplete")
        .onInterface(i)
        .implementedAs([sink, object, guard, impl](std::uint32_t tid, std::uint32_t group, std::uint32_t err,
                                                   const U32s& h, const U32s& e) {
            admitOnlyTheServer(*object, *guard, *impl);
            return hrBits(sink->OnWriteComplete(tid, group, hrOf(err), h, hrVector(e)));
        });
    o->registerMethod("OnCancelComplete")
        .onInterface(i)
        .implementedAs([sink, object, guard, impl](std::uint32_t tid, std::uint32_t group) {
            admitOnlyTheServer(*object, *guard, *impl);
            return hrBits(sink->OnCancelComplete(tid, group));
        });
    // Publishes the methods registered above, so it has to follow the last of them. The guard is
    // already in place by then.
    o->finishRegistration();
    m_impl->sinks[path] = std::move(o);
    return path;
}

std::string Connection::exportSink(std::shared_ptr<ShutdownSink> sink) {
    // Covers both the counter and the map until the object is stored, so two threads exporting at
    // once get different paths.
    std::lock_guard lock(m_impl->sinkLock);
    const std::string path = "/org/loomcan/opc/sink/" + std::to_string(m_impl->nextSink++);
    auto o = sdbus::createObject(*m_impl->conn, path);
    const sdbus::IObject* object = o.get();
    auto guard = m_impl->newSinkGuard(path);
    Impl* impl = m_impl.get();
    o->registerMethod("ShutdownRequest")
        .onInterface(interfaceName("IOPCShutdown"))
        .implementedAs([sink, object, guard, impl](const std::string& reason) {
            admitOnlyTheServer(*object, *guard, *impl);
            return hrBits(sink->ShutdownRequest(reason));
        });
    o->finishRegistration();
    m_impl->sinks[path] = std::move(o);
    return path;
}

// The server is not told, so Unadvise or DUnadvise is still up to the caller. A path that is not
// known is ignored.
void Connection::removeSink(const std::string& path) {
    {
        std::lock_guard lock(m_impl->sinkLock);
        m_impl->sinks.erase(path);
    }
    // Taken after sinkLock has been released, so the two are not nested here.
    std::lock_guard lock(m_impl->guardLock);
    m_impl->guards.erase(path);
}

// ---- Unknown ------------------------------------------------------------------------------

Unknown::Unknown(std::shared_ptr<Connection> connection, std::string path)
    : m_connection(std::move(connection)), m_path(std::move(path)), m_impl(std::make_unique<Impl>()) {
    // Uses the well-known name, unlike the proxy in adviseSink, so the same proxy reaches
    // whichever process owns that name at the time of a call.
    m_impl->proxy = sdbus::createProxy(*m_connection->impl().conn, dbus::kBusName, m_path);
}

// Sends no Release to the server: a client that owes one calls Release before it drops the proxy.
Unknown::~Unknown() {
    if (m_impl->directProxy) {
        // The proxy belongs to the direct connection, which another thread may be using for a
        // call, so it is destroyed under that connection's lock.
        std::lock_guard lock(m_connection->impl().directLock);
        m_impl->directProxy.reset();
    }
}

// The path for ordinary methods. It blocks until the reply, a loss or the time-out, and must not
// be used inside a sink's callback, which runs on the thread that delivers the replies.
template <class... Out, class... In>
HRESULT Unknown::call(const char* iface, const char* method, std::tuple<Out&...> out, const In&... in) {
    return callOn(*m_connection, *m_impl->proxy, iface, method, out, in...);
}

// Used by the IOPCSyncIO Read and Write of Group. Results and outputs mean the same as with
// call().
template <class... Out, class... In>
HRESULT Unknown::directCall(const char* iface, const char* method, std::tuple<Out&...> out, const In&... in) {
    return directCallOn(*m_connection, m_impl->directProxy, m_path, *m_impl->proxy, iface, method, out, in...);
}

// Hands back the path and not a proxy; the caller builds one of the class that fits the interface.
// The GUID travels as text.
HRESULT Unknown::QueryInterface(const IID& iid, std::string& objectPath) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IUnknown", "QueryInterface", std::tie(p), formatGuid(iid));
    objectPath = p;
    return hr;
}

// AddRef and Release answer the count as their whole reply; they share the call helper by
// reading that count in the result's place.
HRESULT Unknown::AddRef(std::uint32_t& count) {
    const HRESULT hr = call("IUnknown", "AddRef", std::tuple<>());
    count = static_cast<std::uint32_t>(hr);
    // A reply of 3 arrives as hr 3 and becomes count 3 with S_OK. After a loss or a time-out
    // `count` holds the bits of the error code, so it means something only when S_OK is returned.
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT ? hr : S_OK;
}

HRESULT Unknown::Release(std::uint32_t& count) {
    const HRESULT hr = call("IUnknown", "Release", std::tuple<>());
    // Read in the same way as in AddRef: the number is a count unless it is one of the two codes
    // that callOn itself makes.
    count = static_cast<std::uint32_t>(hr);
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT ? hr : S_OK;
}

HRESULT Unknown::Release() {
    std::uint32_t count = 0;
    return Release(count);
}

// ---- ConnectionPoint ----------------------------------------------------------------------

HRESULT ConnectionPoint::Advise(const std::string& sinkPath, DWORD& cookie) {
    // Goes to callOn with the proxy from adviseSink and not through call(), which would address
    // the well-known name and might reach another server than the one admitted.
    return adviseSink(*m_connection, m_path, sinkPath, [&](sdbus::IProxy& atServer) {
        return callOn(*m_connection, atServer, "IConnectionPoint", "Advise", std::tie(cookie),
                      sdbus::ObjectPath(sinkPath));
    });
}

// The sink stays exported and its guard keeps the server's name, so it can be advised again;
// removeSink takes it off the bus.
HRESULT ConnectionPoint::Unadvise(DWORD cookie) { return call("IConnectionPoint", "Unadvise", std::tuple<>(), cookie); }

HRESULT ConnectionPoint::GetConnectionInterface(IID& iid) {
    std::string text;
    const HRESULT hr = call("IConnectionPoint", "GetConnectionInterface", std::tie(text));
    // Text that is not a GUID gives a default IID, while hr still reports how the call itself
    // went.
    iid = parseGuid(text).value_or(IID{});
    return hr;
}

// ---- Group --------------------------------------------------------------------------------

HRESULT Group::GetState(DWORD& updateRate, bool& active, std::string& name, std::int32_t& timeBias, float& deadband,
                        DWORD& lcid, OPCHANDLE& hClientGroup, OPCHANDLE& hServerGroup) {
    // D-Bus has no single-precision type, so the deadband travels as a double and is narrowed
    // afterwards.
    double band = 0;
    const HRESULT hr = call("IOPCGroupStateMgt", "GetState",
                            std::tie(updateRate, active, name, timeBias, band, lcid, hClientGroup, hServerGroup));
    deadband = static_cast<float>(band);
    return hr;
}

HRESULT Group::SetState(const DWORD* rate, DWORD& revised, const bool* active, const std::int32_t* timeBias,
                        const float* deadband, const DWORD* lcid, const OPCHANDLE* hClientGroup) {
    // D-Bus has no null, so an optional argument travels as a list of no or one element: a rate
    // pointing to 1000 is sent as [1000], and a null pointer as an empty list.
    const auto opt = [](const auto* p) {
        using T = std::decay_t<decltype(*p)>;
        return p ? std::vector<T>{*p} : std::vector<T>{};
    };
    // Not done by opt, which would make a list of float, a type that cannot go on the bus.
    const std::vector<double> band = deadband ? std::vector<double>{*deadband} : std::vector<double>{};
    return call("IOPCGroupStateMgt", "SetState", std::tie(revised), opt(rate), opt(active), opt(timeBias), band,
                opt(lcid), opt(hClientGroup));
}

HRESULT Group::SetName(const std::string& name) { return call("IOPCGroupStateMgt", "SetName", std::tuple<>(), name); }

// A null `group` goes with a failing hr; on success the new proxy shares this one's connection.
HRESULT Group::CloneGroup(const std::string& name, const IID& riid, std::unique_ptr<Group>& group) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IOPCGroupStateMgt", "CloneGroup", std::tie(p), name, formatGuid(riid));
    group = SUCCEEDED(hr) ? std::make_unique<Group>(m_connection, p) : nullptr;
    return hr;
}

HRESULT Group::AddItems(const std::vector<ItemDef>& items, std::vector<ItemResult>& results,
                        std::vector<HRESULT>& errors) {
    std::vector<dbus::WireItemResult> r;
    U32s e;
    // The two lists are parallel to `items`. S_FALSE counts as success although some items failed,
    // so the entries in `errors` have to be looked at as well as hr.
    const HRESULT hr = call("IOPCItemMgt", "AddItems", std::tie(r, e), wireDefs(items));
    results = itemResults(r);
    errors = hrVector(e);
    return hr;
}

HRESULT Group::ValidateItems(const std::vector<ItemDef>& items, bool blobUpdate, std::vector<ItemResult>& results,
                             std::vector<HRESULT>& errors) {
    std::vector<dbus::WireItemResult> r;
    U32s e;
    // Has the same reply as AddItems, so the outputs are read in the same way.
    const HRESULT hr = call("IOPCItemMgt", "ValidateItems", std::tie(r, e), wireDefs(items), blobUpdate);
    results = itemResults(r);
    errors = hrVector(e);
    return hr;
}

// Makes up the whole body of a method: it declares `e` and `hr`, fills the parameter that must be
// called `errors`, and returns. It needs at least one argument after the method name.
#define LOOMCAN_ERRORS_CALL(iface, method, ...)                                \
    U32s e;                                                                    \
    const HRESULT hr = call(iface, method, std::tie(e), __VA_ARGS__);          \
    errors = hrVector(e);                                                      \
    return hr

HRESULT Group::RemoveItems(const std::vector<OPCHANDLE>& h, std::vector<HRESULT>& errors) {
    LOOMCAN_ERRORS_CALL("IOPCItemMgt", "RemoveItems", h);
}
HRESULT Group::SetActiveState(const std::vector<OPCHANDLE>& h, bool active, std::vector<HRESULT>& errors) {
    LOOMCAN_ERRORS_CALL("IOPCItemMgt", "SetActiveState", h, active);
}
HRESULT Group::SetClientHandles(const std::vector<OPCHANDLE>& h, const std::vector<OPCHANDLE>& c,
                                std::vector<HRESULT>& errors) {
    // Entry i of `c` is meant for the item at entry i of `h`. The lengths are not compared on this
    // side.
    LOOMCAN_ERRORS_CALL("IOPCItemMgt", "SetClientHandles", h, c);
}
HRESULT Group::SetDatatypes(const std::vector<OPCHANDLE>& h, const std::vector<VARTYPE>& t,
                            std::vector<HRESULT>& errors) {
    LOOMCAN_ERRORS_CALL("IOPCItemMgt", "SetDatatypes", h, t);
}
HRESULT Group::Write(const std::vector<OPCHANDLE>& h, const std::vector<Variant>& values,
                     std::vector<HRESULT>& errors) {
    U32s e;
    // Passes a pointer and a length, so the values are not first copied into a list of WireVariant
    // as in the asynchronous writes. They have to stay unchanged until the call returns.
    const HRESULT hr = directCall("IOPCSyncIO", "Write", std::tie(e), h, dbus::WireValues{values.data(), values.size()});
    errors = hrVector(e);
    return hr;
}
#undef LOOMCAN_ERRORS_CALL

HRESULT Group::Read(DWORD source, const std::vector<OPCHANDLE>& h, std::vector<ItemState>& values,
                    std::vector<HRESULT>& errors) {
    dbus::WireStatesIn s;
    U32s e;
    // `s` and `e` start out empty, so a call that fails before or during the exchange leaves the
    // caller with empty lists, not with old values.
    const HRESULT hr = directCall("IOPCSyncIO", "Read", std::tie(s, e), source, h);
    values.clear();
    values.reserve(s.states.size());
    // Moves each value out of the local reply, which saves copying long strings and arrays.
    for (auto& w : s.states)
        values.push_back(ItemState{w.hClient, FILETIME::fromTicks(w.time), w.quality, std::move(w.value)});
    errors = hrVector(e);
    return hr;
}

HRESULT Group::FindConnectionPoint(const IID& riid, std::unique_ptr<ConnectionPoint>& point) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IConnectionPointContainer", "FindConnectionPoint", std::tie(p), formatGuid(riid));
    point = SUCCEEDED(hr) ? std::make_unique<ConnectionPoint>(m_connection, p) : nullptr;
    return hr;
}

// ---- Server -------------------------------------------------------------------------------

HRESULT Server::AddGroup(const std::string& name, bool active, DWORD rate, OPCHANDLE hClientGroup,
                         const std::int32_t* timeBias, const float* deadband, DWORD lcid, OPCHANDLE& hServerGroup,
                         DWORD& revised, const IID& riid, std::unique_ptr<Group>& group) {
    sdbus::ObjectPath p;
    // Null pointers travel as empty lists, as in SetState.
    const std::vector<std::int32_t> bias = timeBias ? std::vector<std::int32_t>{*timeBias} : std::vector<std::int32_t>{};
    const std::vector<double> band = deadband ? std::vector<double>{*deadband} : std::vector<double>{};
    // The reply's outputs come in the order server handle, revised rate, path. The revised rate is
    // the one the server settled on and may differ from `rate`.
    const HRESULT hr = call("IOPCServer", "AddGroup", std::tie(hServerGroup, revised, p), name, active, rate,
                            hClientGroup, bias, band, lcid, formatGuid(riid));
    group = SUCCEEDED(hr) ? std::make_unique<Group>(m_connection, p) : nullptr;
    return hr;
}

HRESULT Server::GetErrorString(HRESULT error, DWORD locale, std::string& text) {
    return call("IOPCServer", "GetErrorString", std::tie(text), hrBits(error), locale);
}

HRESULT Server::GetGroupByName(const std::string& name, const IID& riid, std::unique_ptr<Group>& group) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IOPCServer", "GetGroupByName", std::tie(p), name, formatGuid(riid));
    group = SUCCEEDED(hr) ? std::make_unique<Group>(m_connection, p) : nullptr;
    return hr;
}

HRESULT Server::GetStatus(ServerStatus& status) {
    dbus::WireServerStatus w;
    const HRESULT hr = call("IOPCServer", "GetStatus", std::tie(w));
    // Built by position: fields 0 to 2 are times, 3 to 8 are taken as they are, 9 is left out and
    // 10 comes last. After a failed call these are default values, so check hr before using them.
    status = ServerStatus{FILETIME::fromTicks(w.get<0>()), FILETIME::fromTicks(w.get<1>()),
                          FILETIME::fromTicks(w.get<2>()), w.get<3>(), w.get<4>(), w.get<5>(), w.get<6>(),
                          w.get<7>(), w.get<8>(), w.get<10>()};
    return hr;
}

HRESULT Server::RemoveGroup(OPCHANDLE h, bool force) { return call("IOPCServer", "RemoveGroup", std::tuple<>(), h, force); }
HRESULT Server::SetLocaleID(DWORD lcid) { return call("IOPCCommon", "SetLocaleID", std::tuple<>(), lcid); }
HRESULT Server::GetLocaleID(DWORD& lcid) { return call("IOPCCommon", "GetLocaleID", std::tie(lcid)); }
HRESULT Server::QueryAvailableLocaleIDs(std::vector<DWORD>& lcids) {
    return call("IOPCCommon", "QueryAvailableLocaleIDs", std::tie(lcids));
}
// Asks IOPCCommon and sends no locale, unlike the overload above that goes to IOPCServer with one.
HRESULT Server::GetErrorString(HRESULT error, std::string& text) {
    return call("IOPCCommon", "GetErrorString", std::tie(text), hrBits(error));
}
HRESULT Server::SetClientName(const std::string& name) { return call("IOPCCommon", "SetClientName", std::tuple<>(), name); }

HRESULT Server::FindConnectionPoint(const IID& riid, std::unique_ptr<ConnectionPoint>& point) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IConnectionPointContainer", "FindConnectionPoint", std::tie(p), formatGuid(riid));
    point = SUCCEEDED(hr) ? std::make_unique<ConnectionPoint>(m_connection, p) : nullptr;
    return hr;
}

// ---- EnumString ---------------------------------------------------------------------------

HRESULT EnumString::Next(std::uint32_t celt, std::vector<std::string>& texts) {
    // By the COM convention S_FALSE means that fewer than `celt` were left. SUCCEEDED accepts it,
    // so a loop has to look at hr itself or at the size of the list.
    return call("IEnumString", "Next", std::tie(texts), celt);
}
HRESULT EnumString::Skip(std::uint32_t celt) { return call("IEnumString", "Skip", std::tuple<>(), celt); }
HRESULT EnumString::Reset() { return call("IEnumString", "Reset", std::tuple<>()); }
HRESULT EnumString::Clone(std::unique_ptr<EnumString>& copy) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IEnumString", "Clone", std::tie(p));
    copy = SUCCEEDED(hr) ? std::make_unique<EnumString>(m_connection, p) : nullptr;
    return hr;
}

// ---- Group: IOPCAsyncIO2 ------------------------------------------------------------------

HRESULT Group::Read(const std::vector<OPCHANDLE>& h, DWORD transactionId, DWORD& cancelId,
                    std::vector<HRESULT>& errors) {
    U32s e;
    // The reply brings a cancel id and the errors of the items but no values. Those come later to
    // the advised sink's OnReadComplete, where the transaction id tells which read they belong to.
    const HRESULT hr = call("IOPCAsyncIO2", "Read", std::tie(cancelId, e), h, transactionId);
    errors = hrVector(e);
    return hr;
}
HRESULT Group::Write(const std::vector<OPCHANDLE>& h, const std::vector<Variant>& values, DWORD transactionId,
                     DWORD& cancelId, std::vector<HRESULT>& errors) {
    std::vector<dbus::WireVariant> w;
    for (const auto& v : values) w.push_back(dbus::toWire(v));
    U32s e;
    // The errors here concern the acceptance of the items; the outcome of the write is reported to
    // OnWriteComplete.
    const HRESULT hr = call("IOPCAsyncIO2", "Write", std::tie(cancelId, e), h, w, transactionId);
    errors = hrVector(e);
    return hr;
}
HRESULT Group::Refresh2(DWORD source, DWORD transactionId, DWORD& cancelId) {
    // Has no list of errors, as it names no items. The values arrive through OnDataChange with
    // this transaction id.
    return call("IOPCAsyncIO2", "Refresh2", std::tie(cancelId), source, transactionId);
}
// Takes the cancel id given out by the server and not the transaction id chosen by the client.
HRESULT Group::Cancel2(DWORD cancelId) { return call("IOPCAsyncIO2", "Cancel2", std::tuple<>(), cancelId); }
HRESULT Group::SetEnable(bool enable) { return call("IOPCAsyncIO2", "SetEnable", std::tuple<>(), enable); }
HRESULT Group::GetEnable(bool& enable) { return call("IOPCAsyncIO2", "GetEnable", std::tie(enable)); }

// ---- Server: browsing and item properties -------------------------------------------------

HRESULT Server::QueryOrganization(DWORD& type) {
    return call("IOPCBrowseServerAddressSpace", "QueryOrganization", std::tie(type));
}
HRESULT Server::ChangeBrowsePosition(DWORD direction, const std::string& to) {
    return call("IOPCBrowseServerAddressSpace", "ChangeBrowsePosition", std::tuple<>(), direction, to);
}
HRESULT Server::BrowseOPCItemIDs(DWORD filterType, const std::string& filter, VARTYPE vt, DWORD access,
                                 std::unique_ptr<EnumString>& names) {
    sdbus::ObjectPath p;
    const HRESULT hr =
        call("IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs", std::tie(p), filterType, filter, vt, access);
    // An object path cannot be empty, so "/" stands for no enumerator. `names` can then be null
    // although hr is a success, and the caller has to test the pointer too.
    names = SUCCEEDED(hr) && p != "/" ? std::make_unique<EnumString>(m_connection, p) : nullptr;
    return hr;
}
HRESULT Server::GetItemID(const std::string& dataId, std::string& itemId) {
    return call("IOPCBrowseServerAddressSpace", "GetItemID", std::tie(itemId), dataId);
}
HRESULT Server::BrowseAccessPaths(const std::string& itemId, std::unique_ptr<EnumString>& paths) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IOPCBrowseServerAddressSpace", "BrowseAccessPaths", std::tie(p), itemId);
    paths = SUCCEEDED(hr) && p != "/" ? std::make_unique<EnumString>(m_connection, p) : nullptr;
    return hr;
}
HRESULT Server::QueryAvailableProperties(const std::string& itemId, std::vector<DWORD>& ids,
                                         std::vector<std::string>& descriptions, std::vector<VARTYPE>& types) {
    // The three lists are parallel: entry i of each describes the same property.
    return call("IOPCItemProperties", "QueryAvailableProperties", std::tie(ids, descriptions, types), itemId);
}
HRESULT Server::GetItemProperties(const std::string& itemId, const std::vector<DWORD>& ids, std::vector<Variant>& data,
                                  std::vector<HRESULT>& errors) {
    std::vector<dbus::WireVariant> w;
    U32s e;
    const HRESULT hr = call("IOPCItemProperties", "GetItemProperties", std::tie(w, e), itemId, ids);
    // Filled even if some properties failed, so entry i of `data` is to be used only after looking
    // at entry i of `errors`.
    data = variantsOf(w);
    errors = hrVector(e);
    return hr;
}
HRESULT Server::LookupItemIDs(const std::string& itemId, const std::vector<DWORD>& ids,
                              std::vector<std::string>& newIds, std::vector<HRESULT>& errors) {
    U32s e;
    const HRESULT hr = call("IOPCItemProperties", "LookupItemIDs", std::tie(newIds, e), itemId, ids);
    errors = hrVector(e);
    return hr;
}

// ---- Enumerators and connection points ----------------------------------------------------

namespace {
template <class T>
HRESULT objectResult(HRESULT hr, const std::shared_ptr<Connection>& c, const sdbus::ObjectPath& p,
                     std::unique_ptr<T>& out) {
    // Applies the "/" rule of BrowseOPCItemIDs for the enumerators below. `p` is taken by
    // reference because callers pass the call that fills it in the same argument list: a copy
    // might be made before the call had run.
    out = SUCCEEDED(hr) && p != "/" ? std::make_unique<T>(c, p) : nullptr;
    return hr;
}
}  // namespace

// The three methods that differ only in class and interface name. Next is written out for each
// class, since the element types differ.
#define LOOMCAN_ENUM_COMMON(Class, iface)                                                  \
    HRESULT Class::Skip(std::uint32_t celt) { return call(iface, "Skip", std::tuple<>(), celt); } \
    HRESULT Class::Reset() { return call(iface, "Reset", std::tuple<>()); }                \
    HRESULT Class::Clone(std::unique_ptr<Class>& copy) {                                   \
        sdbus::ObjectPath p;                                                               \
        return objectResult(call(iface, "Clone", std::tie(p)), m_connection, p, copy);     \
    }
LOOMCAN_ENUM_COMMON(EnumConnections, "IEnumConnections")
LOOMCAN_ENUM_COMMON(EnumConnectionPoints, "IEnumConnectionPoints")
LOOMCAN_ENUM_COMMON(EnumItemAttributes, "IEnumOPCItemAttributes")
#undef LOOMCAN_ENUM_COMMON

HRESULT EnumConnections::Next(std::uint32_t celt, std::vector<ConnectData>& connections) {
    std::vector<dbus::WireConnectData> w;
    const HRESULT hr = call("IEnumConnections", "Next", std::tie(w), celt);
    connections.clear();
    for (const auto& d : w) connections.push_back(ConnectData{d.get<0>(), d.get<1>()});
    return hr;
}

HRESULT EnumConnectionPoints::Next(std::uint32_t celt, std::vector<std::unique_ptr<ConnectionPoint>>& points) {
    std::vector<sdbus::ObjectPath> w;
    const HRESULT hr = call("IEnumConnectionPoints", "Next", std::tie(w), celt);
    points.clear();
    // Each path becomes a proxy that shares this enumerator's connection.
    for (const auto& p : w) points.push_back(std::make_unique<ConnectionPoint>(m_connection, p));
    return hr;
}

HRESULT EnumItemAttributes::Next(std::uint32_t celt, std::vector<ItemAttributes>& items) {
    std::vector<dbus::WireItemAttributes> w;
    const HRESULT hr = call("IEnumOPCItemAttributes", "Next", std::tie(w), celt);
    items.clear();
    for (const auto& a : w) {
        // The last member starts empty and is filled by fromWire below, because it arrives as a
        // wire variant and needs converting.
        ItemAttributes i{a.get<0>(), a.get<1>(), a.get<2>(), a.get<3>(), a.get<4>(), a.get<5>(),
                         a.get<6>(), a.get<7>(), a.get<8>(), a.get<9>(), {}};
        dbus::fromWire(a.get<10>(), i.euInfo);
        items.push_back(std::move(i));
    }
    return hr;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(std::string& containerPath) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IConnectionPoint", "GetConnectionPointContainer", std::tie(p));
    // The container is either a Server or a Group, as both answer IConnectionPointContainer, so
    // just its path is given back.
    containerPath = p;
    return hr;
}

// The client:: prefix is needed: inside the class the plain name EnumConnections means this method
// and not the enumerator type.
HRESULT ConnectionPoint::EnumConnections(std::unique_ptr<client::EnumConnections>& connections) {
    sdbus::ObjectPath p;
    return objectResult(call("IConnectionPoint", "EnumConnections", std::tie(p)), m_connection, p, connections);
}

HRESULT Server::EnumConnectionPoints(std::unique_ptr<client::EnumConnectionPoints>& points) {
    sdbus::ObjectPath p;
    return objectResult(call("IConnectionPointContainer", "EnumConnectionPoints", std::tie(p)), m_connection, p,
                        points);
}

HRESULT Group::EnumConnectionPoints(std::unique_ptr<client::EnumConnectionPoints>& points) {
    sdbus::ObjectPath p;
    return objectResult(call("IConnectionPointContainer", "EnumConnectionPoints", std::tie(p)), m_connection, p,
                        points);
}

HRESULT Server::CreateGroupEnumerator(DWORD scope, const IID& riid, std::string& path) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IOPCServer", "CreateGroupEnumerator", std::tie(p), scope, formatGuid(riid));
    path = p;
    return hr;
}

HRESULT Group::CreateEnumerator(const IID& riid, std::unique_ptr<EnumItemAttributes>& items) {
    sdbus::ObjectPath p;
    return objectResult(call("IOPCItemMgt", "CreateEnumerator", std::tie(p), formatGuid(riid)), m_connection, p,
                        items);
}

// ---- Group: IOPCAsyncIO and IDataObject ---------------------------------------------------

HRESULT Group::Read(DWORD connection, DWORD source, const std::vector<OPCHANDLE>& h, DWORD& tid,
                    std::vector<HRESULT>& errors) {
    U32s e;
    // Here the server picks the transaction id and returns it in `tid`, whereas the IOPCAsyncIO2
    // read is given one by the client. `connection` is the number obtained from DAdvise.
    const HRESULT hr = call("IOPCAsyncIO", "Read", std::tie(tid, e), connection, source, h);
    errors = hrVector(e);
    return hr;
}
HRESULT Group::Write(DWORD connection, const std::vector<OPCHANDLE>& h, const std::vector<Variant>& values, DWORD& tid,
                     std::vector<HRESULT>& errors) {
    std::vector<dbus::WireVariant> w;
    for (const auto& v : values) w.push_back(dbus::toWire(v));
    U32s e;
    const HRESULT hr = call("IOPCAsyncIO", "Write", std::tie(tid, e), connection, h, w);
    errors = hrVector(e);
    return hr;
}
HRESULT Group::Refresh(DWORD connection, DWORD source, DWORD& tid) {
    return call("IOPCAsyncIO", "Refresh", std::tie(tid), connection, source);
}
// Takes the transaction id that Read, Write or Refresh returned; this older interface has no
// separate cancel id.
HRESULT Group::Cancel(DWORD tid) { return call("IOPCAsyncIO", "Cancel", std::tuple<>(), tid); }

namespace {
dbus::WireFormatEtc wireFormat(const FormatEtc& f) {
    // By position, in the same order in which GetCanonicalFormatEtc reads the fields back.
    return dbus::WireFormatEtc{f.cfFormat, f.ptd, f.aspect, f.lindex, f.tymed};
}
}  // namespace

HRESULT Group::GetData(const FormatEtc& format, StgMedium& medium) {
    dbus::WireStgMedium m;
    const HRESULT hr = call("IDataObject", "GetData", std::tie(m), wireFormat(format));
    medium = StgMedium{m.get<0>(), m.get<1>()};
    return hr;
}
HRESULT Group::GetDataHere(const FormatEtc& format, StgMedium& medium) {
    dbus::WireStgMedium m;
    // Unlike GetData, sends the caller's medium along; the medium in the reply then takes its
    // place.
    const HRESULT hr = call("IDataObject", "GetDataHere", std::tie(m), wireFormat(format),
                            dbus::WireStgMedium{medium.tymed, medium.data});
    medium = StgMedium{m.get<0>(), m.get<1>()};
    return hr;
}
HRESULT Group::QueryGetData(const FormatEtc& format) {
    return call("IDataObject", "QueryGetData", std::tuple<>(), wireFormat(format));
}
HRESULT Group::GetCanonicalFormatEtc(const FormatEtc& in, FormatEtc& out) {
    dbus::WireFormatEtc w;
    const HRESULT hr = call("IDataObject", "GetCanonicalFormatEtc", std::tie(w), wireFormat(in));
    out = FormatEtc{w.get<0>(), w.get<1>(), w.get<2>(), w.get<3>(), w.get<4>()};
    return hr;
}
HRESULT Group::SetData(const FormatEtc& format, const StgMedium& medium) {
    return call("IDataObject", "SetData", std::tuple<>(), wireFormat(format),
                dbus::WireStgMedium{medium.tymed, medium.data}, true);
}
HRESULT Group::EnumFormatEtc(DWORD direction, std::string& path) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IDataObject", "EnumFormatEtc", std::tie(p), direction);
    path = p;
    return hr;
}
HRESULT Group::DAdvise(const FormatEtc& format, DWORD advf, const std::string& sinkPath, DWORD& connection) {
    // Uses adviseSink, as ConnectionPoint::Advise does, so the sink already admits this server
    // when its first callback comes. The number returned is needed for DUnadvise and for the
    // IOPCAsyncIO calls.
    return adviseSink(*m_connection, m_path, sinkPath, [&](sdbus::IProxy& atServer) {
        return callOn(*m_connection, atServer, "IDataObject", "DAdvise", std::tie(connection), wireFormat(format), advf,
                      sdbus::ObjectPath(sinkPath));
    });
}
HRESULT Group::DUnadvise(DWORD connection) { return call("IDataObject", "DUnadvise", std::tuple<>(), connection); }
HRESULT Group::EnumDAdvise(std::string& path) {
    sdbus::ObjectPath p;
    const HRESULT hr = call("IDataObject", "EnumDAdvise", std::tie(p));
    path = p;
    return hr;
}

// ---- Connection: DA 1.0 sinks and formats -------------------------------------------------

std::string Connection::exportSink(std::shared_ptr<AdviseSink> sink) {
    std::lock_guard lock(m_impl->sinkLock);
    const std::string path = "/org/loomcan/opc/sink/" + std::to_string(m_impl->nextSink++);
    auto o = sdbus::createObject(*m_impl->conn, path);
    const sdbus::IObject* object = o.get();
    auto guard = m_impl->newSinkGuard(path);
    Impl* impl = m_impl.get();
    // The handler returns nothing, so the server gets an empty reply. The bytes go to the sink
    // undecoded, with the format number that says how to read them.
    o->registerMethod("OnDataChange")
        .onInterface(interfaceName("IAdviseSink"))
        .implementedAs([sink, object, guard, impl](std::uint32_t format, const std::vector<std::uint8_t>& stream) {
            admitOnlyTheServer(*object, *guard, *impl);
            sink->OnDataChange(format, stream);
        });
    o->finishRegistration();
    m_impl->sinks[path] = std::move(o);
    return path;
}

std::uint32_t Connection::RegisterClipboardFormat(const std::string& name) {
    // The method answers the number alone: read it in the result's place.
    const HRESULT hr = callOn(*this, *m_impl->factory, "IClassFactory", "RegisterClipboardFormat", std::tuple<>(), name);
    // 0 tells the caller that the call failed, without saying whether through a loss or a
    // time-out.
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_TIMEOUT ? 0 : static_cast<std::uint32_t>(hr);
}

// Works from the registrations and needs no Connection, so a client can list the servers before it
// opens one.
std::vector<ServerEntry> ListServers() {
    std::vector<ServerEntry> out;
    for (auto& r : dbus::registeredServers())
        out.push_back(ServerEntry{r.progId, r.description, r.clsid, r.vendor, r.busName, r.categories});
    return out;
}

}  // namespace loomcan::opc::client
