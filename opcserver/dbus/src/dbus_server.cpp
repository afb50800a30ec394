/*
 * Runs the bus side of the server: one loop thread takes messages from the connection, hands new
 * objects out by path and sends what other threads have queued for clients' sinks. Those threads
 * and requestStop() wake the loop through an eventfd. When a client leaves the bus, its locks and
 * references are taken back. A normal life is run(), then shutdown(), then destruction; the last
 * two stop the dispatcher before they empty the object table.
 */
#include "loomcan/opc/dbus/dbus_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "client_limits.h"
#include "dispatch.h"
#include "interfaces.h"
#include "marshal.h"
#include "loomcan/opc/dbus/wire.h"
#include "loomcan/opc/objects/opc_server.h"
#include "loomcan/opc/objects/server_globals.h"
#include "object_table.h"
#include "remote_sinks.h"

namespace loomcan::opc::dbus {

using namespace com;

namespace {

// Asks the entry's object for every interface a unit maps and makes its D-Bus object.
void exportEntry(sdbus::IConnection& conn, Services& services, const std::shared_ptr<Entry>& e) {
    IUnknown* id = e->identity.get();
    // The interface to ask for follows from the pointer's own type. The result is not checked: an
    // interface the object does not answer leaves its pointer empty.
    const auto ask = [id](auto& ptr) {
        using I = std::remove_reference_t<decltype(*ptr.get())>;
        ptr.reset();
        id->QueryInterface(I::kIid, ptr.putVoid());
    };
    ask(e->server);
    ask(e->common);
    ask(e->container);
    ask(e->point);
    ask(e->state);
    ask(e->items);
    ask(e->sync);
    ask(e->browse);
    ask(e->props);
    ask(e->async2);
    ask(e->strings);
    ask(e->async1);
    ask(e->data);
    ask(e->attributes);
    ask(e->points);
    ask(e->connections);
    e->object = sdbus::createObject(conn, e->path);
    InterfaceContext ctx{*e->object, e, services};
    mapInterfaces(ctx);
    // sdbus-c++ wants the methods registered before this call, which puts the object on the bus.
    e->object->finishRegistration();
}

}  // namespace

DbusServer::DbusServer(std::unique_ptr<sdbus::IConnection> connection, bool systemBus, const ClientLimits& limits)
    : m_conn(std::move(connection)), m_systemBus(systemBus) {
    // The server's own formats are registered before any client may register names.
    (void)streamFormats();
    ItemsPerGroupLimit().store(limits.itemsPerGroup);
    m_quotas = std::make_unique<Quotas>(limits);
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_sinks = std::make_unique<SinkCalls>(*m_conn, [this] { wake(); });
    m_dispatch = std::make_unique<Dispatcher>([this] { wake(); });
    // The callback reads m_services only when an object is exported, so it may be set up before
    // m_services exists.
    m_table = std::make_unique<ObjectTable>([this](const std::shared_ptr<Entry>& e) { exportEntry(*m_conn, *m_services, e); });
    m_callers = std::make_unique<Callers>(*m_conn);
    m_services = std::make_unique<Services>(Services{*m_table, *m_dispatch, *m_sinks, *m_callers, *m_quotas});
    watchClients();
    registerClassObject();
    // The name comes last: a client that finds it also finds the class object behind it.
    m_conn->requestName(kBusName);
}

DbusServer::~DbusServer() {
    // The class object and the signal watch go first, so neither can start new work while the rest
    // is taken down. The dispatcher stops before the table and quotas that its jobs point to.
    m_classObject.reset();
    m_busProxy.reset();
    m_dispatch->stop();
    auto entries = m_table->takeAll();
    entries.clear();
    m_sinks->flush();
    m_callers.reset();
    m_quotas.reset();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

std::size_t DbusServer::exportedObjects() const { return m_table->size(); }

void DbusServer::wake() noexcept {
    const std::uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the descriptor
    // is already readable.
    [[maybe_unused]] const auto n = ::write(m_wakeFd, &one, sizeof one);
}

void DbusServer::requestStop() noexcept {
    // The flag is set before the wake, so the loop finds it when it comes round.
    m_stop.store(true);
    wake();
}

void DbusServer::registerClassObject() {
    m_classObject = sdbus::createObject(*m_conn, kClassPath);
    InterfaceContext ctx{*m_classObject, nullptr, *m_services};
    Services* s = m_services.get();
    Methods(ctx, "IClassFactory")
        .add("CreateInstance",
             [s]() {
                 auto server = makeComObject<OPCServer>(documentTagSource());
                 // The budget is set before the object is exported, so the client's first group
                 // already counts.
                 server->setGroupBudget(s->quotas.groups(callerKey()));
                 const std::string path = s->exportObject(server->unknown());
                 (void)server.detach();  // the table took the reference
                 return std::make_tuple(hrBits(S_OK), sdbus::ObjectPath(path));
             })
        .add("LockServer",
             [this](bool lock) {
                 // Locks are kept under the bus name, the same key onClientGone() passes to
                 // releaseLocks(). An unlock without a matching lock changes no count and still
                 // returns S_OK.
                 const std::string& client = caller();
                 std::lock_guard guard(m_locksLock);
                 if (lock) {
                     ++m_locks[client];
                     ++LiveObjectCount();
                 } else if (m_locks[client] > 0) {
                     --m_locks[client];
                     --LiveObjectCount();
                 }
                 return hrBits(S_OK);
             })
        .add("RegisterClipboardFormat", [s](const std::string& name) {
            if (name.size() > 255) throw badArguments("format name too long");
            return s->quotas.registerFormat(callerKey(), name);
        });
    m_classObject->finishRegistration();
}

void DbusServer::watchClients() {
    m_busProxy = sdbus::createProxy(*m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    m_busProxy->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& name, const std::string& oldOwner, const std::string& newOwner) {
            // Names that begin with ':' are unique connection names; an old owner without a new
            // one means that the connection has closed.
            if (!name.empty() && name[0] == ':' && !oldOwner.empty() && newOwner.empty()) onClientGone(name);
        });
    m_busProxy->finishRegistration();
}

void DbusServer::releaseLocks(const std::string& client) {
    std::lock_guard guard(m_locksLock);
    if (auto it = m_locks.find(client); it != m_locks.end()) {
        // Everything the client still held goes at once: after three locks and one unlock, the
        // live count drops by 2.
        LiveObjectCount() -= it->second;
        m_locks.erase(it);
    }
}

void DbusServer::onClientGone(const std::string& name) {
    // The loop thread: the client's references leave the table now, before any later call is
    // taken; the objects they kept are released on the client's own thread, after its calls.
    // References count per process: they go with the process's last name on the bus.
    const auto key = m_callers->leave(name);
    releaseLocks(name);
    if (!key) {
        // The process still has another name on the bus, so its references stay and only this
        // name's thread is retired.
        m_dispatch->retire(name, Job());
        return;
    }
    auto dead = m_table->releaseAll(*key);
    // Calls of the name still queued may take references after this; the last job lets go
    // of those too unless the process has come back under another name meanwhile.
    m_dispatch->retire(name, [dead = std::move(dead), table = m_table.get(), callers = m_callers.get(),
                              quotas = m_quotas.get(), key = *key]() mutable {
        dead.clear();
        if (callers->gone(key)) {
            table->releaseAll(key).clear();
            quotas->forget(key);
        }
    });
}

void DbusServer::serveFor(std::int64_t milliseconds, bool exitWhenUnused) {
    using Clock = std::chrono::steady_clock;
    // A negative time means no end; the largest time point avoids adding to the clock.
    const auto end = milliseconds < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(milliseconds);
    auto nextCheck = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        // The stop flag counts only when serving without an end. shutdown() normally runs after
        // the flag is set and still needs its full second.
        if (milliseconds < 0 && m_stop.load()) return;
        try {
            while (m_conn->processPendingRequest()) m_sinks->flush();
        } catch (const sdbus::Error& error) {
            std::fprintf(stderr, "vestrel-rudido: the bus went away: %s\n", error.getMessage().c_str());
            m_stop.store(true);
            m_sinks->flush();
            return;
        }
        m_sinks->flush();
        // The first check comes a second after the start, which gives the client that started the
        // program time to create an object. Locks count as live objects too.
        if (exitWhenUnused && Clock::now() >= nextCheck) {
            nextCheck += std::chrono::seconds(1);
            if (LiveObjectCount().load() == 0) return;
        }
        // The bus's own time-outs (sink calls) and the other threads' sends wake the loop too.
        const auto poll = m_conn->getEventLoopPollData();
        int timeout = poll.getPollTimeout();
        // At most 100 ms pass before the end time, the stop flag and the unused check are looked
        // at again, even on a silent bus.
        if (timeout < 0 || timeout > 100) timeout = 100;
        pollfd fds[2] = {{poll.fd, poll.events, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(fds, 2, timeout);
        if (fds[1].revents & POLLIN) {
            // One read resets the eventfd counter, however many wakes have added to it; the next
            // round then flushes what they announced.
            std::uint64_t v = 0;
            [[maybe_unused]] const auto n = ::read(m_wakeFd, &v, sizeof v);
        }
    }
}

void DbusServer::run(bool exitWhenUnused) { serveFor(-1, exitWhenUnused); }

void DbusServer::shutdown() {
    std::size_t servers = 0;
    ServerList().forEach([&servers](OPCServerBase&) { ++servers; });
    // With no server and no exported object there is nobody to tell, and the extra second is
    // skipped.
    if (servers > 0 || m_table->size() > 0) {
        // The notices go out while the name is still ours, so a client that heard them can
        // still let go of its objects; then one more second of serving.
        ServerList().forEach([](OPCServerBase& server) { server.ServerShutdown("Exiting Server"); });
        serveFor(1000, false);
    }
    try {
        // Fails when the bus has already gone; the rest of the shutdown has to run all the same.
        m_conn->releaseName(kBusName);
    } catch (const sdbus::Error&) {
    }
    m_classObject.reset();
    m_dispatch->stop();
    // Runs while the table still holds its references, before the entries are taken out and
    // released.
    ServerList().forEach([](OPCServerBase& server) { server.DisconnectGroups(); });
    auto entries = m_table->takeAll();
    entries.clear();
    m_sinks->flush();
    {
        std::lock_guard guard(m_locksLock);
        for (auto& [client, count] : m_locks) LiveObjectCount() -= count;
        // Emptied so that a later releaseLocks() or second shutdown() cannot subtract the same
        // locks again.
        m_locks.clear();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace loomcan::opc::dbus
