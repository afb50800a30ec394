#pragma once
// The server side of the out-of-process clients: the class object at the fixed name and
// path, one object path per live COM object with the D-Bus interfaces of the COM interfaces
// it answers, references counted per client, sinks in the clients called back with a
// time-out, and the shutdown sequence.
//
// Every D-Bus handler runs on the thread that calls run(); the object table is touched only
// there (and by shutdown(), after run() returned). Calls into clients' sinks come from the
// groups' threads and go out on a connection of their own per client, so a sink that hangs
// never blocks the connection that serves the clients' calls.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/opc/objects/opc_server.h"

namespace loomcan::opc::dbus {

struct ClientLink;

class DbusServer {
public:
    // `connection` is the bus to serve on; `systemBus` says which bus the sink connections
    // open. Throws sdbus::Error when the name cannot be taken.
    DbusServer(std::unique_ptr<sdbus::IConnection> connection, bool systemBus);
    ~DbusServer();
    DbusServer(const DbusServer&) = delete;
    DbusServer& operator=(const DbusServer&) = delete;

    // Serves until requestStop(), the loss of the bus, or (with `exitWhenUnused`, a program
    // started for a client) the first whole-second check that finds LiveObjectCount at 0.
    void run(bool exitWhenUnused);
    // Async-signal-safe.
    void requestStop() noexcept;
    // The shutdown sequence: the name and class object go, ShutdownRequest("Exiting Server")
    // to every server's sinks, one more second of serving, then every object is cut off from
    // its clients and released.
    void shutdown();

    std::size_t exportedObjects() const noexcept { return m_entries.size(); }

    struct Entry;

private:
    void registerClassObject();
    void watchClients();
    void onClientGone(const std::string& name);
    // Exports the object behind `ref` (or finds its path) and counts one reference for
    // `client`; takes over the caller's reference. "/" for null.
    std::string exportObject(com::IUnknown* ref, const std::string& client);
    void registerInterfaces(Entry& e);
    void releaseFor(Entry& e, const std::string& client, bool all);
    void drop(Entry& e);
    void flush();
    void serveFor(std::int64_t milliseconds, bool exitWhenUnused);
    std::shared_ptr<ClientLink> linkFor(const std::string& client);
    std::string sender(const sdbus::IObject& object) const;

    std::unique_ptr<sdbus::IConnection> m_conn;
    bool m_systemBus = false;
    int m_stopFd = -1;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<sdbus::IObject> m_classObject;
    std::unique_ptr<sdbus::IProxy> m_busProxy;
    std::uint64_t m_nextNumber = 1;
    std::map<std::uint64_t, std::unique_ptr<Entry>> m_entries;
    std::map<com::IUnknown*, Entry*> m_byIdentity;
    std::vector<std::unique_ptr<Entry>> m_graveyard;  // released after the current message
    std::map<std::string, long> m_locks;              // LockServer per client
    std::map<std::string, std::shared_ptr<ClientLink>> m_links;
};

}  // namespace loomcan::opc::dbus
