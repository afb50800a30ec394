// The client API: each export is a thin layer over one or two hub exports. Messages cross
// the hub as 30-byte transfer records: the 23-byte message record and 7 zero bytes.
#include "loomcan/loomcan.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#define LOOMCAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint32_t kTransferBytes = 30;
constexpr uint32_t kEngineAppId = 1;
constexpr uint8_t kMaxDataBytes = 8;

// Record layout: timestamp u64 @0, mode @8, identifier u32 @9, RTR @13, length @14, data @15.
void packRecord(uint8_t (&record)[kTransferBytes], uint32_t identifier, uint8_t mode, uint8_t rtr, uint8_t length,
                const uint8_t* data) {
    std::memset(record, 0, sizeof record);
    record[8] = mode;
    for (int i = 0; i < 4; ++i) record[9 + i] = static_cast<uint8_t>(identifier >> (8 * i));
    record[13] = rtr;
    record[14] = length;
    const uint8_t copied = length > kMaxDataBytes ? kMaxDataBytes : length;
    if (data != nullptr && copied != 0) std::memcpy(record + 15, data, copied);
}

uint32_t unpackInto(uint32_t result, const uint8_t (&record)[kTransferBytes], uint32_t* identifier, uint8_t* mode,
                    uint8_t* rtr, uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    std::memset(data, 0, kMaxDataBytes);
    if (result != BOBN_OK) {
        *identifier = 0;
        *mode = 0;
        *rtr = 0;
        *length = 0;
        return result;
    }
    uint64_t time = 0;
    for (int i = 0; i < 8; ++i) time |= static_cast<uint64_t>(record[i]) << (8 * i);
    uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= static_cast<uint32_t>(record[9 + i]) << (8 * i);
    *timestamp = time;
    *mode = record[8];
    *identifier = id;
    *rtr = record[13];
    *length = record[14];
    const uint8_t copied = record[14] > kMaxDataBytes ? kMaxDataBytes : record[14];
    std::memcpy(data, record + 15, copied);
    return BOBN_OK;
}

using HubRead = uint32_t (*)(uint32_t, uint32_t, void*);

uint32_t receiveVia(HubRead read, uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr,
                    uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    if (identifier == nullptr || mode == nullptr || rtr == nullptr || length == nullptr || data == nullptr ||
        timestamp == nullptr)
        return BOBN_ERR_NULL_POINTER;
    uint8_t record[kTransferBytes];
    const uint32_t result = read(port, kTransferBytes, record);
    return unpackInto(result, record, identifier, mode, rtr, length, data, timestamp);
}

// ---- Waiting ----------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

bool recordsWait(uint32_t port) {
    uint16_t count = 0;
    return BOBN_GetCAN_In_TotalCount(port, &count) == BOBN_OK && count > 0;
}

// Microseconds left before `deadline` (or -1 for no limit), never below 0; a long wait is
// taken in slices of at most a second.
int32_t usLeft(bool limited, Clock::time_point deadline) {
    if (!limited) return 1'000'000;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int32_t>(left < 1'000'000 ? left : 1'000'000);
}

// Waits on one bell until `ready` says yes. The bell's sequence is read before each look,
// so a ring between the look and the sleep ends the sleep at once.
template <typename Ready>
uint32_t waitFor(uint32_t bellPort, uint32_t bell, int32_t timeoutMs, Ready&& ready) {
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    for (;;) {
        uint32_t seen = 0;
        if (const uint32_t r = BOBN_BellSequence(bellPort, bell, &seen); r != BOBN_OK) return r;
        if (ready()) return BOBN_OK;
        const int32_t left = usLeft(limited, deadline);
        if (left == 0) return BOBN_CANIN_EMPTY;
        const uint32_t r = BOBN_WaitBell(bellPort, bell, seen, left);
        if (r != BOBN_OK && r != BOBN_WAIT_TIMED_OUT) return r;
    }
}

// ---- Receive descriptors ---------------------------------------------------------------
//
// One eventfd per port asked for. A library thread sleeps on the bell that every CAN In
// write rings and makes the descriptor of each port whose ring holds records readable;
// LoomCAN_Receive quiets it when it finds the ring empty (then looks once more, so a record
// that came in between is never left without a signal). A writer that died between storing
// a record and ringing the bell leaves the sequence unchanged: the thread also looks at
// every port with a descriptor once a slice (a second), however often other ports ring, so
// such a record is signalled within a slice too.

