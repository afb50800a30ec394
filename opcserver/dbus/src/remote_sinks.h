#pragma once
// The sinks clients advise (IOPCDataCallback, IOPCShutdown, IAdviseSink) as the OPC objects
// see them. A call into a sink never waits for the client: it goes out as an asynchronous
// D-Bus call on the server's connection with the sink time-out, and its reply (or the
// time-out, which counts as that sink failing that call) is taken by the bus loop.
//
// Per sink: at most one periodic data change is outstanding; changes that come meanwhile
// merge into the next one (the latest value of each item). Completions of asynchronous
// requests and shutdown notices go out in order, a few at a time, and wait in a bounded
// queue beyond that (the newest is dropped when it is full, as a failed call would be).
// DA 1.0 data streams go one at a time; a bounded queue keeps the newest.
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "loomcan/opc/dbus/wire.h"
#include "loomcan/opc/objects/interfaces.h"

namespace loomcan::opc::dbus {

// The bus side shared by every sink: the server's connection, the loop's wake-up, and what
// a reply handler lets go of (released by the loop after the message it was handling).
class SinkCalls {
public:
    SinkCalls(sdbus::IConnection& connection, std::function<void()> wake)
        : m_conn(connection), m_wake(std::move(wake)) {}
    SinkCalls(const SinkCalls&) = delete;
    SinkCalls& operator=(const SinkCalls&) = delete;

    sdbus::IConnection& connection() noexcept { return m_conn; }
    void wake() { m_wake(); }
    // Loop thread, inside a reply handler: `held` is let go after the handler.
    void deferRelease(std::shared_ptr<void> held);
    // Loop thread, between messages.
    void flush();
    // Whether `client` has an object at `path` that answers `iface`. False only when the
    // client says so; a client that does not answer within `wait` (it may be blocked in a
    // call of its own) is given the benefit of the doubt.
    bool hasObject(const std::string& client, const std::string& path, const std::string& iface,
                   std::chrono::milliseconds wait);

private:
    sdbus::IConnection& m_conn;
    std::function<void()> m_wake;
    std::mutex m_lock;  // leaf
    std::vector<std::shared_ptr<void>> m_graveyard;
};

// Calls into one sink object of one client.
class SinkLink : public std::enable_shared_from_this<SinkLink> {
public:
    // The calls of one kind: how many may be outstanding and how many may wait.
    enum class Lane { Completions, Streams };

    // The item states of one DA 2.0 data change or read completion, as the group hands them
    // over (no array owned).
    struct States {
        OPCHANDLE group = 0;
        DWORD count = 0;
        const OPCHANDLE* handles = nullptr;
        const com::Variant* values = nullptr;
        const std::uint16_t* qualities = nullptr;
        const com::FILETIME* times = nullptr;
        const com::HRESULT* errors = nullptr;
        std::uint32_t masterQuality() const;
        std::uint32_t masterError() const;
    };
    // A copy of them kept until it can go out.
    struct Batch {
        OPCHANDLE group = 0;
        std::vector<OPCHANDLE> handles;
        std::vector<com::Variant> values;
        std::vector<std::uint16_t> qualities;
        std::vector<com::FILETIME> times;
        std::vector<com::HRESULT> errors;
        explicit Batch(const States& s);
        Batch() = default;
        States states() const;
        // Takes `later`'s items: an item already here gets its later state.
        void merge(const States& later);
    };

    SinkLink(SinkCalls& calls, std::string client, std::string path);
    ~SinkLink();  // calls still outstanding are dropped with the proxy
    SinkLink(const SinkLink&) = delete;
    SinkLink& operator=(const SinkLink&) = delete;

    const std::string& client() const noexcept { return m_client; }
    // Keeps the client's advise slot as long as the sink is advised.
    void holdSlot(std::shared_ptr<void> slot) { m_slot = std::move(slot); }
    const std::string& path() const noexcept { return m_path; }

