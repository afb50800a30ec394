/*
 * Gives each COM object one entry, found again by the object's identity when it is exported once
 * more, and counts its references per client and in total. Exporting counts a reference and makes
 * the D-Bus object on first use; when the total reaches zero, the entry leaves both maps and is
 * marked dropped. The maps, the counts and the mark change together under one lock, and removed
 * entries are handed out so that they can be destroyed after it is let go.
 */
#include "object_table.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "loomcan/opc/dbus/wire.h"

namespace loomcan::opc::dbus {

using namespace com;

namespace {

// "<n>_<32 hex digits>": the number for people reading logs, the random part for safety.
std::string pathElement(std::uint64_t number) {
    unsigned char bits[16];
    std::size_t got = 0;
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from `got`
    // until all 16 are there.
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out = std::to_string(number) + "_";
    char hex[3];
    for (unsigned char b : bits) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

}  // namespace

std::string ObjectTable::exportObject(IUnknown* ref, const std::string& client) {
    if (ref == nullptr) return "/";
    auto owned = ComPtr<IUnknown>::attach(ref);
    ComPtr<IUnknown> identity;
    // COM gives the same IUnknown pointer for an object whichever interface is asked, which makes
    // it the key for finding an earlier export.
    if (FAILED(ref->QueryInterface(IID_IUnknown, identity.putVoid()))) return "/";
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lock(m_lock);
        if (auto it = m_byIdentity.find(identity.get()); it != m_byIdentity.end()) {
            e = m_entries.at(it->second->number);
        } else {
            e = std::make_shared<Entry>();
            e->number = m_nextNumber++;
            e->path = kObjectPathPrefix + pathElement(e->number);
            e->identity = identity;
            m_byIdentity[identity.get()] = e.get();
            m_entries[e->number] = e;
        }
        // Counted under the same lock that found the entry, so no release can drop it in between.
        ++e->refs[client];
        ++e->total;
    }
    // Registered before the path is handed out (by whichever caller comes first; the others
    // wait for it), so the client's first call finds it.
    std::call_once(e->registered, [&] { m_exporter(e); });
    return e->path;
}

ULONG ObjectTable::addRef(Entry& e, const std::string& client) {
    std::lock_guard lock(m_lock);
    ++e.refs[client];
    return ++e.total;
}

bool ObjectTable::holds(Entry& e, const std::string& client) {
    std::lock_guard lock(m_lock);
    // A client with no references left is erased from `refs`, so being in the map is enough.
    return !e.dropped && e.refs.count(client) > 0;
}

ULONG ObjectTable::release(Entry& e, const std::string& client) {
    std::shared_ptr<Entry> dead;  // released after the lock
    std::lock_guard lock(m_lock);
    auto it = e.refs.find(client);
    if (it == e.refs.end()) return e.total;
    --it->second;
    --e.total;
    if (it->second == 0) e.refs.erase(it);
    const ULONG left = e.total;
    if (left == 0) dead = dropLocked(e);
    return left;
}

std::vector<std::shared_ptr<Entry>> ObjectTable::releaseAll(const std::string& client) {
    std::vector<std::shared_ptr<Entry>> dead;
    std::lock_guard lock(m_lock);
    // Collected first, because dropLocked erases from m_entries and would invalidate the iterator
    // of a loop over it.
    std::vector<Entry*> held;
    for (auto& [n, e] : m_entries) {
        if (e->refs.count(client)) held.push_back(e.get());
    }
    for (Entry* e : held) {
        e->total -= e->refs[client];
        e->refs.erase(client);
        if (e->total == 0) dead.push_back(dropLocked(*e));
    }
    return dead;
}

bool ObjectTable::dropped(Entry& e) {
    std::lock_guard lock(m_lock);
    return e.dropped;
}

std::vector<std::shared_ptr<Entry>> ObjectTable::takeAll() {
    std::lock_guard lock(m_lock);
    std::vector<std::shared_ptr<Entry>> all;
    for (auto& [n, e] : m_entries) {
        e->dropped = true;
        all.push_back(std::move(e));
    }
    m_entries.clear();
    m_byIdentity.clear();
    return all;
}

std::size_t ObjectTable::size() {
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

std::shared_ptr<Entry> ObjectTable::dropLocked(Entry& e) {
    e.dropped = true;
    m_byIdentity.erase(e.identity.get());
    auto it = m_entries.find(e.number);
    // Already out when a call still running after takeAll releases the last reference; there is
    // nothing to hand over.
    if (it == m_entries.end()) return nullptr;
    std::shared_ptr<Entry> out = std::move(it->second);
    m_entries.erase(it);
    return out;
}

}  // namespace loomcan::opc::dbus
