#pragma once
// The OPC group object: the client's items, synchronous and asynchronous reads and writes,
// periodic data changes (DA 2.0 callbacks and DA 1.0 streams) from its UpdateThread, and the
// request queue served by its AsyncThread. OPCGroupBase implements the interface methods,
// the queue, the threads, the callbacks and the streams; OPCGroup answers the Do... hooks
// from the tag database.
//
// Locks, in order: UpdateLock before GroupLock before TagDataLock. SinkLock (of the
// IOPCDataCallback point) is taken on its own; no group lock is held while a sink is called.
// Item handles are opaque numbers unique within the group, looked up in m_itemMap.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/opc/objects/connection_point.h"
#include "loomcan/opc/objects/interfaces.h"
#include "loomcan/opc/objects/tag_source.h"
#include "loomcan/opc/objects/update_scheduler.h"

namespace loomcan::opc {

class OPCServerBase;

// An auto-reset event.
class WakeEvent {
public:
    void set();
    // True when the event was set (and is now reset), false on time-out.
    bool waitFor(std::uint32_t milliseconds);
    void wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set = false;
};

// One client item: the tag it wraps and what the client last received of it. Guarded by
// the group's GroupLock.
struct OPCItem {
    OPCItem(tagdb::OTag* tag, tagdb::OTagGroup* device, std::shared_ptr<tagdb::OTag> ref);
    ~OPCItem();  // releases the usage count on the tag
    OPCItem(const OPCItem&) = delete;
    OPCItem& operator=(const OPCItem&) = delete;

    bool active = false;
    OPCHANDLE hClient = 0;
    VARTYPE requestedType = com::VT_EMPTY;
    Variant cachedValue;
    std::uint16_t cachedQuality = 0;
    FILETIME cachedTime{};
    bool changed = true;  // a new item is reported by the next update cycle
    OPCHANDLE handle = 0;
    tagdb::OTag* tag = nullptr;  // pLoomCANTag
    tagdb::OTagGroup* device = nullptr;
    std::shared_ptr<tagdb::OTag> ref;  // keeps `tag` alive (owns a tag the tree does not list)
};

// The tags of one device that the group's active items use, in poll order.
struct OTopic {
    explicit OTopic(tagdb::OTagGroup* device);  // takes a usage count on the device
    ~OTopic();
    OTopic(const OTopic&) = delete;
    OTopic& operator=(const OTopic&) = delete;

    tagdb::OTagGroup* pLoomCANDevice = nullptr;
    binding::TagList tags;  // a tag is listed once per insertion
};

enum class RequestKind : std::uint32_t { Read1 = 0, Write1 = 1, Refresh1 = 2, Read2 = 3, Write2 = 4, Refresh2 = 5 };

struct AsyncRequest {
    DWORD connectionOrCancelId = 0;  // DA 1.0: the connection's format number; DA 2.0: the cancel id
    DWORD source = com::OPC_DS_DEVICE;
    std::vector<OPCHANDLE> handles;
    std::vector<Variant> values;  // writes only
    std::vector<HRESULT> errors;
    DWORD transactionId = 0;
    RequestKind kind = RequestKind::Read1;