    // A periodic data change (OnDataChange with transaction id 0): written straight into the
    // call when none is outstanding, else kept (merged) for the next one.
    void dataChange(const States& states);
    // OnDataChange or OnReadComplete of request `tid`, in order on the completions lane.
    void completion(const char* method, DWORD tid, const States& states);
    // Any other call: in order within its lane.
    template <class... Args>
    void call(Lane lane, const char* iface, const char* method, Args... args) {
        enqueue(lane, [iface, method, tuple = std::make_tuple(std::move(args)...)](SinkLink& link, Done done) {
            std::apply(
                [&](const auto&... a) {
                    link.m_proxy->callMethodAsync(method)
                        .onInterface(interfaceName(iface))
                        .withTimeout(kSinkTimeoutUsec)
                        .withArguments(a...)
                        .uponReplyInvoke(std::move(done));
                },
                tuple);
        });
    }

    // Calls made and calls that failed or timed out (for tests and the benchmark).
    std::uint64_t failures() const noexcept { return m_failures.load(); }

private:
    using Done = std::function<void(const sdbus::Error*)>;
    using Send = std::function<void(SinkLink&, Done)>;
    struct LaneState {
        std::size_t maxOutstanding;
        std::size_t maxWaiting;
        bool keepNewest;  // a full queue drops its oldest rather than the newcomer
        std::size_t outstanding = 0;
        std::deque<Send> waiting;
    };
    void enqueue(Lane lane, Send send);
    // Sends `send` on `lane`; then whatever the lane may send next when this fails at once.
    void start(int lane, Send send);
    void finished(int lane, bool failed);
    Send dataChangeSend(Batch batch);
    // Sends an IOPCDataCallback call with `states`, written straight into the message.
    void sendStates(const char* method, DWORD tid, const States& states, Done done);

    SinkCalls& m_calls;
    std::string m_client, m_path;
    std::unique_ptr<sdbus::IProxy> m_proxy;
    std::mutex m_lock;  // leaf: never held while the bus is used
    LaneState m_lanes[3];  // completions, streams, data changes
    bool m_changePending = false;  // guarded by m_lock
    Batch m_pending;               // guarded by m_lock
    std::atomic<std::uint64_t> m_failures{0};
    std::shared_ptr<void> m_slot;
};

// The COM face of a client's sinks, as the OPC objects hold them.
class RemoteDataCallback final : public com::ComObject<IOPCDataCallback> {
public:
    explicit RemoteDataCallback(std::shared_ptr<SinkLink> link) : m_link(std::move(link)) {}
    HRESULT OnDataChange(DWORD tid, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD n, const OPCHANDLE* h,
                         const Variant* v, const std::uint16_t* q, const FILETIME* t, const HRESULT* e) override;
    HRESULT OnReadComplete(DWORD tid, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD n, const OPCHANDLE* h,
                           const Variant* v, const std::uint16_t* q, const FILETIME* t, const HRESULT* e) override;
    HRESULT OnWriteComplete(DWORD tid, OPCHANDLE group, HRESULT error, DWORD n, const OPCHANDLE* h,
                            const HRESULT* e) override;
    HRESULT OnCancelComplete(DWORD tid, OPCHANDLE group) override;
    const std::shared_ptr<SinkLink>& link() const noexcept { return m_link; }

private:
    std::shared_ptr<SinkLink> m_link;
};

class RemoteShutdown final : public com::ComObject<IOPCShutdown> {
public:
    explicit RemoteShutdown(std::shared_ptr<SinkLink> link) : m_link(std::move(link)) {}
    HRESULT ShutdownRequest(LPCWSTR reason) override;
    const std::shared_ptr<SinkLink>& link() const noexcept { return m_link; }

private:
    std::shared_ptr<SinkLink> m_link;
};

class RemoteAdviseSink final : public com::ComObject<IAdviseSink> {
public:
    explicit RemoteAdviseSink(std::shared_ptr<SinkLink> link) : m_link(std::move(link)) {}
    void OnDataChange(const com::FORMATETC* format, const com::STGMEDIUM* medium) override;
    const std::shared_ptr<SinkLink>& link() const noexcept { return m_link; }

private:
    std::shared_ptr<SinkLink> m_link;
};

// The client's object path of a sink the server holds; "/" for one of the server's own.
std::string sinkPathOf(IUnknown* sink);

}  // namespace loomcan::opc::dbus