struct ReceiveFds {
    std::mutex lock;
    std::atomic<int> fds[BOBN_PORT_COUNT];
    bool threadStarted = false;
    ReceiveFds() {
        for (auto& fd : fds) fd.store(-1);
    }
};

ReceiveFds& receiveFds() {
    static ReceiveFds* r = new ReceiveFds;  // never destroyed: the thread outlives exit()
    return *r;
}

void signal(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void quiet(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

constexpr int32_t kReceiveFdSliceUs = 1'000'000;

void feedReceiveFds() {
    ReceiveFds& r = receiveFds();
    uint32_t lastSeen[BOBN_PORT_COUNT] = {};
    bool known[BOBN_PORT_COUNT] = {};
    // Every port with a descriptor is looked at once a slice, rings on other ports or not.
    auto lastFullLook = Clock::now();
    for (;;) {
        const bool lookAtAll = Clock::now() - lastFullLook >= std::chrono::microseconds(kReceiveFdSliceUs);
        if (lookAtAll) lastFullLook = Clock::now();
        uint32_t any = 0;
        if (BOBN_BellSequence(0, BOBN_BELL_ANY_CANIN, &any) != BOBN_OK) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        for (uint32_t port = 0; port < BOBN_PORT_COUNT; ++port) {
            const int fd = r.fds[port].load(std::memory_order_acquire);
            if (fd < 0) continue;
            uint32_t seq = 0;
            BOBN_BellSequence(port, BOBN_BELL_CANIN, &seq);
            if (known[port] && seq == lastSeen[port] && !lookAtAll) continue;
            known[port] = true;
            lastSeen[port] = seq;
            if (recordsWait(port)) signal(fd);
        }
        const auto slept = Clock::now() - lastFullLook;
        const auto leftUs = kReceiveFdSliceUs - std::chrono::duration_cast<std::chrono::microseconds>(slept).count();
        BOBN_WaitBell(0, BOBN_BELL_ANY_CANIN, any, static_cast<int32_t>(leftUs < 1 ? 1 : leftUs));
    }
}

void quietReceiveFd(uint32_t port) {
    port &= 0xFFu;
    if (port >= BOBN_PORT_COUNT) return;
    const int fd = receiveFds().fds[port].load(std::memory_order_acquire);
    if (fd < 0) return;
    quiet(fd);
    if (recordsWait(port)) signal(fd);
}

// ---- Taps ---------------------------------------------------------------------------------

void unpackTap(const BOBN_TapEntry& e, uint64_t missed, LoomCAN_TapFrame* f) {
    std::memset(f, 0, sizeof *f);
    f->sequence = e.sequence;
    f->missed = missed;
    f->timestamp = e.hardwareTime;
    f->direction = e.direction;
    f->mode = e.record[8];
    for (int i = 0; i < 4; ++i) f->identifier |= static_cast<uint32_t>(e.record[9 + i]) << (8 * i);
    f->rtr = e.record[13];
    f->length = e.record[14];
    const uint8_t copied = e.record[14] > kMaxDataBytes ? kMaxDataBytes : e.record[14];
    std::memcpy(f->data, e.record + 15, copied);
}

}  // namespace

LOOMCAN_EXPORT uint32_t LoomCAN_ActiveEngine(void) { return BOBN_WakeUpAP(kEngineAppId); }
LOOMCAN_EXPORT uint32_t LoomCAN_CloseEngine(void) { return BOBN_CloseAP(kEngineAppId); }
LOOMCAN_EXPORT uint32_t LoomCAN_ShowEngine(void) { return BOBN_ShowAP(kEngineAppId, 5); }
LOOMCAN_EXPORT uint32_t LoomCAN_HideEngine(void) { return BOBN_ShowAP(kEngineAppId, 0); }

LOOMCAN_EXPORT uint32_t LoomCAN_ResetEngine(void) {
    BOBN_CloseAP(kEngineAppId);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return BOBN_WakeUpAP(kEngineAppId);
}

LOOMCAN_EXPORT uint32_t LoomCAN_EngineVer(uint32_t* version) { return BOBN_ReadVer(version); }
LOOMCAN_EXPORT uint32_t LoomCAN_EngineStatus(uint32_t* status) { return BOBN_ReadStatus(status); }

LOOMCAN_EXPORT uint32_t LoomCAN_TotalCANPort(uint8_t* count, int32_t* deviceTypes, int32_t* deviceIds,
                                             uint8_t* localPorts) {
    return BOBN_ReadLoomCANMapping(count, deviceTypes, deviceIds, localPorts);
}

LOOMCAN_EXPORT uint32_t LoomCAN_OpenCAN(uint32_t port, uint8_t baudRateCode) {
    return BOBN_WriteLoomCANSetting(port, baudRateCode, 0, 0xFFFFFFFFu);
}

LOOMCAN_EXPORT uint32_t LoomCAN_OpenCANEx(uint32_t port, uint8_t baudRateCode, uint32_t acceptanceCode,
                                          uint32_t acceptanceMask) {
    return BOBN_WriteLoomCANSetting(port, baudRateCode, acceptanceCode, acceptanceMask);
}

LOOMCAN_EXPORT uint32_t LoomCAN_CloseCAN(uint32_t port) {
    BOBN_ClearLoomCANSetting(port);
    return BOBN_WriteFunction(port, BOBN_FUNCTION_RESET, 0, nullptr);
}

LOOMCAN_EXPORT uint32_t LoomCAN_ResetCAN(uint32_t port) {
    return BOBN_WriteFunction(port, BOBN_FUNCTION_RESET, 0, nullptr);
}

LOOMCAN_EXPORT uint32_t LoomCAN_Send(uint32_t port, uint32_t identifier, uint8_t mode, uint8_t rtr, uint8_t length,
                                     const uint8_t* data) {
    uint8_t record[kTransferBytes];
    packRecord(record, identifier, mode, rtr, length, data);
    return BOBN_WriteCAN_Out(port, kTransferBytes, record);
}

LOOMCAN_EXPORT uint32_t LoomCAN_Receive(uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr,
                                        uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    const uint32_t result = receiveVia(BOBN_ReadCAN_In, port, identifier, mode, rtr, length, data, timestamp);
    if (result == BOBN_CANIN_EMPTY) quietReceiveFd(port);
    return result;
}

LOOMCAN_EXPORT uint32_t LoomCAN_ReceiveMany(uint32_t port, LoomCAN_Message* messages, uint32_t capacity,
                                            uint32_t* count) {
    if (messages == nullptr || count == nullptr) return BOBN_ERR_NULL_POINTER;
    *count = 0;
    uint32_t result = BOBN_CANIN_EMPTY;
    while (*count < capacity) {
        LoomCAN_Message& m = messages[*count];
        result = receiveVia(BOBN_ReadCAN_In, port, &m.identifier, &m.mode, &m.rtr, &m.length, m.data, &m.timestamp);
        if (result != BOBN_OK) break;
        m.reserved = 0;
        ++*count;
    }
    if (*count > 0 || capacity == 0) return BOBN_OK;
    // Quieted only by a call that takes nothing: a caller that hands out what it took one by
    // one (on the descriptor's readiness) is called again and finds the ring empty then.
    if (result == BOBN_CANIN_EMPTY) quietReceiveFd(port);
    return result;
}

LOOMCAN_EXPORT uint32_t LoomCAN_RxMsgCount(uint32_t port, uint16_t* count) {
    return BOBN_GetCAN_In_TotalCount(port, count);
}

LOOMCAN_EXPORT uint32_t LoomCAN_ReadbackSend(uint32_t port, uint32_t* identifier, uint8_t* mode, uint8_t* rtr,
                                             uint8_t* length, uint8_t* data, uint64_t* timestamp) {
    return receiveVia(BOBN_LastCAN_Out, port, identifier, mode, rtr, length, data, timestamp);
}

LOOMCAN_EXPORT uint32_t LoomCAN_ClearRxBuffer(uint32_t port) { return BOBN_ClearCAN_In(port); }
LOOMCAN_EXPORT uint32_t LoomCAN_ClearTxBuffer(uint32_t port) { return BOBN_ClearCAN_Out(port); }

LOOMCAN_EXPORT uint32_t LoomCAN_WaitReceive(uint32_t port, int32_t timeout_ms) {
    return waitFor(port, BOBN_BELL_CANIN, timeout_ms, [port] { return recordsWait(port); });
}

LOOMCAN_EXPORT uint32_t LoomCAN_WaitReceiveAny(const uint32_t* ports, uint32_t count, int32_t timeout_ms,
                                               uint32_t* ready_port) {
    if (ports == nullptr || ready_port == nullptr || count == 0) return BOBN_ERR_NULL_POINTER;
    for (uint32_t i = 0; i < count; ++i)
        if ((ports[i] & 0xFFu) >= BOBN_PORT_COUNT) return BOBN_ERR_PORT;
    return waitFor(0, BOBN_BELL_ANY_CANIN, timeout_ms, [&] {
        for (uint32_t i = 0; i < count; ++i)
            if (recordsWait(ports[i])) {
                *ready_port = ports[i];
                return true;
            }
        return false;
    });
}

LOOMCAN_EXPORT uint32_t LoomCAN_SendWait(uint32_t port, uint32_t identifier, uint8_t mode, uint8_t rtr,
                                         uint8_t length, const uint8_t* data, int32_t timeout_ms) {
    return LoomCAN_SendWaitAs(port, 0, identifier, mode, rtr, length, data, timeout_ms);
}

LOOMCAN_EXPORT uint32_t LoomCAN_SendWaitAs(uint32_t port, uint32_t tag, uint32_t identifier, uint8_t mode,
                                           uint8_t rtr, uint8_t length, const uint8_t* data, int32_t timeout_ms) {
    if (data == nullptr && length > 0) return BOBN_ERR_NULL_POINTER;
    uint8_t record[kTransferBytes];
    packRecord(record, identifier, mode, rtr, length, data);
    uint32_t status = 0;
    bool engineGone = false;
    uint32_t stored = BOBN_OK;
    const uint32_t waited = waitFor(port, BOBN_BELL_CANOUT, timeout_ms, [&] {
        // Only a running engine empties the ring: looked at before storing and after each wake.
        if (BOBN_ReadStatus(&status) == BOBN_OK && status != LOOMCAN_ENGINE_READY) {
            engineGone = true;
            return true;
        }
        // Stored only into room, in one step with the look: another sender that found the
        // same free slot first leaves this one waiting, never overwriting its record.
        stored = BOBN_WriteCAN_OutIfRoom(port, kTransferBytes, record, tag);
        return stored != BOBN_RING_FULL;
    });
    if (engineGone) return LOOMCAN_ENGINE_NOT_RUNNING;
    if (waited == BOBN_CANIN_EMPTY) return BOBN_WAIT_TIMED_OUT;
    if (waited != BOBN_OK) return waited;
    return stored;
}

LOOMCAN_EXPORT int32_t LoomCAN_ReceiveFd(uint32_t port) {
    port &= 0xFFu;
    if (port >= BOBN_PORT_COUNT) return -1;
    uint32_t probe = 0;
    if (BOBN_BellSequence(port, BOBN_BELL_CANIN, &probe) != BOBN_OK) return -1;
    ReceiveFds& r = receiveFds();
    std::lock_guard guard(r.lock);
    int fd = r.fds[port].load();
    if (fd >= 0) return fd;
    fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return -1;
    if (recordsWait(port)) signal(fd);
    r.fds[port].store(fd, std::memory_order_release);
    if (!r.threadStarted) {
        try {
            std::thread(feedReceiveFds).detach();
            r.threadStarted = true;
        } catch (...) {
            r.fds[port].store(-1);
            ::close(fd);
            return -1;
        }
    }
    // The thread looks at every port with a descriptor once when it starts and after every
    // CAN In write; ring the bell so it picks this one up now.
    BOBN_RingBell(0, BOBN_BELL_ANY_CANIN);
    return fd;
}

LOOMCAN_EXPORT uint32_t LoomCAN_TapOpen(uint32_t port, LoomCAN_TapCursor* tap) {
    if (tap == nullptr) return BOBN_ERR_NULL_POINTER;
    uint64_t head = 0;
    if (const uint32_t r = BOBN_TapHead(port, &head); r != BOBN_OK) return r;
    *tap = LoomCAN_TapCursor{port & 0xFFu, 0, head + 1, 0};
    return BOBN_OK;
}

LOOMCAN_EXPORT uint32_t LoomCAN_TapOpenOldest(uint32_t port, LoomCAN_TapCursor* tap) {
    if (tap == nullptr) return BOBN_ERR_NULL_POINTER;
    uint64_t head = 0;
    if (const uint32_t r = BOBN_TapHead(port, &head); r != BOBN_OK) return r;
    *tap = LoomCAN_TapCursor{port & 0xFFu, 0, head >= BOBN_TAP_ENTRIES ? head - BOBN_TAP_ENTRIES + 1 : 1, 0};
    return BOBN_OK;
}

LOOMCAN_EXPORT uint32_t LoomCAN_TapRead(LoomCAN_TapCursor* tap, int32_t timeout_ms, LoomCAN_TapFrame* frame) {
    if (tap == nullptr || frame == nullptr) return BOBN_ERR_NULL_POINTER;
    BOBN_TapEntry entry{};
    uint64_t missed = 0;
    uint32_t result = BOBN_TAP_EMPTY;
    const uint32_t waited = waitFor(tap->port, BOBN_BELL_TAP, timeout_ms, [&] {
        result = BOBN_TapRead(tap->port, &tap->next, &entry, &missed);
        return result != BOBN_TAP_EMPTY;
    });
    if (waited != BOBN_OK) return waited;
    if (result != BOBN_OK) return result;
    tap->missedTotal += missed;
    unpackTap(entry, missed, frame);
    return BOBN_OK;
}

LOOMCAN_EXPORT uint32_t LoomCAN_TapReadMany(LoomCAN_TapCursor* tap, int32_t timeout_ms, LoomCAN_TapFrame* frames,
                                            BOBN_Sender* senders, uint32_t capacity, uint32_t* count) {
    if (tap == nullptr || frames == nullptr || count == nullptr) return BOBN_ERR_NULL_POINTER;
    *count = 0;
    if (capacity == 0) return BOBN_OK;
    BOBN_TapEntry entry{};
    BOBN_Sender sender{};
    uint64_t missed = 0;
    uint32_t result = BOBN_TAP_EMPTY;
    const uint32_t waited = waitFor(tap->port, BOBN_BELL_TAP, timeout_ms, [&] {
        result = BOBN_TapReadFrom(tap->port, &tap->next, &entry, &missed, &sender);
        return result != BOBN_TAP_EMPTY;
    });
    if (waited != BOBN_OK) return waited;
    while (result == BOBN_OK) {
        tap->missedTotal += missed;
        unpackTap(entry, missed, &frames[*count]);
        if (senders != nullptr) senders[*count] = sender;
        if (++*count == capacity) break;
        result = BOBN_TapReadFrom(tap->port, &tap->next, &entry, &missed, &sender);
    }
    if (*count > 0) return BOBN_OK;
    return result;
}

namespace {

// The port's state from its readiness and setting; ready also when the engine does not
// report readiness (nothing to wait for then).
uint32_t portState(uint32_t port, uint32_t& state) {
    BOBN_PortReadiness r{};
    if (const uint32_t result = BOBN_ReadPortReadiness(port, &r); result != BOBN_OK) return result;
    uint8_t code = 0;
    uint32_t acceptance = 0, mask = 0;
    const uint32_t setting = BOBN_ReadLoomCANSetting(port, &code, &acceptance, &mask);
    if (setting != BOBN_OK && setting != BOBN_NO_SETTING) return setting;
    if (setting == BOBN_NO_SETTING)
        state = LOOMCAN_PORT_CLOSED;
    else if (r.readinessReported == 0)
        state = LOOMCAN_PORT_UNREPORTED;
    else if (r.phase == BOBN_PHASE_WORKING && r.configuredSerial == r.settingSerial)
        state = LOOMCAN_PORT_READY;
    else
        state = LOOMCAN_PORT_CONFIGURING;
    return BOBN_OK;
}

}  // namespace

LOOMCAN_EXPORT uint32_t LoomCAN_PortState(uint32_t port, uint32_t* state) {
    if (state == nullptr) return BOBN_ERR_NULL_POINTER;
    return portState(port, *state);
}

LOOMCAN_EXPORT uint32_t LoomCAN_WaitPortReady(uint32_t port, int32_t timeout_ms) {
    uint32_t state = LOOMCAN_PORT_CLOSED, failed = BOBN_OK, status = 0;
    bool engineGone = false;
    const uint32_t waited = waitFor(port, BOBN_BELL_READY, timeout_ms, [&] {
        if (BOBN_ReadStatus(&status) == BOBN_OK && status != LOOMCAN_ENGINE_READY) {
            engineGone = true;
            return true;
        }
        failed = portState(port, state);
        return failed != BOBN_OK || state != LOOMCAN_PORT_CONFIGURING;
    });
    if (engineGone) return LOOMCAN_ENGINE_NOT_RUNNING;
    if (waited == BOBN_CANIN_EMPTY) return BOBN_WAIT_TIMED_OUT;
    if (waited != BOBN_OK) return waited;
    if (failed != BOBN_OK) return failed;
    return state == LOOMCAN_PORT_CLOSED ? BOBN_NO_SETTING : BOBN_OK;
}

LOOMCAN_EXPORT uint32_t LoomCAN_TapClose(LoomCAN_TapCursor* tap) {
    if (tap == nullptr) return BOBN_ERR_NULL_POINTER;
    tap->next = 0;
    return BOBN_OK;
}

LOOMCAN_EXPORT uint32_t LoomCAN_PortCounters(uint32_t port, BOBN_PortCounters* counters) {
    return BOBN_ReadPortCounters(port, counters);
}
