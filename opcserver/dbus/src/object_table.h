#pragma once
// Who holds what: every live COM object a client reached has one object path and counts the
// references each client (process, see Callers) holds on it. A path carries 128 random bits
// besides its number, so no client can guess another's and no path names anything again,
// in this run or after a restart. An object leaves the table when its last reference
// goes (or its clients leave the bus) and is released when the last call that is serving it
// ends. The table's lock guards only its maps and counts and nothing is called under it, so
// the bus loop may take it too (it drops a departed client's references at once, in the
// order the bus told it).
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loomcan/opc/objects/interfaces.h"

namespace loomcan::opc::dbus {

// One exported object: its path, its identity and the interfaces its D-Bus object maps.
struct Entry {
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // The D-Bus object goes first, so no call reaches an interface that is being released.
    ~Entry() { object.reset(); }

    std::uint64_t number = 0;
    std::string path;
    com::ComPtr<IUnknown> identity;  // the table's one reference
    std::map<std::string, ULONG> refs;  // per client; guarded by the table's lock
    ULONG total = 0;                    // guarded by the table's lock
    bool dropped = false;               // guarded by the table's lock: out of the table
    std::once_flag registered;          // its D-Bus object is made once, outside the lock

    com::ComPtr<IOPCServer> server;
    com::ComPtr<IOPCCommon> common;
    com::ComPtr<IConnectionPointContainer> container;
    com::ComPtr<IConnectionPoint> point;
    com::ComPtr<IOPCGroupStateMgt> state;
    com::ComPtr<IOPCItemMgt> items;
    com::ComPtr<IOPCSyncIO> sync;
    com::ComPtr<IOPCBrowseServerAddressSpace> browse;
    com::ComPtr<IOPCItemProperties> props;
    com::ComPtr<IOPCAsyncIO2> async2;
    com::ComPtr<IEnumString> strings;
    com::ComPtr<IOPCAsyncIO> async1;
    com::ComPtr<IDataObject> data;
    com::ComPtr<IEnumOPCItemAttributes> attributes;
    com::ComPtr<IEnumConnectionPoints> points;
    com::ComPtr<IEnumConnections> connections;

    std::unique_ptr<sdbus::IObject> object;
};

class ObjectTable {
public:
    // Makes the D-Bus object of a new entry (its interfaces asked for and mapped).
    using Exporter = std::function<void(const std::shared_ptr<Entry>&)>;
    explicit ObjectTable(Exporter exporter) : m_exporter(std::move(exporter)) {}
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    // Exports the object behind `ref` (or finds its path) and counts one reference for
    // `client`; takes over the caller's reference. "/" for null.
    std::string exportObject(IUnknown* ref, const std::string& client);
    ULONG addRef(Entry& e, const std::string& client);
    // Whether `client` holds a reference on `e` (only such a client may call it).
    bool holds(Entry& e, const std::string& client);
    // One reference of `client` (none held: nothing changes); the total left.
    ULONG release(Entry& e, const std::string& client);
    // Every reference `client` holds (it left the bus); the entries that left the table,
    // for the caller to let go of off the bus loop.
    std::vector<std::shared_ptr<Entry>> releaseAll(const std::string& client);
    // Whether `e` has left the table (its calls are refused as to an unknown object).
    bool dropped(Entry& e);
    // Empties the table; the caller releases what it gets after the table's lock.
    std::vector<std::shared_ptr<Entry>> takeAll();
    std::size_t size();

private:
    // Drops `e` from the maps (lock held); the entry itself goes with its last holder.
    std::shared_ptr<Entry> dropLocked(Entry& e);

    Exporter m_exporter;
    std::mutex m_lock;  // TableLock
    std::uint64_t m_nextNumber = 1;
    std::map<std::uint64_t, std::shared_ptr<Entry>> m_entries;
    std::map<IUnknown*, Entry*> m_byIdentity;
};

}  // namespace loomcan::opc::dbus
