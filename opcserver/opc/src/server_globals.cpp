/*
 * Holds the process-wide state that server objects share. Each value is a function-local static,
 * built on first use, so it does not depend on the initialisation order of other source files. The
 * server list is guarded by its lock, while the counter, start time and item limit are atomics.
 */
#include "loomcan/opc/objects/server_globals.h"

#include <algorithm>

#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/com/memory.h"

namespace loomcan::opc {

std::atomic<long>& LiveObjectCount() {
    static std::atomic<long> count{0};
    return count;
}

void ServerListType::add(OPCServerBase* server) {
    std::lock_guard lock(m_lock);
    m_servers.push_back(server);
}

// The list holds raw pointers, so a server must be removed before it is destroyed. Removing an
// unlisted pointer does nothing.
void ServerListType::remove(OPCServerBase* server) {
    std::lock_guard lock(m_lock);
    m_servers.erase(std::remove(m_servers.begin(), m_servers.end(), server), m_servers.end());
}

std::size_t ServerListType::size() {
    std::lock_guard lock(m_lock);
    return m_servers.size();
}

// Holds the lock for the whole walk, so fn must not add or remove servers.
void ServerListType::forEach(const std::function<void(OPCServerBase&)>& fn) {
    std::lock_guard lock(m_lock);
    for (OPCServerBase* s : m_servers) fn(*s);
}

ServerListType& ServerList() {
    static ServerListType list;
    return list;
}

namespace {
std::atomic<std::uint64_t>& startTicks() {
    // Taken at the first call, not at process start; SetServerStartTime replaces it.
    static std::atomic<std::uint64_t> ticks{com::CoFileTimeNow().ticks()};
    return ticks;
}
}  // namespace

com::FILETIME ServerStartTime() { return com::FILETIME::fromTicks(startTicks().load()); }
void SetServerStartTime(com::FILETIME time) { startTicks().store(time.ticks()); }

std::atomic<std::size_t>& ItemsPerGroupLimit() {
    static std::atomic<std::size_t> limit{65536};
    return limit;
}

const std::vector<std::uint32_t>& AvailableLocaleList() {
    static const std::vector<std::uint32_t> list = {com::LOCALE_ENGLISH_US, com::LOCALE_SYSTEM_DEFAULT};
    return list;
}

const StreamFormats& streamFormats() {
    static const StreamFormats formats = {
        com::RegisterClipboardFormat("OPCSTMFORMATDATA"),
        com::RegisterClipboardFormat("OPCSTMFORMATDATATIME"),
        com::RegisterClipboardFormat("OPCSTMFORMATWRITECOMPLETE"),
    };
    return formats;
}

}  // namespace loomcan::opc
