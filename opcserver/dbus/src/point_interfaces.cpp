// Connection points and the enumerators.
#include "interfaces.h"
#include "marshal.h"

namespace loomcan::opc::dbus {

using namespace com;

// Maps each of the two interfaces only if the entry answers it. The handlers keep a plain Entry
// pointer: the dispatch layer holds the entry for the length of each call, while a shared pointer
// kept here would let the entry own itself through its D-Bus object.
void mapConnectionPoints(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    Services* s = &ctx.services;
    if (ep->container) {
        Methods(ctx, "IConnectionPointContainer")
            .add("FindConnectionPoint",
                 [ep, s](const std::string& riid) {
                     const auto iid = iidOf(riid);
                     IConnectionPoint* cp = nullptr;
                     // Malformed IID text is answered like an interface without a connection
                     // point; `cp` stays null, and the path becomes "/".
                     const HRESULT hr = iid ? ep->container->FindConnectionPoint(*iid, &cp) : CONNECT_E_NOCONNECTION;
                     return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(cp)));
                 })
            .add("EnumConnectionPoints", [ep, s]() {
                IEnumConnectionPoints* out = nullptr;
                const HRESULT hr = ep->container->EnumConnectionPoints(&out);
                return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(out)));
            });
    }
    if (!ep->point) return;
    Methods(ctx, "IConnectionPoint")
        .add("GetConnectionInterface",
             [ep]() {
                 IID iid{};
                 const HRESULT hr = ep->point->GetConnectionInterface(&iid);
                 return std::make_tuple(hrBits(hr), wireIid(iid));
             })
        .add("GetConnectionPointContainer",
             [ep, s]() {
                 IConnectionPointContainer* c = nullptr;
                 const HRESULT hr = ep->point->GetConnectionPointContainer(&c);
                 return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(c)));
             })
        .add("Advise",
             [ep, s](const sdbus::ObjectPath& sinkPath) {
                 // Stays all zeros if the point does not fill it in, which matches neither sink
                 // interface and ends in CONNECT_E_CANNOTCONNECT. The sink check below may wait up
                 // to 500 ms for the client, so Advise is registered with add, which keeps it off
                 // the bus loop's thread.
                 IID iid{};
                 ep->point->GetConnectionInterface(&iid);
                 const char* name = iid == IID_IOPCDataCallback ? "IOPCDataCallback"
                                    : iid == IID_IOPCShutdown   ? "IOPCShutdown"
                                                                : nullptr;
                 // Only an object of the client that answers the point's interface is taken: a
                 // path with nothing behind it would fail every call made to it.
                 if (name == nullptr ||
                     !s->sinks.hasObject(caller(), sinkPath, interfaceName(name), kSinkCheckWait))
                     return std::make_tuple(hrBits(CONNECT_E_CANNOTCONNECT), std::uint32_t{0});
                 // Slots are counted by the caller's key, while the sink is reached through its
                 // bus name, caller(). The slot is asked for only after the sink check, so a bad
                 // path uses none.
                 auto slot = s->quotas.adviseSlot(callerKey());
                 if (!slot) return std::make_tuple(hrBits(CONNECT_E_ADVISELIMIT), std::uint32_t{0});
                 auto link = std::make_shared<SinkLink>(s->sinks, caller(), sinkPath);
                 // The slot is handed to the link and the link to the sink, so it lasts beyond
                 // this call for as long as they do.
                 link->holdSlot(std::move(slot));
                 ComPtr<IUnknown> sink;
                 if (iid == IID_IOPCDataCallback) {
                     // attach adds no reference: it takes over the one the new object starts with.
                     sink = ComPtr<IUnknown>::attach(
                         static_cast<IOPCDataCallback*>(new RemoteDataCallback(std::move(link))));
                 } else {
                     sink = ComPtr<IUnknown>::attach(static_cast<IOPCShutdown*>(new RemoteShutdown(std::move(link))));
                 }
                 DWORD cookie = 0;
                 // By COM's rules the point takes its own reference on a sink it accepts. The one
                 // in `sink` ends with this call, so after a refusal nothing here keeps the sink.
                 const HRESULT hr = ep->point->Advise(sink.get(), &cookie);
                 return std::make_tuple(hrBits(hr), cookie);
             })
        .add("Unadvise", [ep](std::uint32_t cookie) { return hrBits(ep->point->Unadvise(cookie)); })
        .add("EnumConnections", [ep, s]() {
            IEnumConnections* out = nullptr;
            const HRESULT hr = ep->point->EnumConnections(&out);
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(out)));
        });
}

