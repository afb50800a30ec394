/*
 * Runs the life and data path of one OPC group: it refreshes cached item values, reports changed
 * ones to client sinks and serves queued asynchronous requests. A scheduler drives updatePass,
 * which refreshes the cache and sends what is flagged, while a thread started by the first queued
 * request takes requests in order and hands each to a DoAsyncUpdate hook. Both paths meet in
 * m_itemMap under m_groupLock, where an item's changed flag marks it for sending. Sinks are called
 * without that lock, from data gathered under it. Initialize must come first, and shutdown ends
 * both paths before it releases the advise sinks.
 */
#include <ctime>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/objects/data_stream.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/opc_server.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/objects/task_memory.h"

namespace loomcan::opc {

using namespace com;

// --- WakeEvent ----------------------------------------------------------------------------

void WakeEvent::set() {
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    // Notified after the mutex is released, so a woken thread does not run straight into a lock
    // still held here.
    m_cv.notify_all();
}

// Returns true when the event was set and false when the time ran out. The flag stays up until a
// waiter takes it down, so a set() that comes before the wait is not lost; several set() calls
// before one wait count as a single wake.
bool WakeEvent::waitFor(std::uint32_t milliseconds) {
    std::unique_lock lock(m_mutex);
    const bool set = m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_set; });
    m_set = false;
    return set;
}

// Like waitFor without a limit: the predicate sends a spurious wake-up back to sleep, and clearing
// the flag re-arms the event.
void WakeEvent::wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_set; });
    m_set = false;
}

namespace {

// Minutes to add to local time to get UTC, as the machine's zone has it now.
std::int32_t machineTimeBias() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff counts seconds east of UTC, hence the sign change: one hour east gives 3600 and a
    // bias of -60, five hours west gives -18000 and a bias of 300.
    return static_cast<std::int32_t>(-local.tm_gmtoff / 60);
}

// Folds per-item results into one code: any entry other than S_OK, even another success code,
// gives S_FALSE. An empty list gives S_OK.
HRESULT resultOf(DWORD count, const HRESULT* errors) {
    for (DWORD i = 0; i < count; ++i) {
        if (errors[i] != S_OK) return S_FALSE;
    }
    return S_OK;
}

// All bits of the mask must be set, so a good quality that also carries substatus bits still
// counts as good.
bool goodQuality(std::uint16_t q) { return (q & OPC_QUALITY_MASK) == OPC_QUALITY_MASK; }

// The value a client receives: converted to the requested type when the quality is good and
// it is not an array; otherwise the cached value as it is (or nothing, `emptyWhenBad`).
HRESULT clientValue(const OPCItem& item, Variant& out, bool emptyWhenBad) {
    if (item.cachedValue.isArray()) {
        out = item.cachedValue;
        return S_OK;
    }
    if (!goodQuality(item.cachedQuality)) {
        if (emptyWhenBad) {
            out = Variant();
        } else {
            out = item.cachedValue;
        }
        return S_OK;
    }
    // Already of the requested type: the conversion's copy, into what `out` holds.
    if (item.cachedValue.vt() == item.requestedType) {
        out = item.cachedValue;
        return S_OK;
    }
    const HRESULT hr = VariantChangeType(out, item.cachedValue, 0, item.requestedType);
    // A failed conversion hands out an empty value together with the error code, so nothing half
    // converted reaches the client.
    if (FAILED(hr)) out = Variant();
    return hr;
}

}  // namespace

// The five arrays of a DA 2.0 callback and its master results.
struct OPCGroupBase::CallbackArrays {
    // The arrays run parallel: entry i of each describes the same item. values may be longer than
    // the others, since reset() keeps its slots, so count() goes by handles.
    std::vector<OPCHANDLE> handles;
    std::vector<Variant> values;
    std::vector<std::uint16_t> qualities;
    std::vector<FILETIME> times;
    std::vector<HRESULT> errors;
    bool inUse = false;  // a thread's reused arrays are being filled or reported

