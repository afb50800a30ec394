#pragma once
// What one client (process, see Callers) may use: its groups over all its server objects, its
// advise slots (sinks it advised, on any object) and the clipboard-format names it may add
// to the process-wide registry. The counts live while the client is on the bus.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "loomcan/opc/dbus/dbus_server.h"
#include "loomcan/opc/objects/opc_server.h"

namespace loomcan::opc::dbus {

class Quotas {
public:
    explicit Quotas(const ClientLimits& limits) : m_limits(limits) {}
    Quotas(const Quotas&) = delete;
    Quotas& operator=(const Quotas&) = delete;

    // The group budget `client`'s server objects share.
    std::shared_ptr<GroupBudget> groups(const std::string& client);
    // One advise slot of `client`, given back when the returned holder goes; null at the limit.
    std::shared_ptr<void> adviseSlot(const std::string& client);
    // The number of format `name`; a name not yet registered counts against `client`'s
    // limit (0 beyond it).
    std::uint32_t registerFormat(const std::string& client, std::string_view name);
    // `client` left the bus.
    void forget(const std::string& client);

private:
    struct Usage {
        explicit Usage(std::size_t groups) : budget(std::make_shared<GroupBudget>(groups)) {}
        std::shared_ptr<GroupBudget> budget;
        std::atomic<std::size_t> advises{0};
        std::atomic<std::size_t> formats{0};
    };
    std::shared_ptr<Usage> usage(const std::string& client);

    const ClientLimits m_limits;
    std::mutex m_lock;  // guards the map; leaf
    std::map<std::string, std::shared_ptr<Usage>> m_usage;
};

}  // namespace loomcan::opc::dbus
