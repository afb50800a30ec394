/*
 * Keeps one shared record of counts per client, made on first use. Advise slots and new format
 * names are taken from it without holding the map's lock. A slot returns when its holder goes,
 * while names stay counted.
 */
#include "client_limits.h"

#include "loomcan/opc/com/memory.h"

namespace loomcan::opc::dbus {

std::shared_ptr<Quotas::Usage> Quotas::usage(const std::string& client) {
    std::lock_guard lock(m_lock);
    auto& slot = m_usage[client];
    if (!slot) slot = std::make_shared<Usage>(m_limits.groupsPerClient);
    return slot;
}

std::shared_ptr<GroupBudget> Quotas::groups(const std::string& client) { return usage(client)->budget; }

std::shared_ptr<void> Quotas::adviseSlot(const std::string& client) {
    auto u = usage(client);
    std::size_t used = u->advises.load();
    do {
        // A failed exchange reloads `used`, so the limit is tested again before each new try and
        // concurrent calls cannot pass it.
        if (used >= m_limits.adviseSlotsPerClient) return nullptr;
    } while (!u->advises.compare_exchange_weak(used, used + 1));
    // The holder points at the usage (never null); its deleter gives the slot back.
    Usage* raw = u.get();
    return std::shared_ptr<void>(raw, [u = std::move(u)](void*) { u->advises.fetch_sub(1); });
}

std::uint32_t Quotas::registerFormat(const std::string& client, std::string_view name) {
    if (const std::uint32_t known = com::FindClipboardFormat(name)) return known;
    auto u = usage(client);
    std::size_t used = u->formats.load();
    do {
        if (used >= m_limits.clipboardFormatsPerClient) return 0;
    } while (!u->formats.compare_exchange_weak(used, used + 1));
    return com::RegisterClipboardFormat(name);
}

void Quotas::forget(const std::string& client) {
    std::lock_guard lock(m_lock);
    // Holders still alive keep the erased record, so their later release stays valid.
    m_usage.erase(client);
}

}  // namespace loomcan::opc::dbus
