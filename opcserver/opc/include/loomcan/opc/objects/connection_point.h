/*
 * Registers client callback objects, hands out cookies for them and runs calls over the registered
 * ones. Advise asks the sink for the wanted interface and keeps the reference it gets; Unadvise
 * empties the slot and releases it; forEachSink calls the sinks under the same lock that guards
 * the list. Enumerators work on a copied list with their own position, so walking one does not
 * hold the lock.
 */
#pragma once
// The one connection point of a server (IOPCShutdown) or a group (IOPCDataCallback): a list
// of sinks guarded by its SinkLock, where a free slot holds null. The point lives inside its
// owner and shares the owner's reference count. A cookie is the slot number plus 1, so it
// names a slot without being an address.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "loomcan/opc/objects/interfaces.h"

namespace loomcan::opc {

// At most this many sinks per connection point; Advise beyond it: CONNECT_E_ADVISELIMIT.
inline constexpr std::size_t kMaxSinksPerPoint = 64;

// A snapshot enumerator over copies of `T` (CONNECTDATA or interface pointers) that hold one
// reference each.
template <class Enum, class T>
class SnapshotEnum final : public com::ComObject<Enum> {
public:
    // `pos` lets Clone start a copy at the place the original has reached.
    explicit SnapshotEnum(std::vector<T> items, std::size_t pos = 0) : m_items(std::move(items)), m_pos(pos) {
        for (auto& item : m_items) unknownOf(item)->AddRef();
    }
    // Each item handed out carries a new reference that the caller releases. With 3 items left and
    // celt 5, it writes 3, reports 3 and returns S_FALSE. `fetched` may be null.
    HRESULT Next(ULONG celt, T* out, ULONG* fetched) override {
        if (out == nullptr) return com::E_POINTER;
        ULONG n = 0;
        for (; n < celt && m_pos < m_items.size(); ++n, ++m_pos) {
            out[n] = m_items[m_pos];
            unknownOf(out[n])->AddRef();
        }
        if (fetched) *fetched = n;
        return n == celt ? com::S_OK : com::S_FALSE;
    }
    HRESULT Skip(ULONG celt) override {
        // The move is capped at what is left, so m_pos never passes the end and this subtraction
        // cannot wrap. At position 1 of 3, Skip(5) moves to 3 and returns S_FALSE.
        const std::size_t left = m_items.size() - m_pos;
        m_pos += std::min<std::size_t>(celt, left);
        return celt <= left ? com::S_OK : com::S_FALSE;
    }
    HRESULT Reset() override {
        m_pos = 0;
        return com::S_OK;
    }
    HRESULT Clone(Enum** ppEnum) override {
        if (ppEnum == nullptr) return com::E_POINTER;
        *ppEnum = new SnapshotEnum(m_items, m_pos);
        return com::S_OK;
    }

private:
    // Gives back the references taken in the constructor. Those handed out by Next belong to the
    // callers.
    ~SnapshotEnum() override {
        for (auto& item : m_items) unknownOf(item)->Release();
    }
    // The two overloads let one template count references both on a record that holds a pointer
    // and on a bare pointer.
    static IUnknown* unknownOf(const CONNECTDATA& c) { return c.pUnk; }
    static IUnknown* unknownOf(IConnectionPoint* p) { return p; }

    std::vector<T> m_items;
    std::size_t m_pos = 0;
};

template <class Sink>
class ConnectionPoint final : public IConnectionPoint {
public:
    // Neither reference is counted. The point is part of its owner, so a counted one would keep
    // the owner alive for good.
    ConnectionPoint(IUnknown& owner, IConnectionPointContainer& container) : m_owner(owner), m_container(container) {}
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;
    ~ConnectionPoint() override { releaseAll(); }

    // Answers for the point's own interfaces only. The owner's others are reached through
    // GetConnectionPointContainer.
    HRESULT QueryInterface(const IID& iid, void** ppv) override {
        if (ppv == nullptr) return com::E_POINTER;
        *ppv = nullptr;
        if (iid != com::IID_IUnknown && iid != com::IID_IConnectionPoint) return com::E_NOINTERFACE;
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return com::S_OK;
    }
    ULONG AddRef() override { return m_owner.AddRef(); }
    ULONG Release() override { return m_owner.Release(); }