    void add(const OPCItem& item, bool emptyWhenBad) {
        // The handle must be pushed first, because nextValue() finds its slot from handles.size().
        handles.push_back(item.hClient);
        errors.push_back(clientValue(item, nextValue(), emptyWhenBad));
        qualities.push_back(item.cachedQuality);
        times.push_back(item.cachedTime);
    }
    // Keeps a place for an item that cannot be reported, so the callback still has one entry for
    // each handle of the request. The client handle is 0 because the item may no longer exist to
    // supply one.
    void addMissing(HRESULT error) {
        handles.push_back(0);
        nextValue() = Variant();
        errors.push_back(error);
        qualities.push_back(0);
        times.push_back({});
    }
    // Empties the arrays for the next callback. The values stay as slots: a text assigned
    // into one reuses its buffer, so a pass of unchanged sizes allocates nothing. Arrays
    // grown beyond a large group's size are let go.
    void reset() {
        handles.clear();
        qualities.clear();
        times.clear();
        errors.clear();
        // values is the array measured because it never shrinks between passes: after a pass of
        // 70000 items it still has 70000 slots when the next pass reports two.
        if (values.size() > 65536) {
            std::vector<Variant>().swap(values);
            std::vector<OPCHANDLE>().swap(handles);
            std::vector<std::uint16_t>().swap(qualities);
            std::vector<FILETIME>().swap(times);
            std::vector<HRESULT>().swap(errors);
        }
    }
    Variant& nextValue() {
        const std::size_t at = handles.size() - 1;  // the slot of the item just added
        // Example: after a pass of five items, values has five slots; the first item of the next
        // pass gives handles.size() 1, at 0, and overwrites slot 0. A slot is added only when a
        // pass outgrows all earlier ones.
        if (at >= values.size()) values.emplace_back();
        return values[at];
    }
    DWORD count() const { return static_cast<DWORD>(handles.size()); }
    HRESULT masterQuality() const {
        for (auto q : qualities) {
            // Compares the whole quality word, unlike goodQuality, so good with substatus bits
            // also makes the master quality S_FALSE.
            if (q != OPC_QUALITY_GOOD) return S_FALSE;
        }
        return S_OK;
    }
    HRESULT masterError() const { return resultOf(count(), errors.data()); }
};

// --- lifetime -----------------------------------------------------------------------------

OPCGroupBase::OPCGroupBase()
    : m_dataPoint(*unknown(), static_cast<IConnectionPointContainer&>(*this)), m_timeBias(machineTimeBias()) {
    ++LiveObjectCount();
}

OPCGroupBase::~OPCGroupBase() {
    // Threads are stopped before the callback sinks are released, so no pass of this group is
    // still calling them.
    shutdown();
    m_dataPoint.releaseAll();
    --LiveObjectCount();
}