namespace {

// Skip, Reset and Clone of an enumerator; Next is the caller's.
template <class E>
void enumCommon(Methods& m, E* en, Services* s) {
    // `en` belongs to the entry, which is held during each call. A clone is an object of its own,
    // exported with its own path and a reference the client has to release separately.
    m.add("Skip", [en](std::uint32_t celt) { return hrBits(en->Skip(celt)); })
        .add("Reset", [en]() { return hrBits(en->Reset()); })
        .add("Clone", [en, s]() {
            E* copy = nullptr;
            const HRESULT hr = en->Clone(&copy);
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(copy)));
        });
}

}  // namespace

// Maps whichever enumerators the entry answers. Each Next checks the client's count, asks the
// enumerator, turns what it got into wire form and gives back the memory or references that came
// with it. The enumerator's result code is passed on unchanged, so a short last batch still
// reaches the client as S_FALSE with its elements.
void mapEnumerators(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    Services* s = &ctx.services;
    if (IEnumString* en = ep->strings.get()) {
        Methods m(ctx, "IEnumString");
        m.add("Next", [en](std::uint32_t celt) {
            // Checked before `got` is sized by the client's number: 65536 passes, while 65537 gets
            // E_INVALIDARG and an empty list, and the enumerator has not moved.
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), std::vector<std::string>{});
            std::vector<LPWSTR> got(celt, nullptr);
            ULONG fetched = 0;
            const HRESULT hr = en->Next(celt, got.data(), &fetched);
            std::vector<std::string> out;
            // With celt 10 and 3 texts left, `fetched` is 3 and three texts go out, each freed by
            // takeText. The second condition keeps the index inside `got` whatever `fetched` says.
            for (ULONG k = 0; k < fetched && k < celt; ++k) out.push_back(takeText(got[k]));
            return std::make_tuple(hrBits(hr), out);
        });
        enumCommon(m, en, s);
    }
    if (IEnumOPCItemAttributes* en = ep->attributes.get()) {
        Methods m(ctx, "IEnumOPCItemAttributes");
        m.add("Next", [en](std::uint32_t celt) {
            std::vector<WireItemAttributes> out;
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), out);
            OPCITEMATTRIBUTES* items = nullptr;
            ULONG fetched = 0;
            // Unlike the other enumerators, this one allocates the array itself, so `items` can
            // still be null afterwards and the loop checks it.
            const HRESULT hr = en->Next(celt, &items, &fetched);
            for (ULONG k = 0; items && k < fetched; ++k) {
                const OPCITEMATTRIBUTES& a = items[k];
                std::vector<std::uint8_t> blob;
                if (a.pBlob) blob.assign(a.pBlob, a.pBlob + a.dwBlobSize);
                out.push_back(WireItemAttributes{utf8Of(a.szAccessPath), utf8Of(a.szItemID), a.bActive != 0, a.hClient,
                                                 a.hServer, a.dwAccessRights, std::move(blob), a.vtRequestedDataType,
                                                 a.vtCanonicalDataType, a.dwEUType, toWire(a.vEUInfo)});
            }
            // Has to follow the loop, which reads the texts and blobs out of `items`.
            freeItemAttributes(items, fetched);
            return std::make_tuple(hrBits(hr), out);
        });
        enumCommon(m, en, s);
    }
    if (IEnumConnectionPoints* en = ep->points.get()) {
        Methods m(ctx, "IEnumConnectionPoints");
        m.add("Next", [en, s](std::uint32_t celt) {
            std::vector<sdbus::ObjectPath> out;
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), out);
            std::vector<IConnectionPoint*> got(celt, nullptr);
            ULONG fetched = 0;
            const HRESULT hr = en->Next(celt, got.data(), &fetched);
            // exportObject takes over the reference Next gave, so there is no Release here. A
            // point exported before keeps its path and counts one more reference for this client.
            for (ULONG k = 0; k < fetched && k < celt; ++k) out.emplace_back(s->exportObject(got[k]));
            return std::make_tuple(hrBits(hr), out);
        });
        enumCommon(m, en, s);
    }
    if (IEnumConnections* en = ep->connections.get()) {
        Methods m(ctx, "IEnumConnections");
        m.add("Next", [en](std::uint32_t celt) {
            std::vector<WireConnectData> out;
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), out);
            std::vector<CONNECTDATA> got(celt);
            ULONG fetched = 0;
            const HRESULT hr = en->Next(celt, got.data(), &fetched);
            for (ULONG k = 0; k < fetched && k < celt; ++k) {
                // The path is read from the sink while its reference is still held; the Release
                // after it gives back what Next handed out, since the client gets only the path
                // and the cookie.
                out.push_back(WireConnectData{sdbus::ObjectPath(sinkPathOf(got[k].pUnk)), got[k].dwCookie});
                if (got[k].pUnk) got[k].pUnk->Release();
            }
            return std::make_tuple(hrBits(hr), out);
        });
        enumCommon(m, en, s);
    }
}

}  // namespace loomcan::opc::dbus
