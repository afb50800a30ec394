// The interface methods of OPCGroupBase: argument checks, result arrays, handle validation
// and the request queue; the work is done by the Do... hooks.
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/opc_server.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/objects/task_memory.h"

namespace loomcan::opc {

using namespace com;

namespace {

// With errors S_OK, E_FAIL, S_OK the answer is S_FALSE, a success code that tells the client to
// look at the individual entries.
HRESULT resultOf(DWORD count, const HRESULT* errors) {
    for (DWORD i = 0; i < count; ++i) {
        if (errors[i] != S_OK) return S_FALSE;
    }
    return S_OK;
}

// Hands `errors` to the caller on success, frees it on failure.
HRESULT giveErrors(HRESULT hr, HRESULT* errors, DWORD count, HRESULT** ppErrors) {
    // S_FALSE is not a failure, so a partly successful call still hands over its array, and the
    // client must free it.
    if (FAILED(hr)) {
        taskDeleteArray(errors, count);
        *ppErrors = nullptr;
        return hr;
    }
    *ppErrors = errors;
    return hr;
}

// Each item's outcome of an operation (only built when tracing is on).
void traceOutcomes(const char* method, DWORD count, const OPCHANDLE* handles, const HRESULT* errors) {
    // Tested once up front, so the loop costs nothing while tracing is off.
    if (!TraceOn()) return;
    for (DWORD i = 0; i < count; ++i)
        Trace(" (OPCGroupBase::%s) --> item 0x%X : 0x%08X", method, handles[i], static_cast<unsigned>(errors[i]));
}

}  // namespace

// --- IOPCGroupStateMgt --------------------------------------------------------------------

HRESULT OPCGroupBase::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, std::int32_t* pTimeBias,
                               float* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                               OPCHANDLE* phServerGroup) {
    Trace("OPCGroupBase::GetState (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    // The name comes first because it is the only step that can fail; on E_OUTOFMEMORY none of the
    // other outputs has been written. Each output is optional, and the name is task memory for the
    // caller to free.
    if (ppName) {
        *ppName = taskString(name());
        if (*ppName == nullptr) return E_OUTOFMEMORY;
    }
    if (pUpdateRate) *pUpdateRate = m_updateRate;
    if (pActive) *pActive = m_active ? 1 : 0;
    if (pTimeBias) *pTimeBias = m_timeBias;
    if (pPercentDeadband) *pPercentDeadband = m_percentDeadband;
    if (pLCID) *pLCID = m_localeId;
    if (phClientGroup) *phClientGroup = m_hClientGroup;
    if (phServerGroup) *phServerGroup = m_serverHandle;
    return S_OK;
}

HRESULT OPCGroupBase::SetState(const DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, const BOOL* pActive,
                               const std::int32_t* pTimeBias, const float* pPercentDeadband, const DWORD* pLCID,
                               const OPCHANDLE* phClientGroup) {
    Trace("OPCGroupBase::SetState (OPCGroupBase.cpp)");
    // Required even when no new rate is requested, because the rate in force is always reported
    // back.
    if (pRevisedUpdateRate == nullptr) return E_POINTER;
    if (m_removed) return E_FAIL;
    HRESULT hr = S_OK;
    if (pRequestedUpdateRate) {
        DoSetUpdateRate(*pRequestedUpdateRate);
        // DoSetUpdateRate may settle on another rate. If 10 is asked for and 100 results, the call
        // succeeds with OPC_S_UNSUPPORTEDRATE and reports 100.
        if (m_updateRate != *pRequestedUpdateRate) hr = OPC_S_UNSUPPORTEDRATE;
    }
    *pRevisedUpdateRate = m_updateRate;
    if (pTimeBias) m_timeBias = *pTimeBias;
    if (pPercentDeadband) m_percentDeadband = *pPercentDeadband;
    if (pLCID) m_localeId = *pLCID;
    if (phClientGroup) m_hClientGroup = *phClientGroup;
    // Acts only on a real change of state; any nonzero BOOL counts as active, so 5 on an active
    // group does nothing.
    if (pActive && (*pActive != 0) != m_active) {
        if (*pActive != 0) {
            m_active = true;
            // Lets the next UpdateClients call past its early return, so flags that items kept
            // while the group was inactive can be sent.
            m_sendPending = 1;
        } else {
            // The state and the qualities change under one lock. A DA 1.0 read storing its result
            // tests m_active under the same lock, so it cannot put a fresh quality back after this
            // sweep.
            std::lock_guard lock(m_groupLock);
            m_active = false;
            for (auto& [h, item] : m_itemMap) item->cachedQuality = OPC_QUALITY_OUT_OF_SERVICE;
        }
    }
    return hr;
}

HRESULT OPCGroupBase::SetName(LPCWSTR szName) {
    Trace("OPCGroupBase::SetName (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (szName == nullptr) return E_POINTER;
    const std::u16string wanted(szName);
    // Setting the present name again succeeds without asking the server. name() takes m_stateLock
    // only for its own call, so it is free again for the store below.
    if (wanted == name()) return S_OK;
    // Held to the end, so the server cannot be detached during the query. The order is
    // m_serverLink first, then m_stateLock.
    std::lock_guard link(m_serverLink);
    if (m_server && m_server->hasGroupNamed(wanted, this)) return OPC_E_DUPLICATENAME;
    std::lock_guard lock(m_stateLock);
    m_name = wanted;
    return S_OK;
}

HRESULT OPCGroupBase::CloneGroup(LPCWSTR szName, const IID& riid, IUnknown** ppUnk) {
    Trace("OPCGroupBase::CloneGroup (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    ComPtr<OPCServerBase> server;
    {
        std::lock_guard link(m_serverLink);
        // The server is wrapped under the link and called after it is released, so detachServer
        // does not have to wait for the whole AddGroup.
        server = ComPtr<OPCServerBase>(m_server);
    }
    if (!server) return E_FAIL;
    // AddGroup takes these two by pointer, so they are copied to locals first.
    const std::int32_t bias = m_timeBias;
    const float deadband = m_percentDeadband;
    // The clone takes over this group's rate, client handle, bias, deadband and locale, but starts
    // inactive. The two null pointers decline the server handle and the revised rate.
    return server->AddGroup(szName, 0, m_updateRate, m_hClientGroup, &bias, &deadband, m_localeId, nullptr, nullptr,
                            riid, ppUnk);
}

// --- IOPCItemMgt --------------------------------------------------------------------------

namespace {

// AddItems and ValidateItems: the two per-item arrays go to the client only when the
// operation succeeded; on failure both are freed and the out-pointers stay null.
template <typename Fill>
HRESULT itemResults(DWORD dwCount, OPCITEMRESULT** ppResults, HRESULT** ppErrors, Fill fill) {
    *ppResults = nullptr;
    *ppErrors = nullptr;
    OPCITEMRESULT* results = taskNewArray<OPCITEMRESULT>(dwCount);
    HRESULT* errors = taskNewArray<HRESULT>(dwCount);
    // fill runs only when both arrays exist; if either allocation failed, the failure branch below
    // gives back the other.
    HRESULT hr = results == nullptr || errors == nullptr ? E_OUTOFMEMORY : fill(results, errors);
    // Example: with three items of which the second is refused, hr becomes S_FALSE, both arrays
    // still go out, and errors[1] tells which one failed.
    if (SUCCEEDED(hr)) hr = resultOf(dwCount, errors);
    if (FAILED(hr)) {
        taskDeleteArray(results, dwCount);
        taskDeleteArray(errors, dwCount);
        return hr;
    }
    *ppResults = results;
    *ppErrors = errors;
    return hr;
}

}  // namespace

HRESULT OPCGroupBase::AddItems(DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                               HRESULT** ppErrors) {
    Trace("OPCGroupBase::AddItems (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (pItemArray == nullptr || ppAddResults == nullptr || ppErrors == nullptr) return E_POINTER;
    // pItemArray is read only inside this call, through the lambda, so the client's array need not
    // outlive it.
    return itemResults(dwCount, ppAddResults, ppErrors, [&](OPCITEMRESULT* results, HRESULT* errors) {
        return DoAddItems(dwCount, pItemArray, results, errors);
    });
}

// Takes the same path as AddItems but ends in DoValidateItems. The unnamed BOOL is ignored.
HRESULT OPCGroupBase::ValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL,
                                    OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    Trace("OPCGroupBase::ValidateItems (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (pItemArray == nullptr || ppValidationResults == nullptr || ppErrors == nullptr) return E_POINTER;
    return itemResults(dwCount, ppValidationResults, ppErrors, [&](OPCITEMRESULT* results, HRESULT* errors) {
        return DoValidateItems(dwCount, pItemArray, results, errors);
    });
}

// Body shared by the methods that act on a list of item handles. It uses the caller's dwCount,
// phServer and ppErrors by name and declares errors, which CALL may refer to. CALL runs after the
// handles are checked, so it must skip entries that are not S_OK. The text ends in a return, so it
// has to be the last statement of a method, and ppErrors must have been tested for null before.
#define LOOMCAN_HANDLE_METHOD(CALL)                                     \
    if (m_removed) return E_FAIL;                                       \
    *ppErrors = nullptr;                                                \
    HRESULT* errors = taskNewArray<HRESULT>(dwCount);                   \
    if (errors == nullptr) return E_OUTOFMEMORY;                        \
    validateHandles(dwCount, phServer, errors);                         \
    HRESULT hr = CALL;                                                  \
    if (SUCCEEDED(hr)) hr = resultOf(dwCount, errors);                  \
    return giveErrors(hr, errors, dwCount, ppErrors)

HRESULT OPCGroupBase::RemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors) {
    Trace("OPCGroupBase::RemoveItems (OPCGroupBase.cpp)");
    // A removed group answers E_FAIL even to null arguments, the same precedence as in methods
    // that test m_removed first.
    if (phServer == nullptr || ppErrors == nullptr) return m_removed ? E_FAIL : E_POINTER;
    LOOMCAN_HANDLE_METHOD(DoRemoveItems(dwCount, phServer, errors));
}

HRESULT OPCGroupBase::SetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    Trace("OPCGroupBase::SetActiveState (OPCGroupBase.cpp)");
    if (phServer == nullptr || ppErrors == nullptr) return m_removed ? E_FAIL : E_POINTER;
    // The lambda turns several statements into the single expression that the macro expects.
    LOOMCAN_HANDLE_METHOD(([&] {
        // Deactivated items show out of service at once in the cache. Refused handles are skipped,
        // and the lock is released before the hook runs.
        if (!bActive) {
            std::lock_guard lock(m_groupLock);
            for (DWORD i = 0; i < dwCount; ++i) {
                if (OPCItem* item = errors[i] == S_OK ? findItem(phServer[i]) : nullptr)
                    item->cachedQuality = OPC_QUALITY_OUT_OF_SERVICE;
            }
        }
        const HRESULT result = DoSetActiveState(dwCount, phServer, bActive != 0, errors);
        traceOutcomes("SetActiveState", dwCount, phServer, errors);
        return result;
    }()));
}

HRESULT OPCGroupBase::SetClientHandles(DWORD dwCount, const OPCHANDLE* phServer, const OPCHANDLE* phClient,
                                       HRESULT** ppErrors) {
    Trace("OPCGroupBase::SetClientHandles (OPCGroupBase.cpp)");
    if (phServer == nullptr || phClient == nullptr || ppErrors == nullptr) return m_removed ? E_FAIL : E_POINTER;
    LOOMCAN_HANDLE_METHOD(DoSetClientHandles(dwCount, phServer, phClient, errors));
}

HRESULT OPCGroupBase::SetDatatypes(DWORD dwCount, const OPCHANDLE* phServer, const VARTYPE* pRequestedDatatypes,
                                   HRESULT** ppErrors) {
    Trace("OPCGroupBase::SetDatatypes (OPCGroupBase.cpp)");
    if (phServer == nullptr || pRequestedDatatypes == nullptr || ppErrors == nullptr)
        return m_removed ? E_FAIL : E_POINTER;
    // The new types take effect where values are converted for the client, in clientValue and in
    // the synchronous Read, which both go by the item's requestedType.
    LOOMCAN_HANDLE_METHOD(DoSetDatatypes(dwCount, phServer, pRequestedDatatypes, errors));
}

HRESULT OPCGroupBase::CreateEnumerator(const IID& riid, IUnknown** ppUnk) {
    Trace("OPCGroupBase::CreateEnumerator (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    // The output was cleared just before, so a hook that fails without touching it leaves a null
    // pointer behind.
    return DoCreateEnumerator(riid, ppUnk);
}

// --- IOPCSyncIO ---------------------------------------------------------------------------

HRESULT OPCGroupBase::Read(DWORD dwSource, DWORD dwNumItems, const OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                           HRESULT** ppErrors) {
    Trace("OPCGroupBase::Read (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (phServer == nullptr || ppItemValues == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppItemValues = nullptr;
    *ppErrors = nullptr;
    OPCITEMSTATE* states = taskNewArray<OPCITEMSTATE>(dwNumItems);
    HRESULT* errors = taskNewArray<HRESULT>(dwNumItems);
    // One of the two may have been allocated, so both are handed back.
    if (states == nullptr || errors == nullptr) {
        taskDeleteArray(states, dwNumItems);
        taskDeleteArray(errors, dwNumItems);
        return E_OUTOFMEMORY;
    }
    // Runs before DoRead, which leaves out entries already marked as invalid.
    validateHandles(dwNumItems, phServer, errors);
    const HRESULT hr = DoRead(dwSource, dwNumItems, phServer, states, errors);
    if (FAILED(hr)) {
        taskDeleteArray(states, dwNumItems);
        taskDeleteArray(errors, dwNumItems);
        return hr;
    }
    {
        // Taken only after DoRead, for the conversion to each item's requested type. An item
        // removed in the meantime is not found, and its value goes out as it was read.
        std::lock_guard lock(m_groupLock);
        for (DWORD i = 0; i < dwNumItems; ++i) {
            const OPCItem* item = errors[i] == S_OK ? findItem(phServer[i]) : nullptr;
            // The returned quality decides, so a client never gets an unconverted good value.
            if (item == nullptr || (states[i].wQuality & OPC_QUALITY_MASK) != OPC_QUALITY_MASK ||
                states[i].vDataValue.isArray())
                continue;
            const HRESULT r = states[i].vDataValue.changeType(item->requestedType);
            // A value that cannot be converted turns into an error for that item alone; the others
            // are still delivered.
            if (FAILED(r)) errors[i] = r;
        }
    }
    traceOutcomes("Read", dwNumItems, phServer, errors);
    *ppItemValues = states;
    *ppErrors = errors;
    // Computed again instead of returning hr, because the conversions above may have added errors
    // after DoRead gave its result.
    return resultOf(dwNumItems, errors);
}

HRESULT OPCGroupBase::Write(DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                            HRESULT** ppErrors) {
    Trace("OPCGroupBase::Write (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (phServer == nullptr || pItemValues == nullptr || ppErrors == nullptr) return E_POINTER;
    *ppErrors = nullptr;
    HRESULT* errors = taskNewArray<HRESULT>(dwNumItems);
    if (errors == nullptr) return E_OUTOFMEMORY;
    validateHandles(dwNumItems, phServer, errors);
    HRESULT hr = DoWrite(dwNumItems, phServer, pItemValues, errors);
    // A failure of the hook itself stays as it is; otherwise the entries decide between S_OK and
    // S_FALSE.
    if (SUCCEEDED(hr)) hr = resultOf(dwNumItems, errors);
    return giveErrors(hr, errors, dwNumItems, ppErrors);
}

// --- IOPCAsyncIO (DA 1.0) -----------------------------------------------------------------

namespace {
// Maps a stream format to its index in m_adviseSinks. DAdvise gives out the format number as the
// connection number, so the same mapping turns a client's connection back into its slot. Unknown
// numbers give -1, which callers must rule out before indexing.
int slotOf(DWORD format) {
    const StreamFormats& f = streamFormats();
    if (format == f.data) return 0;
    if (format == f.dataTime) return 1;
    if (format == f.writeComplete) return 2;
    return -1;
}
}  // namespace

HRESULT OPCGroupBase::Read(DWORD dwConnection, DWORD dwSource, DWORD dwNumItems, const OPCHANDLE* phServer,
                           DWORD* pTransactionID, HRESULT** ppErrors) {
    Trace("OPCGroupBase::Read (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (phServer == nullptr || pTransactionID == nullptr || ppErrors == nullptr) return E_INVALIDARG;
    *ppErrors = nullptr;
    const int slot = slotOf(dwConnection);
    // Slot 2 is refused too: it carries write completions and cannot deliver read data.
    if (slot != 0 && slot != 1) return E_INVALIDARG;
    if (!adviseSink(slot)) return CONNECT_E_NOCONNECTION;
    {
        std::lock_guard lock(m_groupLock);
        // Checked before anything is allocated. The lock is released again, so allocation and
        // handle checks do not hold up the group's threads.
        if (m_queue.size() > kQueueLimit) return CONNECT_E_ADVISELIMIT;
    }
    HRESULT* errors = taskNewArray<HRESULT>(dwNumItems);
    if (errors == nullptr) return E_OUTOFMEMORY;
    // One bad handle refuses the whole request: S_FALSE comes back with the error array, nothing
    // is queued and no transaction id is written. The DA 2.0 Read instead drops the bad handles
    // and goes on.
    if (validateHandles(dwNumItems, phServer, errors)) return giveErrors(S_FALSE, errors, dwNumItems, ppErrors);
    AsyncRequest request;
    request.kind = RequestKind::Read1;
    request.connectionOrCancelId = dwConnection;
    request.source = dwSource;
    // Copied, because the request is served on another thread, possibly after the caller has freed
    // its array.
    request.handles.assign(phServer, phServer + dwNumItems);
    // queueRequest must run under this lock.
    std::lock_guard lock(m_groupLock);
    return giveErrors(queueRequest(std::move(request), pTransactionID), errors, dwNumItems, ppErrors);
}

HRESULT OPCGroupBase::Write(DWORD dwConnection, DWORD dwNumItems, const OPCHANDLE* phServer,
                            const Variant* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors) {
    Trace("OPCGroupBase::Write (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (phServer == nullptr || pItemValues == nullptr || pTransactionID == nullptr || ppErrors == nullptr)
        return E_POINTER;
    *ppErrors = nullptr;
    // A write is accepted only when a sink waits for its completion, since that stream is the only
    // way to report the outcome.
    if (slotOf(dwConnection) != 2 || !adviseSink(2)) return CONNECT_E_NOCONNECTION;
    {
        std::lock_guard lock(m_groupLock);
        if (m_queue.size() > kQueueLimit) return CONNECT_E_ADVISELIMIT;
    }
    HRESULT* errors = taskNewArray<HRESULT>(dwNumItems);
    if (errors == nullptr) return E_OUTOFMEMORY;
    // As in the DA 1.0 Read, a single bad handle means that nothing is written at all.
    if (validateHandles(dwNumItems, phServer, errors)) return giveErrors(S_FALSE, errors, dwNumItems, ppErrors);
    AsyncRequest request;
    request.kind = RequestKind::Write1;
    request.connectionOrCancelId = dwConnection;
    request.handles.assign(phServer, phServer + dwNumItems);
    // The values are copied along with the handles and in the same order, since DoWrite pairs them
    // by index.
    request.values.assign(pItemValues, pItemValues + dwNumItems);
    std::lock_guard lock(m_groupLock);
    return giveErrors(queueRequest(std::move(request), pTransactionID), errors, dwNumItems, ppErrors);
}

HRESULT OPCGroupBase::Refresh(DWORD dwConnection, DWORD dwSource, DWORD* pTransactionID) {
    Trace("OPCGroupBase::Refresh (OPCGroupBase.cpp)");
    // An inactive group has nothing to refresh, so it is refused like a removed one.
    if (m_removed || !m_active) return E_FAIL;
    if (pTransactionID == nullptr) return E_POINTER;
    const int slot = slotOf(dwConnection);
    if (slot != 0 && slot != 1) return E_INVALIDARG;
    if (!adviseSink(slot)) return CONNECT_E_NOCONNECTION;
    // Kept from the limit test through to the queueing, so no other client can fill the queue in
    // between.
    std::lock_guard lock(m_groupLock);
    if (m_queue.size() > kQueueLimit) return CONNECT_E_ADVISELIMIT;
    AsyncRequest request;
    request.kind = RequestKind::Refresh1;
    request.connectionOrCancelId = dwConnection;
    request.source = dwSource;
    return queueRequest(std::move(request), pTransactionID);
}

HRESULT OPCGroupBase::Cancel(DWORD dwTransactionID) {
    Trace("OPCGroupBase::Cancel (OPCGroupBase.cpp)");
    std::lock_guard lock(m_groupLock);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        // The DA 2.0 requests are passed over because their transactionId is a number the client
        // chose, which could equal a generated one.
        if (!it->isDa2() && it->transactionId == dwTransactionID) {
            m_queue.erase(it);
            return S_OK;
        }
    }
    // Also the answer for a request that the thread has already taken: it runs to its end and its
    // callback still comes.
    return E_FAIL;
}

// --- IOPCAsyncIO2 (DA 2.0) ----------------------------------------------------------------

HRESULT OPCGroupBase::Read(DWORD dwNumItems, const OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                           HRESULT** ppErrors) {
    Trace("OPCGroupBase::Read (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (phServer == nullptr || pdwCancelID == nullptr || ppErrors == nullptr) return E_INVALIDARG;
    *ppErrors = nullptr;
    {
        std::lock_guard lock(m_groupLock);
        // Applied before the error array exists, so this way out has nothing to free.
        if (m_queue.size() > kQueueLimit) return CONNECT_E_ADVISELIMIT;
    }
    HRESULT* errors = taskNewArray<HRESULT>(dwNumItems);
    if (errors == nullptr) return E_OUTOFMEMORY;
    validateHandles(dwNumItems, phServer, errors);
    AsyncRequest request;
    request.kind = RequestKind::Read2;
    request.source = OPC_DS_DEVICE;
    request.transactionId = dwTransactionID;
    for (DWORD i = 0; i < dwNumItems; ++i) {
        // Only good handles travel with the request. For handles 5, 99 and 7 with 99 unknown, it
        // carries 5 and 7, the call returns S_FALSE with errors[1] set, and the later callback
        // lists two items.
        if (errors[i] == S_OK) request.handles.push_back(phServer[i]);
    }
    // Reached when every handle was bad or the count was 0. No callback will follow, and the
    // cancel id is left unwritten.
    if (request.handles.empty()) return giveErrors(S_FALSE, errors, dwNumItems, ppErrors);
    std::lock_guard lock(m_groupLock);
    HRESULT hr = queueRequest(std::move(request), pdwCancelID);
    // A request that was queued can still return S_FALSE, which tells the client that some handles
    // were left out.
    if (SUCCEEDED(hr)) hr = resultOf(dwNumItems, errors);
    return giveErrors(hr, errors, dwNumItems, ppErrors);
}

HRESULT OPCGroupBase::Write(DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                            DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
    Trace("OPCGroupBase::Write (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (phServer == nullptr || pItemValues == nullptr || pdwCancelID == nullptr || ppErrors == nullptr)
        return E_POINTER;
    *ppErrors = nullptr;
    {
        std::lock_guard lock(m_groupLock);
        if (m_queue.size() > kQueueLimit) return CONNECT_E_ADVISELIMIT;
    }
    HRESULT* errors = taskNewArray<HRESULT>(dwNumItems);
    if (errors == nullptr) return E_OUTOFMEMORY;
    validateHandles(dwNumItems, phServer, errors);
    AsyncRequest request;
    request.kind = RequestKind::Write2;
    request.transactionId = dwTransactionID;
    for (DWORD i = 0; i < dwNumItems; ++i) {
        // A refused handle drops its value too, so the two lists stay parallel: with the second of
        // three refused, the third value moves to index 1 beside its handle.
        if (errors[i] != S_OK) continue;
        request.handles.push_back(phServer[i]);
        request.values.push_back(pItemValues[i]);
    }
    if (request.handles.empty()) return giveErrors(S_FALSE, errors, dwNumItems, ppErrors);
    std::lock_guard lock(m_groupLock);
    HRESULT hr = queueRequest(std::move(request), pdwCancelID);
    // Speaks only of the handles; whether each value was written is told later by OnWriteComplete.
    if (SUCCEEDED(hr)) hr = resultOf(dwNumItems, errors);
    return giveErrors(hr, errors, dwNumItems, ppErrors);
}

HRESULT OPCGroupBase::Refresh2(DWORD dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
    Trace("OPCGroupBase::Refresh2 (OPCGroupBase.cpp)");
    if (m_removed || !m_active) return E_FAIL;
    if (pdwCancelID == nullptr) return E_POINTER;
    std::lock_guard lock(m_groupLock);
    bool anyActive = false;
    for (const auto& [h, item] : m_itemMap) anyActive = anyActive || item->active;
    // Without an active item the callback would be empty, so the client is told now instead.
    if (!anyActive) return E_FAIL;
    // Refreshes are bounded too, so a client cannot grow the queue without limit.
    if (m_queue.size() >= kQueueLimit) return CONNECT_E_ADVISELIMIT;
    AsyncRequest request;
    request.kind = RequestKind::Refresh2;
    request.source = dwSource;
    request.transactionId = dwTransactionID;
    // The client's transaction id comes back in the callback, while the generated number written
    // to pdwCancelID serves only Cancel2.
    return queueRequest(std::move(request), pdwCancelID);
}

HRESULT OPCGroupBase::Cancel2(DWORD dwCancelID) {
    Trace("OPCGroupBase::Cancel2 (OPCGroupBase.cpp)");
    std::lock_guard lock(m_groupLock);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        // DA 1.0 requests are skipped because the same field holds their connection number, which
        // could happen to equal a cancel id.
        if (it->isDa2() && it->connectionOrCancelId == dwCancelID) {
            m_queue.erase(it);
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT OPCGroupBase::SetEnable(BOOL bEnable) {
    Trace("OPCGroupBase::SetEnable (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    // Read by UpdateClients before it calls the DA 2.0 sinks. Changed flags are cleared there even
    // while this is 0, so enabling again does not replay what was missed.
    m_enable = bEnable ? 1 : 0;
    return S_OK;
}

HRESULT OPCGroupBase::GetEnable(BOOL* pbEnable) {
    Trace("OPCGroupBase::GetEnable (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (pbEnable == nullptr) return E_POINTER;
    *pbEnable = m_enable ? 1 : 0;
    return S_OK;
}

// --- IDataObject --------------------------------------------------------------------------

HRESULT OPCGroupBase::DAdvise(const FORMATETC* pformatetc, DWORD, IAdviseSink* pAdvSink, DWORD* pdwConnection) {
    Trace("OPCGroupBase::DAdvise (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    if (pformatetc == nullptr || pAdvSink == nullptr || pdwConnection == nullptr) return E_POINTER;
    // Accepts just one shape of request: the whole content, no target device, and a global memory
    // block as the only medium.
    if (pformatetc->dwAspect != DVASPECT_CONTENT || !pformatetc->ptd.empty() || pformatetc->lindex != -1 ||
        pformatetc->tymed != TYMED_HGLOBAL)
        return E_FAIL;
    const int slot = slotOf(pformatetc->cfFormat);
    if (slot < 0) return E_FAIL;
    // The test for a free slot and the store share one hold of the lock, so two clients cannot
    // both take it. Each of the three formats has room for one sink.
    std::lock_guard lock(m_adviseLock);
    if (m_adviseSinks[slot] != nullptr) return CONNECT_E_ADVISELIMIT;
    // The slot owns this reference until DUnadvise, disconnect or shutdown gives it back.
    pAdvSink->AddRef();
    m_adviseSinks[slot] = pAdvSink;
    *pdwConnection = pformatetc->cfFormat;
    return S_OK;
}

HRESULT OPCGroupBase::DUnadvise(DWORD dwConnection) {
    Trace("OPCGroupBase::DUnadvise (OPCGroupBase.cpp)");
    // m_removed is not tested here. After a disconnect the slots are already empty, so the client
    // gets OLE_E_NOCONNECTION.
    const int slot = slotOf(dwConnection);
    IAdviseSink* sink = nullptr;
    {
        std::lock_guard lock(m_adviseLock);
        if (slot < 0 || m_adviseSinks[slot] == nullptr) return OLE_E_NOCONNECTION;
        sink = std::exchange(m_adviseSinks[slot], nullptr);
    }
    // Released outside m_adviseLock, because a sink's Release is client code that may take long or
    // call back into the group.
    sink->Release();
    return S_OK;
}

HRESULT OPCGroupBase::QueryGetData(const FORMATETC* pformatetc) {
    Trace("OPCGroupBase::QueryGetData (OPCGroupBase.cpp)");
    if (pformatetc == nullptr) return E_POINTER;
    if (pformatetc->tymed != TYMED_HGLOBAL) return DV_E_TYMED;
    const int slot = slotOf(pformatetc->cfFormat);
    // The write completion format is refused, because it exists only as the answer to a write and
    // cannot be fetched on demand.
    return slot == 0 || slot == 1 ? S_OK : DV_E_FORMATETC;
}

HRESULT OPCGroupBase::GetData(const FORMATETC* pformatetcIn, STGMEDIUM* pmedium) {
    Trace("OPCGroupBase::GetData (OPCGroupBase.cpp)");
    if (pformatetcIn == nullptr || pmedium == nullptr) return E_INVALIDARG;
    const HRESULT hr = QueryGetData(pformatetcIn);
    if (FAILED(hr)) return hr;
    // Fills the stream with active items whose changed flag is set and leaves the flags alone, so
    // the next update pass still reports them. On success the caller owns the medium.
    return slotOf(pformatetcIn->cfFormat) == 0 ? CreateDataStream(pmedium, 0) : CreateDataTimeStream(pmedium, 0);
}

HRESULT OPCGroupBase::GetDataHere(const FORMATETC*, STGMEDIUM*) {
    Trace("OPCGroupBase::GetDataHere (OPCGroupBase.cpp)");
    return E_NOTIMPL;
}
HRESULT OPCGroupBase::GetCanonicalFormatEtc(const FORMATETC*, FORMATETC*) {
    Trace("OPCGroupBase::GetCanonicalFormatEtc (OPCGroupBase.cpp)");
    return E_NOTIMPL;
}
HRESULT OPCGroupBase::SetData(const FORMATETC*, STGMEDIUM*, BOOL) {
    Trace("OPCGroupBase::SetData (OPCGroupBase.cpp)");
    return E_NOTIMPL;
}
HRESULT OPCGroupBase::EnumFormatEtc(DWORD, IUnknown** pp) {
    Trace("OPCGroupBase::EnumFormatEtc (OPCGroupBase.cpp)");
    // Cleared so that a caller who overlooks the result code finds null and not a stray pointer.
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
}
HRESULT OPCGroupBase::EnumDAdvise(IUnknown** pp) {
    Trace("OPCGroupBase::EnumDAdvise (OPCGroupBase.cpp)");
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
}

// --- IConnectionPointContainer ------------------------------------------------------------

HRESULT OPCGroupBase::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    Trace("OPCGroupBase::EnumConnectionPoints (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    // The group has one connection point, the one for the DA 2.0 data callback, and it answers
    // both of these container calls itself.
    return m_dataPoint.enumPoints(ppEnum);
}

HRESULT OPCGroupBase::FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) {
    Trace("OPCGroupBase::FindConnectionPoint (OPCGroupBase.cpp)");
    if (m_removed) return E_FAIL;
    return m_dataPoint.find(riid, ppCP);
}

}  // namespace loomcan::opc