    bool isDa2() const noexcept { return kind >= RequestKind::Read2; }
};

// A read or write request is refused while more than this many requests wait in the group's
// queue; Refresh2 is refused once this many wait.
inline constexpr std::size_t kQueueLimit = 1000;

class OPCGroupBase : public com::ComObject<IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO, IDataObject,
                                           IOPCAsyncIO2, IConnectionPointContainer> {
public:
    OPCGroupBase();

    // Reference counting of its own, so the group's threads can hold the group during a
    // callback pass without reviving an object whose destruction has begun.
    ULONG AddRef() override;
    ULONG Release() override;

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, std::int32_t* pTimeBias,
                     float* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                     OPCHANDLE* phServerGroup) override;
    HRESULT SetState(const DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, const BOOL* pActive,
                     const std::int32_t* pTimeBias, const float* pPercentDeadband, const DWORD* pLCID,
                     const OPCHANDLE* phClientGroup) override;
    HRESULT SetName(LPCWSTR szName) override;
    HRESULT CloneGroup(LPCWSTR szName, const IID& riid, IUnknown** ppUnk) override;
    // IOPCItemMgt
    HRESULT AddItems(DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                     HRESULT** ppErrors) override;
    HRESULT ValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                          OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    HRESULT RemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors) override;
    HRESULT SetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    HRESULT SetClientHandles(DWORD dwCount, const OPCHANDLE* phServer, const OPCHANDLE* phClient,
                             HRESULT** ppErrors) override;
    HRESULT SetDatatypes(DWORD dwCount, const OPCHANDLE* phServer, const VARTYPE* pRequestedDatatypes,
                         HRESULT** ppErrors) override;
    HRESULT CreateEnumerator(const IID& riid, IUnknown** ppUnk) override;
    // IOPCSyncIO
    HRESULT Read(DWORD dwSource, DWORD dwNumItems, const OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                  HRESULT** ppErrors) override;
    // IOPCAsyncIO
    HRESULT Read(DWORD dwConnection, DWORD dwSource, DWORD dwNumItems, const OPCHANDLE* phServer,
                 DWORD* pTransactionID, HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwConnection, DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                  DWORD* pTransactionID, HRESULT** ppErrors) override;
    HRESULT Refresh(DWORD dwConnection, DWORD dwSource, DWORD* pTransactionID) override;
    HRESULT Cancel(DWORD dwTransactionID) override;
    // IOPCAsyncIO2
    HRESULT Read(DWORD dwNumItems, const OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues, DWORD dwTransactionID,
                  DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT Refresh2(DWORD dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    HRESULT Cancel2(DWORD dwCancelID) override;
    HRESULT SetEnable(BOOL bEnable) override;
    HRESULT GetEnable(BOOL* pbEnable) override;
    // IDataObject
    HRESULT GetData(const com::FORMATETC* pformatetcIn, com::STGMEDIUM* pmedium) override;
    HRESULT GetDataHere(const com::FORMATETC* pformatetc, com::STGMEDIUM* pmedium) override;
    HRESULT QueryGetData(const com::FORMATETC* pformatetc) override;
    HRESULT GetCanonicalFormatEtc(const com::FORMATETC* pformatectIn, com::FORMATETC* pformatetcOut) override;
    HRESULT SetData(const com::FORMATETC* pformatetc, com::STGMEDIUM* pmedium, BOOL fRelease) override;
    HRESULT EnumFormatEtc(DWORD dwDirection, IUnknown** ppenumFormatEtc) override;
    HRESULT DAdvise(const com::FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                    DWORD* pdwConnection) override;
    HRESULT DUnadvise(DWORD dwConnection) override;
    HRESULT EnumDAdvise(IUnknown** ppenumAdvise) override;
    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) override;

    // Called by the server's AddGroup: stores the settings and hands the group to the
    // server's update scheduler.
    virtual HRESULT Initialize(std::u16string name, bool active, DWORD requestedRate, OPCHANDLE hClientGroup,
                               const std::int32_t* pTimeBias, const float* pPercentDeadband, DWORD lcid,
                               OPCServerBase* server, OPCHANDLE serverHandle);
    // IOPCServer::RemoveGroup: from now on the methods answer E_FAIL, and the threads end
    // (queued requests are dropped); they are joined when the group goes.
    void markRemoved() noexcept { m_removed.store(true); }
    void stopThreads();
    // Cuts the group off from its clients without waiting for them: removed, threads told
    // to stop, queue and DA 1.0 sinks dropped. The rest goes with the last reference.
    void disconnect();
    // The server is going away: the group stops reporting to it.
    void detachServer();

    // One update pass (the scheduler's thread): the binding pass and the data changes.
    UpdateScheduler::Pass updatePass();

    std::u16string name();
    OPCHANDLE serverHandle() const noexcept { return m_serverHandle; }
    DWORD updateRate() const noexcept { return m_updateRate.load(); }
    bool isActive() const noexcept { return m_active.load(); }
    bool isRemoved() const noexcept { return m_removed.load(); }

    // The DA 1.0 streams of the items whose changed and active flags are set, in map order.
    HRESULT CreateDataStream(com::STGMEDIUM* medium, DWORD transactionId);
    HRESULT CreateDataTimeStream(com::STGMEDIUM* medium, DWORD transactionId);

protected:
    ~OPCGroupBase() override;

    // Stops both threads and drops queued requests; idempotent. Waits for the threads unless
    // called on one of them.
    void shutdown();

    // Hooks.
    virtual HRESULT UpdateClients();
    virtual void DoSetUpdateRate(DWORD rate) = 0;
    virtual HRESULT DoRead(DWORD source, DWORD count, const OPCHANDLE* handles, OPCITEMSTATE* states,
                           HRESULT* errors);
    virtual HRESULT DoWrite(DWORD count, const OPCHANDLE* handles, const Variant* values, HRESULT* errors) = 0;
    virtual bool DoUpdateGroup() = 0;
    virtual HRESULT DoUpdateClients() { return UpdateClients(); }
    virtual void DoAsyncUpdate(AsyncRequest& request) { AsyncUpdate(request); }
    virtual void DoAsyncUpdate2(AsyncRequest& request) { AsyncUpdate2(request); }
    virtual HRESULT DoAddItems(DWORD count, const OPCITEMDEF* defs, OPCITEMRESULT* results, HRESULT* errors) = 0;
    virtual HRESULT DoValidateItems(DWORD count, const OPCITEMDEF* defs, OPCITEMRESULT* results,
                                    HRESULT* errors) = 0;
    virtual HRESULT DoRemoveItems(DWORD count, const OPCHANDLE* handles, HRESULT* errors) = 0;
    virtual HRESULT DoSetActiveState(DWORD count, const OPCHANDLE* handles, bool active, HRESULT* errors) = 0;
    virtual HRESULT DoSetClientHandles(DWORD count, const OPCHANDLE* handles, const OPCHANDLE* clients,
                                       HRESULT* errors) = 0;
    virtual HRESULT DoSetDatatypes(DWORD count, const OPCHANDLE* handles, const VARTYPE* types, HRESULT* errors) = 0;
    virtual bool IsItemValid(OPCHANDLE handle);
    virtual HRESULT DoCreateEnumerator(const IID& riid, IUnknown** ppUnk) = 0;
    virtual void AsyncUpdate(AsyncRequest& request);
    virtual void AsyncUpdate2(AsyncRequest& request);

    // Sets OPC_E_INVALIDHANDLE for each handle not in m_itemMap; true when any was.
    bool validateHandles(DWORD count, const OPCHANDLE* handles, HRESULT* errors);
    OPCItem* findItem(OPCHANDLE handle);  // GroupLock held
    TagSource& source();
    OPCHANDLE clientGroupHandle() const noexcept { return m_hClientGroup.load(); }

    std::recursive_mutex m_groupLock;   // GroupLock
    std::recursive_mutex m_updateLock;  // UpdateLock
    std::map<OPCHANDLE, std::unique_ptr<OPCItem>> m_itemMap;  // guarded by m_groupLock
    OPCHANDLE m_nextItemHandle = 1;                           // guarded by m_groupLock

    std::atomic<std::uint32_t> m_running{1};
    std::atomic<std::uint32_t> m_sendPending{0};
    std::atomic<bool> m_active{false};
    std::atomic<DWORD> m_updateRate{1000};

private:
    void asyncThreadMain();
    // Queues a request (GroupLock held by the caller) and wakes or starts the AsyncThread.
    HRESULT queueRequest(AsyncRequest request, DWORD* id);
    void serveRequest(AsyncRequest& request, bool& refreshRanThisPass);
    HRESULT buildStream(com::STGMEDIUM* medium, DWORD transactionId, bool withTime);
    // The DA 2.0 arrays of the items of `handles` (all active ones when empty).
    struct CallbackArrays;
    bool tryAddRef() noexcept;
    com::ComPtr<IAdviseSink> adviseSink(int slot);
    void storeLastUpdateTime();

    std::atomic<ULONG> m_refs{1};
    ConnectionPoint<IOPCDataCallback> m_dataPoint;
    std::mutex m_adviseLock;
    IAdviseSink* m_adviseSinks[3] = {nullptr, nullptr, nullptr};  // data, data with time, write complete
    std::shared_ptr<UpdateScheduler> m_scheduler;  // set by Initialize
    std::atomic<std::uint32_t> m_enable{1};
    std::mutex m_serverLink;
    OPCServerBase* m_server = nullptr;  // guarded by m_serverLink; null once the server is gone
    OPCHANDLE m_serverHandle = 0;
    std::mutex m_stateLock;
    std::u16string m_name;  // guarded by m_stateLock
    std::atomic<OPCHANDLE> m_hClientGroup{0};
    std::atomic<std::int32_t> m_timeBias{0};
    std::atomic<float> m_percentDeadband{0.0f};
    std::atomic<DWORD> m_localeId{0};
    std::atomic<bool> m_removed{false};
    // Guarded by m_groupLock:
    DWORD m_nextRequestId = 2;
    std::deque<AsyncRequest> m_queue;
    std::thread m_asyncThread;
    WakeEvent m_asyncWake;
    std::atomic<bool> m_shutDown{false};
};

