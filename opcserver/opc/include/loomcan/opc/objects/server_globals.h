#pragma once
// Process-wide data of the OPC server: the live-object count, the list of server objects,
// the start time, the locale ids on offer and the numbers of the three stream formats.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "loomcan/opc/com/time.h"

namespace loomcan::opc {

class OPCServerBase;

// Live OPC objects (servers and groups) plus class-factory locks; the program ends when it
// falls to 0.
std::atomic<long>& LiveObjectCount();
// At most this many items in one group (65,536 unless the server's settings say otherwise);
// AddItems gives the items beyond it E_OUTOFMEMORY.
std::atomic<std::size_t>& ItemsPerGroupLimit();

// The live server objects. Each adds itself when constructed and leaves when destroyed.
class ServerListType {
public:
    void add(OPCServerBase* server);
    void remove(OPCServerBase* server);
    std::size_t size();
    // Calls `fn` on every server under the list's lock (the program's shutdown notice).
    void forEach(const std::function<void(OPCServerBase&)>& fn);

private:
    std::mutex m_lock;
    std::vector<OPCServerBase*> m_servers;  // guarded by m_lock
};
ServerListType& ServerList();

// UTC time of the program's start; set once by the program (the first call records now).
com::FILETIME ServerStartTime();
void SetServerStartTime(com::FILETIME time);

// The locale ids offered to clients: 1033 and the system default 0x800.
const std::vector<std::uint32_t>& AvailableLocaleList();

// "OPCSTMFORMATDATA", "OPCSTMFORMATDATATIME", "OPCSTMFORMATWRITECOMPLETE", registered on
// first use.
struct StreamFormats {
    std::uint32_t data = 0;
    std::uint32_t dataTime = 0;
    std::uint32_t writeComplete = 0;
};
const StreamFormats& streamFormats();

}  // namespace loomcan::opc