// Relaxed order is enough here, since the caller already holds a reference that keeps the object
// alive.
ULONG OPCGroupBase::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG OPCGroupBase::Release() {
    // Acquire-release order makes what other threads wrote before dropping their references
    // visible to the thread that deletes. The count is kept in a local because the object may be
    // gone when it is returned.
    const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// Takes a reference only while at least one exists, so a group whose count has reached zero is
// never revived. A failed exchange reloads n, and the loop tests the new value for zero again.
bool OPCGroupBase::tryAddRef() noexcept {
    ULONG n = m_refs.load();
    while (n != 0) {
        if (m_refs.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
}

HRESULT OPCGroupBase::Initialize(std::u16string name, bool active, DWORD requestedRate, OPCHANDLE hClientGroup,
                                 const std::int32_t* pTimeBias, const float* pPercentDeadband, DWORD lcid,
                                 OPCServerBase* server, OPCHANDLE serverHandle) {
    // No other thread sees the group yet (its threads start below), and the caller holds
    // ServerLock, which the group's threads take inside m_serverLink: not taken here.
    m_server = server;
    m_serverHandle = serverHandle;
    {
        std::lock_guard lock(m_stateLock);
        m_name = std::move(name);
    }
    m_active = active;
    DoSetUpdateRate(requestedRate);
    m_hClientGroup = hClientGroup;
    if (pTimeBias) m_timeBias = *pTimeBias;
    if (pPercentDeadband) m_percentDeadband = *pPercentDeadband;
    m_localeId = lcid;
    try {
        // Groups of one server share its scheduler; a group without a server gets one of its own.
        m_scheduler = server ? server->updateScheduler() : std::make_shared<UpdateScheduler>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Added last, because update passes may start as soon as the scheduler knows the group, and
    // they need the fields set above.
    if (!m_scheduler || !m_scheduler->add(this)) return E_OUTOFMEMORY;
    return S_OK;
}

void OPCGroupBase::shutdown() {
    // The first call does the work and later ones return at once, so the destructor may call this
    // after an explicit shutdown.
    if (m_shutDown.exchange(true)) return;
    {
        // queueRequest tests m_running under this same lock, so once it is 0 here no new request
        // thread can start, and m_asyncThread can be examined below without the lock.
        std::lock_guard lock(m_groupLock);
        m_active = false;
        m_running = 0;
    }
    // Wakes the request thread so that the join below does not have to sit out its one-second
    // wait.
    m_asyncWake.set();
    // A group whose last reference goes on its scheduler's thread or its own thread cannot
    // wait for that one.
    if (m_scheduler) m_scheduler->remove(this);
    if (m_asyncThread.joinable()) {
        // Happens when the Release in asyncThreadMain was the last one: a thread that joins itself
        // would fail with a system_error, so it is detached and leaves its loop right after.
        if (m_asyncThread.get_id() == std::this_thread::get_id()) {
            m_asyncThread.detach();
        } else {
            m_asyncThread.join();
        }
    }
    {
        std::lock_guard lock(m_groupLock);
        m_queue.clear();
    }
    std::lock_guard lock(m_adviseLock);
    for (IAdviseSink*& s : m_adviseSinks) {
        if (s) std::exchange(s, nullptr)->Release();
    }
}

// Only signals: it waits for no thread. A pass or request already running finishes, then sees
// m_running at 0 and ends; requests still queued are dropped unanswered.
void OPCGroupBase::stopThreads() {
    {
        std::lock_guard lock(m_groupLock);
        m_running = 0;
        m_queue.clear();
    }
    m_asyncWake.set();
}

void OPCGroupBase::disconnect() {
    markRemoved();
    {
        // Stops the work without joining, unlike shutdown, which does the waiting later.
        std::lock_guard lock(m_groupLock);
        m_active = false;
        m_running = 0;
        m_queue.clear();
    }
    m_asyncWake.set();
    // The IOPCDataCallback sinks go with the group: a callback pass may hold SinkLock now,
    // and a disconnect never waits for a client.
    std::lock_guard lock(m_adviseLock);
    for (IAdviseSink*& s : m_adviseSinks) {
        if (s) std::exchange(s, nullptr)->Release();
    }
}

void OPCGroupBase::detachServer() {
    // Taking the link waits for a use of m_server under way in source(), storeLastUpdateTime() or
    // SetName(); after that they find null.
    std::lock_guard link(m_serverLink);
    m_server = nullptr;
}

std::u16string OPCGroupBase::name() {
    std::lock_guard lock(m_stateLock);
    return m_name;
}

TagSource& OPCGroupBase::source() {
    std::lock_guard link(m_serverLink);
    // Once the server is detached, reads go to the document's tag source instead.
    return m_server ? m_server->tagSource() : documentTagSource();
}

void OPCGroupBase::storeLastUpdateTime() {
    std::lock_guard link(m_serverLink);
    if (m_server) m_server->setLastUpdateTime(CoFileTimeNow());
}

// --- threads ------------------------------------------------------------------------------

UpdateScheduler::Pass OPCGroupBase::updatePass() {
    if (!m_running) return UpdateScheduler::Pass::Stopped;
    // Held through the pass: a sink may release the client's last reference.
    if (!tryAddRef()) return UpdateScheduler::Pass::Gone;
    if (m_active) {
        bool changed = false;
        {
            std::lock_guard update(m_updateLock);
            // m_updateLock keeps this refresh apart from one that serveRequest runs for a client
            // on the request thread.
            changed = DoUpdateGroup();
        }
        bool flagged = false;
        {
            std::lock_guard lock(m_groupLock);
            // Items may be flagged without a change in this pass, for instance by a request or by
            // becoming active again with a flag kept from before. They must go out too.
            for (const auto& [h, item] : m_itemMap) flagged = flagged || (item->changed && item->active);
        }
        // m_running is tested again because the group may have been stopped while the values were
        // being fetched.
        if ((changed || flagged) && m_running) {
            // UpdateClients returns at once while this is 0, so it has to be raised first.
            m_sendPending = 1;
            if (DoUpdateClients() == S_OK) storeLastUpdateTime();
        }
    }
    // Read before the Release below, which may destroy the group and its members with it.
    const bool again = m_running != 0;
    if (Release() == 0) return UpdateScheduler::Pass::Gone;
    return again ? UpdateScheduler::Pass::Again : UpdateScheduler::Pass::Stopped;
}

void OPCGroupBase::asyncThreadMain() {
    while (m_running) {
        // Lives for one emptying of the queue, so device refreshes that wait together can share a
        // single refresh of the cache.
        bool refreshRan = false;
        for (;;) {
            AsyncRequest request;
            {
                std::lock_guard lock(m_groupLock);
                if (m_queue.empty()) break;
                // Moved out under the lock and served without it, so clients can queue more
                // meanwhile. From here on Cancel and Cancel2 no longer find the request.
                request = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // The thread itself holds no reference on the group; it takes one for each request,
            // and a failure means destruction has begun.
            if (!tryAddRef()) return;
            serveRequest(request, refreshRan);
            if (request.isDa2()) {
                DoAsyncUpdate2(request);
            } else {
                DoAsyncUpdate(request);
            }
            // Zero means the group was just destroyed on this thread, so no member may be touched
            // any more.
            if (Release() == 0) return;
            if (!m_running) break;
        }
        if (!m_running) break;
        m_asyncWake.waitFor(1000);
    }
}

// The caller must hold m_groupLock. It guards the queue and the thread start, and it keeps the new
// request from being served before its id is written to the caller.
HRESULT OPCGroupBase::queueRequest(AsyncRequest request, DWORD* id) {
    if (!m_running) return E_FAIL;
    const DWORD next = m_nextRequestId++;
    // DA 2.0 clients choose their own transaction id, so the generated number becomes the cancel
    // id. In DA 1.0 that field already holds the connection, and the number is the transaction id.
    if (request.isDa2()) {
        request.connectionOrCancelId = next;
    } else {
        request.transactionId = next;
    }
    request.errors.assign(request.handles.size(), S_OK);
    m_queue.push_back(std::move(request));
    if (id) *id = next;
    // The thread is started by the first request, so a group without asynchronous calls never has
    // one.
    if (!m_asyncThread.joinable()) {
        try {
            m_asyncThread = std::thread([this] { asyncThreadMain(); });
        } catch (const std::system_error&) {
            return E_FAIL;  // the request stays queued for a later thread
        }
    }
    m_asyncWake.set();
    return S_OK;
}

void OPCGroupBase::serveRequest(AsyncRequest& request, bool& refreshRan) {
    const DWORD n = static_cast<DWORD>(request.handles.size());
    switch (request.kind) {
        case RequestKind::Read1:
        case RequestKind::Read2: {
            // A read or write breaks a run of refreshes. Device refreshes queued as refresh,
            // refresh, write, refresh call DoUpdateGroup twice: for the first and for the last.
            refreshRan = false;
            const bool read2 = request.kind == RequestKind::Read2;
            std::vector<OPCITEMSTATE> states(n);
            // Checked again although the interface method did so, because items may have been
            // removed while the request waited.
            validateHandles(n, request.handles.data(), request.errors.data());
            DoRead(read2 ? OPC_DS_DEVICE : request.source, n, request.handles.data(), states.data(),
                   request.errors.data());
            std::lock_guard lock(m_groupLock);
            // Results go through the cache, since the callbacks are built from the items there.
            // The item is looked up anew because it may have gone during DoRead, which runs
            // without this lock.
            for (DWORD i = 0; i < n; ++i) {
                OPCItem* item = findItem(request.handles[i]);
                if (item == nullptr || request.errors[i] != S_OK) continue;
                item->cachedQuality =
                    read2 || (m_active && item->active) ? states[i].wQuality : OPC_QUALITY_OUT_OF_SERVICE;
                item->cachedValue = states[i].vDataValue;
                // buildStream takes only changed items, so without the flag a DA 1.0 answer would
                // leave this one out.
                item->changed = true;
            }
            break;
        }
        case RequestKind::Write1:
        case RequestKind::Write2:
            refreshRan = false;
            validateHandles(n, request.handles.data(), request.errors.data());
            DoWrite(n, request.handles.data(), request.values.data(), request.errors.data());
            break;
        case RequestKind::Refresh1:
        case RequestKind::Refresh2: {
            if (request.source == OPC_DS_DEVICE && !refreshRan) {
                std::lock_guard update(m_updateLock);
                DoUpdateGroup();
                refreshRan = true;
            }
            std::lock_guard lock(m_groupLock);
            // A refresh reports every active item, changed or not; the flag makes buildStream
            // include them all.
            for (auto& [h, item] : m_itemMap) {
                if (item->active) item->changed = true;
            }
            break;
        }
    }
}

// --- callbacks ----------------------------------------------------------------------------

com::ComPtr<IAdviseSink> OPCGroupBase::adviseSink(int slot) {
    // Slots are 0 for data, 1 for data with time and 2 for write completion, as slotOf assigns
    // them. The pointer is wrapped under the lock, so DUnadvise cannot empty the slot halfway.
    std::lock_guard lock(m_adviseLock);
    return ComPtr<IAdviseSink>(m_adviseSinks[slot]);
}

HRESULT OPCGroupBase::UpdateClients() {
    if (!m_sendPending) return S_FALSE;
    // The update thread's arrays, reused pass after pass (a sink that calls back into a pass
    // of its own on this thread gets fresh ones).
    thread_local CallbackArrays reused;
    CallbackArrays fresh;
    CallbackArrays& a = reused.inUse ? fresh : reused;
    a.reset();
    a.inUse = true;
    // Frees the reused arrays on every way out, including an early return or an exception.
    struct Release {
        CallbackArrays& arrays;
        ~Release() { arrays.inUse = false; }
    } release{a};
    {
        std::lock_guard lock(m_groupLock);
        for (const auto& [h, item] : m_itemMap) {
            if (item->changed && item->active) a.add(*item, false);
        }
    }
    // Nothing to report: the flags stay for a later cycle. An inactive item keeps its flag
    // until it is active again, so the client hears of it then.
    if (a.count() == 0) return S_FALSE;
    // The enable flag governs only the DA 2.0 callback; the DA 1.0 sinks below are served either
    // way. Transaction 0 marks a report no client asked for.
    if (m_enable) {
        const OPCHANDLE group = clientGroupHandle();
        m_dataPoint.forEachSink([&](IOPCDataCallback& sink) {
            return sink.OnDataChange(0, group, a.masterQuality(), a.masterError(), a.count(), a.handles.data(),
                                     a.values.data(), a.qualities.data(), a.times.data(), a.errors.data());
        });
    }
    const StreamFormats& f = streamFormats();
    const std::pair<int, std::uint32_t> da1[] = {{0, f.data}, {1, f.dataTime}};
    for (const auto& [slot, format] : da1) {
        const ComPtr<IAdviseSink> sink = adviseSink(slot);
        if (!sink) continue;
        FORMATETC fmt;
        fmt.cfFormat = static_cast<CLIPFORMAT>(format);
        STGMEDIUM medium;
        const HRESULT hr = slot == 0 ? CreateDataStream(&medium, 0) : CreateDataTimeStream(&medium, 0);
        // Leaves before the flags are cleared, so the items are sent again in a later cycle.
        if (FAILED(hr)) return hr;
        try {
            sink->OnDataChange(&fmt, &medium);
        } catch (...) {
        }
        ReleaseStgMedium(&medium);
    }
    std::lock_guard lock(m_groupLock);
    // Cleared only now, because the stream builders above pick their items by this flag.
    for (auto& [h, item] : m_itemMap) {
        if (item->active) item->changed = false;
    }
    m_sendPending = 0;
    return S_OK;
}

void OPCGroupBase::AsyncUpdate(AsyncRequest& request) {
    const StreamFormats& f = streamFormats();
    if (request.kind == RequestKind::Write1) {
        const ComPtr<IAdviseSink> sink = adviseSink(2);
        if (!sink) return;
        std::vector<OPCHANDLE> clients;
        {
            std::lock_guard lock(m_groupLock);
            // An item removed since the write keeps its place with client handle 0, so the list
            // stays parallel to request.errors.
            for (OPCHANDLE h : request.handles) {
                const OPCItem* item = findItem(h);
                clients.push_back(item ? item->hClient : 0);
            }
        }
        STGMEDIUM medium;
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal =
            writeWriteCompleteStream(clientGroupHandle(), request.transactionId, clients, request.errors);
        if (medium.hGlobal == nullptr) return;
        FORMATETC fmt;
        fmt.cfFormat = static_cast<CLIPFORMAT>(request.connectionOrCancelId);
        try {
            sink->OnDataChange(&fmt, &medium);
        } catch (...) {
        }
        ReleaseStgMedium(&medium);
        return;
    }
    // The connection number is the stream format itself, so it tells which of the two sinks and
    // layouts the answer needs.
    const bool data = request.connectionOrCancelId == f.data;
    const ComPtr<IAdviseSink> sink = adviseSink(data ? 0 : 1);
    if (!sink) return;
    STGMEDIUM medium;
    const HRESULT hr = data ? CreateDataStream(&medium, request.transactionId)
                            : CreateDataTimeStream(&medium, request.transactionId);
    if (FAILED(hr)) return;
    FORMATETC fmt;
    fmt.cfFormat = static_cast<CLIPFORMAT>(data ? f.data : f.dataTime);
    try {
        sink->OnDataChange(&fmt, &medium);
    } catch (...) {
    }
    ReleaseStgMedium(&medium);
}

// Answers a DA 2.0 request through the connection point. m_enable is not tested, so replies to
// explicit requests arrive even when unsolicited reports are switched off.
void OPCGroupBase::AsyncUpdate2(AsyncRequest& request) {
    const OPCHANDLE group = clientGroupHandle();
    const DWORD tid = request.transactionId;
    if (request.kind == RequestKind::Write2) {
        std::vector<OPCHANDLE> clients;
        {
            std::lock_guard lock(m_groupLock);
            for (OPCHANDLE h : request.handles) {
                const OPCItem* item = findItem(h);
                clients.push_back(item ? item->hClient : 0);
            }
        }
        const auto n = static_cast<DWORD>(clients.size());
        const HRESULT master = resultOf(n, request.errors.data());
        m_dataPoint.forEachSink([&](IOPCDataCallback& sink) {
            return sink.OnWriteComplete(tid, group, master, n, clients.data(), request.errors.data());
        });
        return;
    }
    CallbackArrays a;
    {
        std::lock_guard lock(m_groupLock);
        if (request.kind == RequestKind::Read2) {
            for (std::size_t i = 0; i < request.handles.size(); ++i) {
                const OPCItem* item = findItem(request.handles[i]);
                if (item == nullptr || request.errors[i] != S_OK) {
                    // A removed item is reported as an invalid handle, whatever its read result
                    // was.
                    a.addMissing(item ? request.errors[i] : OPC_E_INVALIDHANDLE);
                } else {
                    a.add(*item, false);
                }
            }
        } else {
            for (const auto& [h, item] : m_itemMap) {
                // Unlike a read, a refresh sends an empty value for an item of bad quality instead
                // of its last cached one.
                if (item->active) a.add(*item, true);
            }
        }
    }
    m_dataPoint.forEachSink([&](IOPCDataCallback& sink) {
        if (request.kind == RequestKind::Read2)
            return sink.OnReadComplete(tid, group, a.masterQuality(), a.masterError(), a.count(), a.handles.data(),
                                       a.values.data(), a.qualities.data(), a.times.data(), a.errors.data());
        return sink.OnDataChange(tid, group, a.masterQuality(), a.masterError(), a.count(), a.handles.data(),
                                 a.values.data(), a.qualities.data(), a.times.data(), a.errors.data());
    });
}

HRESULT OPCGroupBase::buildStream(STGMEDIUM* medium, DWORD transactionId, bool withTime) {
    if (medium == nullptr) return E_INVALIDARG;
    std::lock_guard lock(m_groupLock);
    std::vector<Variant> values;
    std::vector<StreamItem> items;
    values.reserve(m_itemMap.size());
    for (const auto& [h, item] : m_itemMap) {
        if (!item->changed || !item->active) continue;
        values.emplace_back();
        clientValue(*item, values.back(), false);
        items.push_back({item->hClient, item->cachedQuality, item->cachedTime, nullptr});
    }
    // The pointers are taken once values has stopped growing; a reallocation would leave them
    // dangling.
    for (std::size_t i = 0; i < items.size(); ++i) items[i].value = &values[i];
    HGLOBAL block = writeDataStream(clientGroupHandle(), transactionId, withTime, items);
    if (block == nullptr) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    // With no release object set, ReleaseStgMedium frees the memory block itself, so whoever
    // receives the medium must call it.
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT OPCGroupBase::CreateDataStream(STGMEDIUM* medium, DWORD transactionId) {
    return buildStream(medium, transactionId, false);
}

HRESULT OPCGroupBase::CreateDataTimeStream(STGMEDIUM* medium, DWORD transactionId) {
    return buildStream(medium, transactionId, true);
}

// --- item handles -------------------------------------------------------------------------

OPCItem* OPCGroupBase::findItem(OPCHANDLE handle) {
    // The caller must hold m_groupLock for as long as it uses the pointer, since the map owns the
    // item and may drop it.
    const auto it = m_itemMap.find(handle);
    return it == m_itemMap.end() ? nullptr : it->second.get();
}

bool OPCGroupBase::IsItemValid(OPCHANDLE handle) {
    std::lock_guard lock(m_groupLock);
    return handle != 0 && m_itemMap.count(handle) != 0;
}

// Returns true when at least one handle is bad. Entries of good handles are left as they were, so
// errors must start out as S_OK. The lock is taken per handle, so a handle found good may still
// vanish before it is used.
bool OPCGroupBase::validateHandles(DWORD count, const OPCHANDLE* handles, HRESULT* errors) {
    bool any = false;
    for (DWORD i = 0; i < count; ++i) {
        if (!IsItemValid(handles[i])) {
            errors[i] = OPC_E_INVALIDHANDLE;
            any = true;
        }
    }
    return any;
}

// The base version reads no source: each state gets the current time, quality 0 and an empty
// value, with client handle 0 where the handle was refused. It adds no errors of its own.
HRESULT OPCGroupBase::DoRead(DWORD, DWORD count, const OPCHANDLE* handles, OPCITEMSTATE* states, HRESULT* errors) {
    const FILETIME now = CoFileTimeNow();
    std::lock_guard lock(m_groupLock);
    for (DWORD i = 0; i < count; ++i) {
        const OPCItem* item = errors[i] == S_OK ? findItem(handles[i]) : nullptr;
        states[i].hClient = item ? item->hClient : 0;
        states[i].ftTimeStamp = now;
        states[i].wQuality = 0;
        states[i].wReserved = 0;
        states[i].vDataValue = Variant();
    }
    return resultOf(count, errors);
}

}  // namespace loomcan::opc
