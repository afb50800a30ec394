#pragma once
// The server side of the out-of-process clients: the class object at the fixed name and
// path, one object path per live COM object with the D-Bus interfaces of the COM interfaces
// it answers, references counted per client, sinks in the clients called back with a
// time-out, and the shutdown sequence.
//
// The thread that calls run() reads the bus and does nothing else: each call is handed to
// its client's own thread (the dispatch layer), which serves it and sends its reply; calls
// into clients' sinks go out asynchronously on the same connection, and their replies are
// taken by this loop. No client, slow, stalled or calling back from its sink, holds up
// another. The parts: src/marshal.h (wire forms), src/object_table.h (who holds what),
// src/dispatch.h (threads and ordering), src/remote_sinks.h (calls into sinks) and one unit
// per interface (src/*_interfaces.cpp).

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace loomcan::opc::dbus {

class Callers;
class Dispatcher;
class ObjectTable;
class SinkCalls;
struct Services;

// What one client (a process) may use; beyond a limit the call is refused (see the README).
struct ClientLimits {
    std::size_t groupsPerClient = 1000;             // AddGroup, CloneGroup: E_OUTOFMEMORY
    std::size_t itemsPerGroup = 65536;              // AddItems: E_OUTOFMEMORY per item beyond
    std::size_t adviseSlotsPerClient = 4096;        // Advise, DAdvise: CONNECT_E_ADVISELIMIT
    std::size_t clipboardFormatsPerClient = 256;    // new names; RegisterClipboardFormat: 0
};

class Quotas;

class DbusServer {
public:
    // `connection` is the bus to serve on; `systemBus` is kept for the program's own use.
    // Throws sdbus::Error when the name cannot be taken.
    DbusServer(std::unique_ptr<sdbus::IConnection> connection, bool systemBus, const ClientLimits& limits = {});
    ~DbusServer();
    DbusServer(const DbusServer&) = delete;
    DbusServer& operator=(const DbusServer&) = delete;

    // Serves until requestStop(), the loss of the bus, or (with `exitWhenUnused`, a program
    // started for a client) the first whole-second check that finds LiveObjectCount at 0.
    void run(bool exitWhenUnused);
    // Async-signal-safe.
    void requestStop() noexcept;
    // The shutdown sequence: ShutdownRequest("Exiting Server") to every server's sinks, one
    // more second of serving under the name, then the name and the class object go and every
    // object is cut off from its clients and released.
    void shutdown();

    std::size_t exportedObjects() const;

private:
    void registerClassObject();
    void watchClients();
    void onClientGone(const std::string& name);
    void serveFor(std::int64_t milliseconds, bool exitWhenUnused);
    void wake() noexcept;
    void releaseLocks(const std::string& client);

    std::unique_ptr<sdbus::IConnection> m_conn;
    bool m_systemBus = false;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<SinkCalls> m_sinks;
    std::unique_ptr<Dispatcher> m_dispatch;
    std::unique_ptr<ObjectTable> m_table;
    std::unique_ptr<Callers> m_callers;
    std::unique_ptr<Quotas> m_quotas;
    std::unique_ptr<Services> m_services;
    std::unique_ptr<sdbus::IObject> m_classObject;
    std::unique_ptr<sdbus::IProxy> m_busProxy;
    std::mutex m_locksLock;
    std::map<std::string, long> m_locks;  // LockServer per client; guarded by m_locksLock
};

}  // namespace loomcan::opc::dbus
