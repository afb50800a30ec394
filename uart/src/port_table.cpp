#include "port_table.h"

namespace loomcan::uart {

Port* portEntry(std::uint32_t number) {
    // Never destroyed: a thread still inside an export while the process exits must not
    // find its port torn down. The system closes the devices at exit.
    static auto* const table = new std::array<Port, kPortEntries>();
    return number < kPortEntries ? &(*table)[number] : nullptr;
}

}  // namespace loomcan::uart