    HRESULT GetConnectionInterface(IID* pIID) override {
        if (pIID == nullptr) return com::E_POINTER;
        *pIID = Sink::kIid;
        return com::S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        if (ppCPC == nullptr) return com::E_POINTER;
        m_container.AddRef();
        *ppCPC = &m_container;
        return com::S_OK;
    }
    // The reference that QueryInterface returns is the one the slot keeps, so there is no further
    // AddRef. The cookie is zeroed first, so a failed call does not leave an old value that looks
    // valid.
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        if (pUnkSink == nullptr || pdwCookie == nullptr) return com::E_POINTER;
        *pdwCookie = 0;
        Sink* sink = nullptr;
        if (com::FAILED(pUnkSink->QueryInterface(Sink::kIid, reinterpret_cast<void**>(&sink))) || sink == nullptr)
            return com::CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(m_sinkLock);
        // Free slots are filled first: with slots 0 and 2 taken, a new sink gets slot 1 and cookie
        // 2. A cookie can therefore be handed out again after Unadvise.
        std::size_t slot = 0;
        while (slot < m_sinks.size() && m_sinks[slot] != nullptr) ++slot;
        if (slot == m_sinks.size()) {
            if (m_sinks.size() >= kMaxSinksPerPoint) {
                // No slot will hold this sink, so the reference from QueryInterface is returned
                // here.
                sink->Release();
                return com::CONNECT_E_ADVISELIMIT;
            }
            m_sinks.push_back(nullptr);
        }
        m_sinks[slot] = sink;
        *pdwCookie = static_cast<DWORD>(slot + 1);
        return com::S_OK;
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        Sink* sink = nullptr;
        {
            std::lock_guard lock(m_sinkLock);
            if (dwCookie == 0 || dwCookie > m_sinks.size() || m_sinks[dwCookie - 1] == nullptr)
                return com::CONNECT_E_NOCONNECTION;
            // The slot is emptied and not erased, because erasing would shift later sinks and make
            // their cookies name the wrong ones.
            sink = std::exchange(m_sinks[dwCookie - 1], nullptr);
        }
        // Releasing can run the sink's destructor, so it happens after this method has let go of
        // its lock.
        sink->Release();
        return com::S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        if (ppEnum == nullptr) return com::E_POINTER;
        std::vector<CONNECTDATA> list;
        {
            std::lock_guard lock(m_sinkLock);
            for (std::size_t i = 0; i < m_sinks.size(); ++i) {
                if (m_sinks[i]) list.push_back({m_sinks[i], static_cast<DWORD>(i + 1)});
            }
        }
        *ppEnum = new SnapshotEnum<IEnumConnections, CONNECTDATA>(std::move(list));
        return com::S_OK;
    }

    // One callback pass under SinkLock: `call` on each sink in slot order until one returns
    // anything but S_OK or throws.
    template <class F>
    void forEachSink(F&& call) {
        // The mutex is recursive, so a sink that calls Advise from its callback on this thread
        // does not block itself. Access by index copes with the list growing meanwhile. Other
        // threads wait in Advise and Unadvise until the pass ends.
        std::lock_guard lock(m_sinkLock);
        for (std::size_t i = 0; i < m_sinks.size(); ++i) {
            Sink* sink = m_sinks[i];
            if (sink == nullptr) continue;
            try {
                if (call(*sink) != com::S_OK) break;
            } catch (...) {
                break;
            }
        }
    }
    bool empty() {
        std::lock_guard lock(m_sinkLock);
        for (Sink* s : m_sinks) {
            if (s) return false;
        }
        return true;
    }
    void releaseAll() {
        // Swapping the list out leaves an empty one behind, so a second call releases nothing
        // twice, and the releases run outside this method's lock.
        std::vector<Sink*> sinks;
        {
            std::lock_guard lock(m_sinkLock);
            sinks.swap(m_sinks);
        }
        for (Sink* s : sinks) {
            if (s) s->Release();
        }
    }

    // FindConnectionPoint and EnumConnectionPoints for a container with this one point.
    HRESULT find(const IID& riid, IConnectionPoint** ppCP) {
        if (ppCP == nullptr) return com::E_POINTER;
        *ppCP = nullptr;
        if (riid != Sink::kIid) return com::CONNECT_E_NOCONNECTION;
        AddRef();
        *ppCP = this;
        return com::S_OK;
    }
    // The enumerator's reference on the point counts on the owner, so an unreleased enumerator
    // keeps the whole server or group alive.
    HRESULT enumPoints(IEnumConnectionPoints** ppEnum) {
        if (ppEnum == nullptr) return com::E_POINTER;
        *ppEnum = new SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*>({this});
        return com::S_OK;
    }

private:
    IUnknown& m_owner;
    IConnectionPointContainer& m_container;
    std::recursive_mutex m_sinkLock;  // SinkLock
    std::vector<Sink*> m_sinks;       // one reference each; guarded by m_sinkLock
};

}  // namespace loomcan::opc
