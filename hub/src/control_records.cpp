// Control records: the engine's version and status words, the module info and port
// mapping tables, port settings, function mailboxes and hardware status words.
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine_liveness.h"
#include "export_checks.h"
#include "hub_events.h"

namespace loomcan::hub {

namespace {

// Only BOBN_ReadLoomCANMapping passes this limit to its HubLock; the other locks in this file are
// taken without an explicit one.
constexpr int kMappingWaitMs = 1000;

// Holds the count and the entries of one table together, so that both come from the same locked
// read.
struct TableCopy {
    std::uint8_t count = 0;
    TableEntry entries[kTableEntries] = {};
};

// The last mapping table this process read in full; handed out when the mapping lock
// cannot be had within its time limit.
std::mutex g_lastMappingLock;
// It starts with count 0, so a process whose first mapping read cannot get the hub lock hands out
// an empty table. Only a read that got the lock refreshes it; writing a mapping does not.
TableCopy g_lastMapping;

// Shared by the module info and mapping writers. The caller must already have limited count to
// kTableEntries, because the loop has no bound of its own. An entry holds the first value
// little-endian in bytes 0 to 3, the second in bytes 4 to 7 and the third in byte 8, so a second
// value of 0x1400007F is stored as 7F 00 00 14.
std::uint32_t writeTable(const Hub* hub, TableMutex which, TableEntry* table, std::uint8_t& storedCount,
                         std::uint8_t count, const int32_t* first, const int32_t* second, const uint8_t* third) {
    // With count 0 the arrays may be null: the call then just empties the table. The check comes
    // before any store, so a refused call leaves the old table in place.
    if (count != 0 && (first == nullptr || second == nullptr || third == nullptr)) return BOBN_ERR_NULL_POINTER;
    HubLock lock(*hub, mutexIndex(which));
    if (!lock.held()) return BOBN_ERR_LOCK;
    const auto& trace = hubTrace();
    if (which == TableMutex::ModuleInfo) trace.sendIfEnabledf(6, 1, "Write: Ret = %d ", lock.waitResult());
    // Entries from count upward are not cleared. After a write of 5 and then one of 3, entries 3
    // and 4 still hold the old values and only the count hides them.
    for (std::size_t i = 0; i < count; ++i) {
        storeLe32(&table[i][0], static_cast<std::uint32_t>(first[i]));
        storeLe32(&table[i][4], static_cast<std::uint32_t>(second[i]));
        table[i][8] = third[i];
        if (which == TableMutex::Mapping)
            trace.sendIfEnabledf(8, 1, "BOBN_WriteLoomCANMapping --> Name(%d),ID(%d),LocalPort(%d)", first[i],
                                 second[i], third[i]);
    }
    // Stored while the lock is still held, so a reader that takes the same lock never pairs a new
    // count with old entries.
    storedCount = count;
    if (which == TableMutex::ModuleInfo) trace.sendIfEnabledf(6, 1, "Write:: Module Count is %d", count);
    if (which == TableMutex::Mapping)
        trace.sendIfEnabledf(8, 1, "BOBN_WriteLoomCANMapping --> LoomCAN Count is %d", count);
    return BOBN_OK;
}

// Neither the count nor the room in the destination arrays is checked here. Both callers cut the
// count to kTableEntries first, and output slots from count upward keep what they held.
void copyOut(const TableEntry* table, std::uint8_t count, int32_t* first, int32_t* second, uint8_t* third) {
    for (std::size_t i = 0; i < count; ++i) {
        first[i] = static_cast<int32_t>(loadLe32(&table[i][0]));
        second[i] = static_cast<int32_t>(loadLe32(&table[i][4]));
        third[i] = table[i][8];
    }
}

// Each port has one box for requests and one for responses, not a queue: a new message replaces
// one that was not read yet. The arguments are checked before the hub is looked up or locked, so a
// refused call leaves the waiting message alone.
std::uint32_t writeMailbox(PortMutex which, std::uint32_t portArg, uint16_t code, uint16_t length,
                           const void* data) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (length > kMailboxDataBytes) return BOBN_ERR_DATA_LENGTH;
    if (length != 0 && data == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(which, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    std::uint8_t* box = which == PortMutex::Function ? hub->region->function[port]
                                                     : hub->region->functionResponse[port];
    storeLe16(box + kMailboxCodeAt, code);
    storeLe16(box + kMailboxLengthAt, length);
    // Bytes beyond length keep the data of an earlier message; the stored length is what tells a
    // reader where the current one ends.
    if (length != 0) std::memcpy(box + kMailboxDataAt, data, length);
    // The two markers together declare the box full. readMailbox takes the same lock, so it cannot
    // meet the markers beside a half-written body.
    box[0] = '@';
    box[kMailboxSecondMarkerAt] = '!';
    return BOBN_OK;
}

// Reading takes the message: success replaces the markers, and the next read reports an empty box.
// The caller passes no buffer size, so data needs room for kMailboxDataBytes unless the message is
// known to be shorter; it may be null only if the message has no data.
std::uint32_t readMailbox(PortMutex which, std::uint32_t portArg, uint16_t* code, uint16_t* length, void* data) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (code == nullptr || length == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(which, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    const bool request = which == PortMutex::Function;
    std::uint8_t* box = request ? hub->region->function[port] : hub->region->functionResponse[port];
    // One missing marker is enough to call the box empty, which covers both a box never written
    // and one already taken. Code and length are zeroed, while the data buffer is left as it was.
    if (box[0] != '@' || box[kMailboxSecondMarkerAt] != '!') {
        *code = 0;
        *length = 0;
        return request ? BOBN_NO_FUNCTION : BOBN_NO_FUNCTION_RESP;
    }
    // The stored length never exceeds the mailbox, whatever a foreign writer left there.
    const std::uint16_t stored = loadLe16(box + kMailboxLengthAt);
    const std::uint16_t copied = stored > kMailboxDataBytes ? kMailboxDataBytes : stored;
    // This return comes before the outputs and markers change, so the message stays and can be
    // read again with a real buffer.
    if (copied != 0 && data == nullptr) return BOBN_ERR_NULL_POINTER;
    *code = loadLe16(box + kMailboxCodeAt);
    *length = copied;
    if (copied != 0) std::memcpy(data, box + kMailboxDataAt, copied);
    // A taken request is marked 'O' 'K' and a taken response 'R' 'D'. Only the markers change;
    // code, length and data stay in the box until the next write.
    box[0] = request ? 'O' : 'R';
    box[kMailboxSecondMarkerAt] = request ? 'K' : 'D';
    return BOBN_OK;
}

// Gives atomic access to a plain word of the hub's memory without taking a hub lock. The word must
// be aligned as std::atomic_ref requires, and concurrent accesses to it must be atomic too.
std::atomic_ref<std::uint32_t> word(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

// A function request or a port setting wakes the port's worker where it waits for CAN Out.
// That bell is advanced only under the CAN Out lock (hub_events.h); call this holding no
// other hub lock.
void ringWorkerBell(const Hub& hub, std::size_t port) {
    // A failure here is not passed on: by now the request or setting is stored, and the exports
    // that call this still return BOBN_OK.
    HubLock lock(hub, mutexIndex(PortMutex::CanOut, port));
    if (!lock.held()) return;
    Bell& bell = hub.events->bells[port][static_cast<std::size_t>(BellKind::CanOut)];
    advanceRingBell(bell);
    wakeRingBellSleepers(bell);
}

// Every setting write and clear counts the port's setting serial up (under the setting
// lock, after the entry): a worker that read serial s before it read the setting runs with a
// setting at least as new as the one that serial s counted.
void countSetting(std::size_t port) {
    // Without an event table nothing is counted or rung. Otherwise the serial goes up before the
    // bell rings, so whoever the bell wakes can already see the new serial.
    if (EventTable* events = attachedEvents()) {
        word(events->readiness[port].settingSerial).fetch_add(1, std::memory_order_seq_cst);
        ringBell(events->readyBells[port]);
    }
}

}  // namespace

}  // namespace loomcan::hub

using namespace loomcan::hub;

BOBN_EXPORT uint32_t BOBN_WriteVer(uint32_t version) {
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    // A single word needs no hub lock; this release store pairs with the acquire load in
    // BOBN_ReadVer.
    word(hub->region->engineVersion).store(version, std::memory_order_release);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ReadVer(uint32_t* version) {
    if (version == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    // The result is dropped because the call is made for its side effect, and it has to run before
    // the load below to have any influence on the version returned.
    loadEngineStatus(*hub);  // an engine that died without closing leaves version 0
    *version = word(hub->region->engineVersion).load(std::memory_order_acquire);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WriteStatus(uint32_t status) {
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    // Writing 10001 or 10002 also makes this process claim engine.alive, waiting about 200 ms if
    // another process holds it; any other status gives the claim up. The status is stored even if
    // the claim fails.
    storeEngineStatus(*hub, status);
    return BOBN_OK;
}

// Reading can also write: if the word says 10001 or 10002 but nobody holds engine.alive,
// loadEngineStatus resets status and version, and the caller gets the reset status.
BOBN_EXPORT uint32_t BOBN_ReadStatus(uint32_t* status) {
    if (status == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    *status = loadEngineStatus(*hub);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WriteModuleInfo(uint8_t count, const int32_t* typeCodes, const int32_t* ids,
                                          const uint8_t* portCounts) {
    // writeTable relies on this check, since a uint8_t count could otherwise index entries far
    // beyond the table.
    if (count > kTableEntries) return BOBN_ERR_TABLE_COUNT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    return writeTable(hub, TableMutex::ModuleInfo, hub->region->moduleInfo, hub->region->moduleInfoCount, count,
                      typeCodes, ids, portCounts);
}

// The arrays need room for kTableEntries values each, because the caller cannot state their size.
// Unlike the mapping read, a failed lock is reported as an error here.
BOBN_EXPORT uint32_t BOBN_ReadModuleInfo(uint8_t* count, int32_t* typeCodes, int32_t* ids, uint8_t* portCounts) {
    if (count == nullptr || typeCodes == nullptr || ids == nullptr || portCounts == nullptr)
        return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(TableMutex::ModuleInfo));
    if (!lock.held()) return BOBN_ERR_LOCK;
    // A count above the table (written by a foreign process) is cut to the table.
    const std::uint8_t n = hub->region->moduleInfoCount > kTableEntries ? kTableEntries : hub->region->moduleInfoCount;
    hubTrace().sendIfEnabledf(7, 1, "Read Ret = %d ", lock.waitResult());
    hubTrace().sendIfEnabledf(7, 1, "Read:: Module Count is %d", n);
    *count = n;
    copyOut(hub->region->moduleInfo, n, typeCodes, ids, portCounts);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WriteLoomCANMapping(uint8_t count, const int32_t* names, const int32_t* ids,
                                              const uint8_t* localPorts) {
    if (count > kTableEntries) return BOBN_ERR_TABLE_COUNT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    return writeTable(hub, TableMutex::Mapping, hub->region->mapping, hub->region->mappingCount, count, names, ids,
                      localPorts);
}

// A missed lock is not an error: the caller gets the last table this process read, with BOBN_OK,
// so the result may be older than the hub's.
BOBN_EXPORT uint32_t BOBN_ReadLoomCANMapping(uint8_t* count, int32_t* names, int32_t* ids, uint8_t* localPorts) {
    if (count == nullptr || names == nullptr || ids == nullptr || localPorts == nullptr)
        return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    const auto& trace = hubTrace();
    TableCopy copy;
    {
        HubLock lock(*hub, mutexIndex(TableMutex::Mapping), kMappingWaitMs);
        if (lock.held()) {
            copy.count = hub->region->mappingCount > kTableEntries ? kTableEntries : hub->region->mappingCount;
            std::memcpy(copy.entries, hub->region->mapping, sizeof copy.entries);
            // Nested inside the hub lock on purpose: if the hub lock were released first, a slower
            // thread could overwrite a newer copy with its older one.
            std::lock_guard guard(g_lastMappingLock);
            g_lastMapping = copy;
        } else {
            std::lock_guard guard(g_lastMappingLock);
            copy = g_lastMapping;
            trace.sendIfEnabledf(9, 1, "BOBN_ReadLoomCANMapping --> lock wait %s, last table kept",
                                 lock.timedOut() ? "timed out" : "failed");
        }
    }
    *count = copy.count;
    // Works on the local copy after both locks are released, so filling the caller's arrays and
    // tracing hold up no other process.
    copyOut(copy.entries, copy.count, names, ids, localPorts);
    for (std::size_t i = 0; i < copy.count; ++i)
        trace.sendIfEnabledf(9, 1, "BOBN_ReadLoomCANMapping --> Name(%d),ID(%d),LocalPort(%d)", names[i], ids[i],
                             localPorts[i]);
    trace.sendIfEnabledf(9, 1, "BOBN_ReadLoomCANMapping --> LoomCAN Count is %d", copy.count);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WriteLoomCANSetting(uint32_t portArg, uint8_t baudRateCode, uint32_t acceptanceCode,
                                              uint32_t acceptanceMask) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    {
        // One lock covers the settings of all ports, so writers for different ports also wait for
        // each other.
        HubLock lock(*hub, mutexIndex(TableMutex::Setting));
        if (!lock.held()) return BOBN_ERR_LOCK;
        std::uint8_t* entry = hub->region->settings[port];
        // Byte 0 of an entry says whether a setting is present, byte 1 holds the rate code, and
        // the acceptance code and mask lie little-endian from bytes 4 and 8.
        entry[1] = baudRateCode;
        storeLe32(entry + 4, acceptanceCode);
        storeLe32(entry + 8, acceptanceMask);
        entry[0] = kSettingPresent;
        countSetting(port);
    }
    // Kept outside the block above because the setting lock must be released before ringWorkerBell
    // takes the CAN Out lock.
    ringWorkerBell(*hub, port);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ReadLoomCANSetting(uint32_t portArg, uint8_t* baudRateCode, uint32_t* acceptanceCode,
                                             uint32_t* acceptanceMask) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (baudRateCode == nullptr || acceptanceCode == nullptr || acceptanceMask == nullptr)
        return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(TableMutex::Setting));
    if (!lock.held()) return BOBN_ERR_LOCK;
    const std::uint8_t* entry = hub->region->settings[port];
    // Presence is decided by the flag byte alone, so a stored setting of all zeros still counts as
    // one. Reading does not consume it, unlike a mailbox.
    if (entry[0] != kSettingPresent) {
        *baudRateCode = 0;
        *acceptanceCode = 0;
        *acceptanceMask = 0;
        return BOBN_NO_SETTING;
    }
    *baudRateCode = entry[1];
    *acceptanceCode = loadLe32(entry + 4);
    *acceptanceMask = loadLe32(entry + 8);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ClearLoomCANSetting(uint32_t portArg) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(TableMutex::Setting));
    if (!lock.held()) return BOBN_ERR_LOCK;
    // Only the flag is reset. The old rate and acceptance values remain in the entry, but
    // BOBN_ReadLoomCANSetting returns zeros for them.
    hub->region->settings[port][0] = 0;
    countSetting(port);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WriteFunction(uint32_t port, uint16_t code, uint16_t length, const void* data) {
    const uint32_t result = writeMailbox(PortMutex::Function, port, code, length, data);
    // BOBN_OK means writeMailbox found a hub and has already released the function lock, as
    // ringWorkerBell requires. Only the low byte of the argument selects the bell, so 0x0106 would
    // ring port 6.
    if (result == BOBN_OK) ringWorkerBell(*attachedHub(), port & 0xFFu);
    return result;
}
BOBN_EXPORT uint32_t BOBN_ReadFunction(uint32_t port, uint16_t* code, uint16_t* length, void* data) {
    return readMailbox(PortMutex::Function, port, code, length, data);
}
// No bell is rung for a response, unlike for a request.
BOBN_EXPORT uint32_t BOBN_WriteFunctionResp(uint32_t port, uint16_t code, uint16_t length, const void* data) {
    return writeMailbox(PortMutex::FunctionResp, port, code, length, data);
}
BOBN_EXPORT uint32_t BOBN_ReadFunctionResp(uint32_t port, uint16_t* code, uint16_t* length, void* data) {
    return readMailbox(PortMutex::FunctionResp, port, code, length, data);
}

BOBN_EXPORT uint32_t BOBN_WriteHWStatus(uint32_t portArg, int32_t status) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(PortMutex::Status, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    // Any int32_t is accepted, negative values included; no flag tells a status of 0 from one
    // never written.
    hub->region->hardwareStatus[port] = status;
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ReadHWStatus(uint32_t portArg, int32_t* status) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (status == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(PortMutex::Status, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    *status = hub->region->hardwareStatus[port];
    return BOBN_OK;
}