class OPCGroup final : public OPCGroupBase {
public:
    OPCGroup() = default;

    // Counts binding passes run by DoUpdateGroup (for tests and the benchmark).
    std::uint64_t updatePasses() const noexcept { return m_updatePasses.load(); }

protected:
    ~OPCGroup() override;

    void DoSetUpdateRate(DWORD rate) override;
    HRESULT DoRead(DWORD source, DWORD count, const OPCHANDLE* handles, OPCITEMSTATE* states,
                   HRESULT* errors) override;
    HRESULT DoWrite(DWORD count, const OPCHANDLE* handles, const Variant* values, HRESULT* errors) override;
    bool DoUpdateGroup() override;
    HRESULT DoAddItems(DWORD count, const OPCITEMDEF* defs, OPCITEMRESULT* results, HRESULT* errors) override;
    HRESULT DoValidateItems(DWORD count, const OPCITEMDEF* defs, OPCITEMRESULT* results, HRESULT* errors) override;
    HRESULT DoRemoveItems(DWORD count, const OPCHANDLE* handles, HRESULT* errors) override;
    HRESULT DoSetActiveState(DWORD count, const OPCHANDLE* handles, bool active, HRESULT* errors) override;
    HRESULT DoSetClientHandles(DWORD count, const OPCHANDLE* handles, const OPCHANDLE* clients,
                               HRESULT* errors) override;
    HRESULT DoSetDatatypes(DWORD count, const OPCHANDLE* handles, const VARTYPE* types, HRESULT* errors) override;
    HRESULT DoCreateEnumerator(const IID& riid, IUnknown** ppUnk) override;

private:
    friend class CEnumItemAttributes;
    // The topic of `device`, made when there is none. GroupLock held.
    OTopic& topicOf(tagdb::OTagGroup* device);
    // Lists (takes out) the tags of active items in their devices' topics. GroupLock held.
    void addToTopics(const std::vector<OPCItem*>& items);
    void removeFromTopics(const std::vector<OPCItem*>& items);

    std::vector<std::unique_ptr<OPCItem>> m_removedItems;  // RemovedItems; guarded by m_groupLock
    std::vector<std::unique_ptr<OTopic>> m_topics;         // guarded by m_groupLock
    std::atomic<std::uint64_t> m_updatePasses{0};
};

}  // namespace loomcan::opc
