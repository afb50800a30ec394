// The group object's interfaces.
#include "interfaces.h"
#include "marshal.h"

namespace loomcan::opc::dbus {

using namespace com;

namespace {

// The item definitions of AddItems and ValidateItems with the texts they point into.
struct ItemDefs {
    // The definitions below hold bare pointers into these strings. All three vectors get their
    // final size at construction and must not grow afterwards: moving a short string moves its
    // characters and would leave the pointers dangling. For the same reason an ItemDefs must not
    // be copied.
    std::vector<std::u16string> paths, ids;
    std::vector<OPCITEMDEF> defs;
    explicit ItemDefs(const std::vector<WireItemDef>& wire) : paths(wire.size()), ids(wire.size()), defs(wire.size()) {
        for (std::size_t k = 0; k < wire.size(); ++k) {
            paths[k] = utf8ToUtf16(wire[k].get<0>());
            ids[k] = utf8ToUtf16(wire[k].get<1>());
            // Taken only after both texts are assigned, since an assignment may replace the
            // buffer.
            defs[k].szAccessPath = paths[k].c_str();
            defs[k].szItemID = ids[k].c_str();
            defs[k].bActive = wire[k].get<2>() ? 1 : 0;
            defs[k].hClient = wire[k].get<3>();
            defs[k].dwBlobSize = static_cast<DWORD>(wire[k].get<4>().size());
            // The blob is not copied: it points into the wire argument, which must outlive this
            // object. An empty blob becomes a null pointer with size 0.
            defs[k].pBlob = wire[k].get<4>().empty() ? nullptr : wire[k].get<4>().data();
            defs[k].vtRequestedDataType = wire[k].get<5>();
            defs[k].wReserved = wire[k].get<6>();
        }
    }
};

// Turns the object's result array into reply values and takes over its memory. Each blob is copied
// before it is freed, and the array itself goes last, because the loop still reads the blob
// pointers from it. A null array, as after a failed call, gives an empty vector whatever n is.
std::vector<WireItemResult> takeItemResults(OPCITEMRESULT* results, std::size_t n) {
    std::vector<WireItemResult> out;
    if (results) {
        out.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            const OPCITEMRESULT& r = results[k];
            std::vector<std::uint8_t> blob;
            if (r.pBlob) blob.assign(r.pBlob, r.pBlob + r.dwBlobSize);
            CoTaskMemFree(r.pBlob);
            out.push_back(WireItemResult{r.hServer, r.vtCanonicalDataType, r.wReserved, r.dwAccessRights,
                                         std::move(blob)});
        }
    }
    taskDeleteArray(results, n);
    return out;
}

}  // namespace

void mapGroupState(InterfaceContext& ctx) {
    // The handlers below capture this plain pointer, which holds no reference, so the entry must
    // outlive their registration. They take ep and s instead of ctx, so they do not depend on ctx
    // itself still existing when a call arrives.
    Entry* ep = ctx.entry.get();
    // An object without this interface registers none of its methods; the other map functions do
    // the same with their own pointer, so handlers need not test it again.
    if (!ep->state) return;
    Services* s = &ctx.services;
    Methods(ctx, "IOPCGroupStateMgt")
        .add("GetState",
             [ep]() {
                 // Every output starts at zero or null, so the reply has defined values even if
                 // GetState fails before filling them.
                 DWORD rate = 0, lcid = 0;
                 BOOL active = 0;
                 LPWSTR name = nullptr;
                 std::int32_t bias = 0;
                 float band = 0;
                 OPCHANDLE hClient = 0, hServer = 0;
                 const HRESULT hr =
                     ep->state->GetState(&rate, &active, &name, &bias, &band, &lcid, &hClient, &hServer);
                 // The dead band is widened because D-Bus has no single-precision type.
                 return std::make_tuple(hrBits(hr), rate, active != 0, takeText(name), bias,
                                        static_cast<double>(band), lcid, hClient, hServer);
             })
        .add("SetState",
             [ep](const U32s& rate, const std::vector<bool>& active, const std::vector<std::int32_t>& bias,
                  const std::vector<double>& band, const U32s& lcid, const U32s& hClient) {
                 // D-Bus has no null, so each optional argument travels as an array of no or one
                 // element, and a longer one is refused. Both returns must build the same tuple
                 // type, since the lambda's return type is deduced; hence the explicit
                 // std::uint32_t beside revised.
                 if (rate.size() > 1 || active.size() > 1 || bias.size() > 1 || band.size() > 1 ||
                     lcid.size() > 1 || hClient.size() > 1)
                     return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0});
                 // These two need locals: a vector of bool has no addressable elements, and the
                 // band arrives as double while the interface wants a pointer to float.
                 const BOOL act = active.empty() ? 0 : (active[0] ? 1 : 0);
                 const float fband = band.empty() ? 0.0f : static_cast<float>(band[0]);
                 DWORD revised = 0;
                 const HRESULT hr =
                     ep->state->SetState(optional(rate), &revised, active.empty() ? nullptr : &act, optional(bias),
                                         band.empty() ? nullptr : &fband, optional(lcid), optional(hClient));
                 return std::make_tuple(hrBits(hr), revised);
             })
        .add("SetName",
             [ep](const std::string& name) { return hrBits(ep->state->SetName(utf8ToUtf16(name).c_str())); })
        .add("CloneGroup", [ep, s](const std::string& name, const std::string& riid) {
            // An interface id that cannot be read ends in E_NOINTERFACE without the object being
            // called. The reply still needs an object path, so exportObject is then given the null
            // unk.
            const auto iid = iidOf(riid);
            IUnknown* unk = nullptr;
            const HRESULT hr = iid ? ep->state->CloneGroup(utf8ToUtf16(name).c_str(), *iid, &unk) : E_NOINTERFACE;
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(unk)));
        });
}

void mapItemMgt(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->items) return;
    Services* s = &ctx.services;
    Methods(ctx, "IOPCItemMgt")
        .add("AddItems",
             [ep](const std::vector<WireItemDef>& wire) {
                 // Tested before anything is converted or the count is narrowed to DWORD. The
                 // refusal carries empty vectors to keep the reply's signature.
                 if (!withinBounds(wire))
                     return std::make_tuple(hrBits(E_INVALIDARG), std::vector<WireItemResult>{}, U32s{});
                 // Must stay in scope until AddItems returns, as the definitions passed point into
                 // it.
                 ItemDefs d(wire);
                 OPCITEMRESULT* results = nullptr;
                 HRESULT* errors = nullptr;
                 const HRESULT hr = ep->items->AddItems(static_cast<DWORD>(wire.size()), elements(d.defs), &results,
                                                        &errors);
                 // Both arrays are handled whatever hr says: when only some items fail, the call
                 // returns S_FALSE and the per-item errors tell which. The two conversions work on
                 // separate arrays, so the order in which the arguments are evaluated does not
                 // matter.
                 return std::make_tuple(hrBits(hr), takeItemResults(results, wire.size()),
                                        errorVector(errors, wire.size()));
             })
        .add("ValidateItems",
             [ep](const std::vector<WireItemDef>& wire, bool blob) {
                 if (!withinBounds(wire))
                     return std::make_tuple(hrBits(E_INVALIDARG), std::vector<WireItemResult>{}, U32s{});
                 // Built just as for AddItems, so a definition is checked in the form in which it
                 // would be added. The blob flag asks the object to return updated blobs in the
                 // results.
                 ItemDefs d(wire);
                 OPCITEMRESULT* results = nullptr;
                 HRESULT* errors = nullptr;
                 const HRESULT hr = ep->items->ValidateItems(static_cast<DWORD>(wire.size()), elements(d.defs),
                                                             blob ? 1 : 0, &results, &errors);
                 return std::make_tuple(hrBits(hr), takeItemResults(results, wire.size()),
                                        errorVector(errors, wire.size()));
             })
        .add("RemoveItems",
             [ep](const U32s& h) {
                 if (!withinBounds(h)) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
                 HRESULT* errors = nullptr;
                 // Handles are checked one by one by the object: an unknown one shows up in errors
                 // at its own position, and the others are still removed.
                 const HRESULT hr = ep->items->RemoveItems(static_cast<DWORD>(h.size()), elements(h), &errors);
                 return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
             })
        .add("SetActiveState",
             [ep](const U32s& h, bool active) {
                 if (!withinBounds(h)) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
                 HRESULT* errors = nullptr;
                 const HRESULT hr =
                     ep->items->SetActiveState(static_cast<DWORD>(h.size()), elements(h), active ? 1 : 0, &errors);
                 return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
             })
        .add("SetClientHandles",
             [ep](const U32s& h, const U32s& c) {
                 // Only one count is passed for both arrays, so their lengths must agree: with
                 // three handles and two client handles the object would read past the end of the
                 // second. Once they are equal, checking the bounds of h covers c too.
                 if (h.size() != c.size() || !withinBounds(h)) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
                 HRESULT* errors = nullptr;
                 const HRESULT hr =
                     ep->items->SetClientHandles(static_cast<DWORD>(h.size()), elements(h), elements(c), &errors);
                 return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
             })
        .add("SetDatatypes",
             [ep](const U32s& h, const std::vector<std::uint16_t>& types) {
                 // The same rule of equal lengths as in SetClientHandles, here for one requested
                 // type per server handle.
                 if (h.size() != types.size() || !withinBounds(h))
                     return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
                 HRESULT* errors = nullptr;
                 const HRESULT hr =
                     ep->items->SetDatatypes(static_cast<DWORD>(h.size()), elements(h), elements(types), &errors);
                 return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
             })
        .add("CreateEnumerator", [ep, s](const std::string& riid) {
            const auto iid = iidOf(riid);
            IUnknown* unk = nullptr;
            // The enumerator is an object of its own, and the client gets it as a path to call,
            // not as data. A group with no items may give S_FALSE and no enumerator, so unk can be
            // null here even without an error.
            const HRESULT hr = iid ? ep->items->CreateEnumerator(*iid, &unk) : E_NOINTERFACE;
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(unk)));
        });
}

// The most items a synchronous cache read may have to run on the bus loop's thread.
constexpr std::size_t kInlineReadItems = 64;

void mapSyncIO(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->sync) return;
    // The second function given for Read chooses by source and count: 64 handles from the cache
    // qualify for the loop's thread, while 65 handles, or a single one from the device, do not.
    Methods(ctx, "IOPCSyncIO")
        .addInline(
            "Read",
            [ep](std::uint32_t source, const U32s& h) {
                if (!withinBounds(h)) return std::make_tuple(hrBits(E_INVALIDARG), WireStates{}, U32s{});
                OPCITEMSTATE* states = nullptr;
                HRESULT* errors = nullptr;
                const HRESULT hr = ep->sync->Read(source, static_cast<DWORD>(h.size()), elements(h), &states, &errors);
                // One state and one error belong to each handle, in the order of h, so the client
                // matches them by position.
                return std::make_tuple(hrBits(hr), WireStates(states, h.size()), errorVector(errors, h.size()));
            },
            // A cache read of a few items copies values under the group's locks and never
            // reaches a device or a client: it may run on the bus loop's thread.
            [](std::uint32_t source, const U32s& h) { return source == OPC_DS_CACHE && h.size() <= kInlineReadItems; })
        .add("Write", [ep](const U32s& h, const std::vector<WireVariant>& v) {
            // Holds the converted values for the length of the call. The lengths are compared
            // first, so a mismatch is refused without converting anything, and one value that
            // cannot be converted refuses the whole write before any item is touched.
            std::vector<Variant> values;
            if (h.size() != v.size() || !valuesOf(v, values)) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->sync->Write(static_cast<DWORD>(h.size()), elements(h), elements(values), &errors);
            return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
        });
}

void mapAsyncIO2(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->async2) return;
    Methods(ctx, "IOPCAsyncIO2")
        .add("Read",
             [ep](const U32s& h, std::uint32_t transactionId) {
                 if (!withinBounds(h)) return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                 // Two numbers are in play: transactionId is the client's own and comes back with
                 // its callback, while cancelId is chosen by the object and is what Cancel2
                 // expects. The values themselves arrive later through the callback; this reply
                 // only tells which items were accepted.
                 DWORD cancelId = 0;
                 HRESULT* errors = nullptr;
                 const HRESULT hr =
                     ep->async2->Read(static_cast<DWORD>(h.size()), elements(h), transactionId, &cancelId, &errors);
                 return std::make_tuple(hrBits(hr), cancelId, errorVector(errors, h.size()));
             })
        .add("Write",
             [ep](const U32s& h, const std::vector<WireVariant>& v, std::uint32_t transactionId) {
                 // Gone when the handler returns, although the write may complete later, so the
                 // object must keep its own copy of the values.
                 std::vector<Variant> values;
                 if (h.size() != v.size() || !valuesOf(v, values))
                     return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                 DWORD cancelId = 0;
                 HRESULT* errors = nullptr;
                 const HRESULT hr = ep->async2->Write(static_cast<DWORD>(h.size()), elements(h), elements(values),
                                                      transactionId, &cancelId, &errors);
                 return std::make_tuple(hrBits(hr), cancelId, errorVector(errors, h.size()));
             })
        .add("Refresh2",
             [ep](std::uint32_t source, std::uint32_t tid) {
                 DWORD cancelId = 0;
                 // Takes no handles, as a refresh covers the group's active items, so the reply
                 // has no per-item errors.
                 const HRESULT hr = ep->async2->Refresh2(source, tid, &cancelId);
                 return std::make_tuple(hrBits(hr), cancelId);
             })
        .add("Cancel2", [ep](std::uint32_t cancelId) { return hrBits(ep->async2->Cancel2(cancelId)); })
        .add("SetEnable", [ep](bool enable) { return hrBits(ep->async2->SetEnable(enable ? 1 : 0)); })
        .add("GetEnable", [ep]() {
            // Stays 0 if the call fails, so false in the reply means "disabled" only together with
            // a successful hr.
            BOOL enable = 0;
            const HRESULT hr = ep->async2->GetEnable(&enable);
            return std::make_tuple(hrBits(hr), enable != 0);
        });
}

void mapAsyncIO(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->async1) return;
    // The older asynchronous interface. Its connection argument is the number that DAdvise of
    // IDataObject returned, so a client has to subscribe there before it can read, write or
    // refresh here.
    Methods(ctx, "IOPCAsyncIO")
        .add("Read",
             [ep](std::uint32_t connection, std::uint32_t source, const U32s& h) {
                 if (!withinBounds(h)) return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                 // Unlike in IOPCAsyncIO2, the object chooses the transaction id, and the same
                 // number both marks the callback and is passed to Cancel. It stays 0 if the call
                 // fails.
                 DWORD tid = 0;
                 HRESULT* errors = nullptr;
                 const HRESULT hr =
                     ep->async1->Read(connection, source, static_cast<DWORD>(h.size()), elements(h), &tid, &errors);
                 return std::make_tuple(hrBits(hr), tid, errorVector(errors, h.size()));
             })
        .add("Write",
             [ep](std::uint32_t connection, const U32s& h, const std::vector<WireVariant>& v) {
                 // As in the newer interface, these values last only until the handler returns,
                 // not until the write completes.
                 std::vector<Variant> values;
                 if (h.size() != v.size() || !valuesOf(v, values))
                     return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                 DWORD tid = 0;
                 HRESULT* errors = nullptr;
                 const HRESULT hr = ep->async1->Write(connection, static_cast<DWORD>(h.size()), elements(h),
                                                      elements(values), &tid, &errors);
                 return std::make_tuple(hrBits(hr), tid, errorVector(errors, h.size()));
             })
        .add("Refresh",
             [ep](std::uint32_t connection, std::uint32_t source) {
                 DWORD tid = 0;
                 const HRESULT hr = ep->async1->Refresh(connection, source, &tid);
                 return std::make_tuple(hrBits(hr), tid);
             })
        .add("Cancel", [ep](std::uint32_t tid) { return hrBits(ep->async1->Cancel(tid)); });
}

void mapDataObject(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->data) return;
    Services* s = &ctx.services;
    Methods(ctx, "IDataObject")
        .add("GetData",
             [ep](const WireFormatEtc& w) {
                 const FORMATETC f = formatOf(w);
                 STGMEDIUM m;
                 const HRESULT hr = ep->data->GetData(&f, &m);
                 // Runs whatever hr is, so takeMedium also has to accept a medium that the object
                 // left untouched.
                 return std::make_tuple(hrBits(hr), takeMedium(m));
             })
        .add("GetDataHere",
             [ep](const WireFormatEtc& w, const WireStgMedium& in) {
                 const FORMATETC f = formatOf(w);
                 STGMEDIUM m;
                 // The size is tested first, so an oversized medium is refused before mediumOf
                 // makes a copy of it.
                 if (in.get<1>().size() > kMaxCallValueBytes || !mediumOf(in, m))
                     return std::make_tuple(hrBits(E_OUTOFMEMORY), WireStgMedium{});
                 // The object fills the medium it is given, but that is a local copy and not the
                 // client's, so the result has to travel back in the reply.
                 const HRESULT hr = ep->data->GetDataHere(&f, &m);
                 return std::make_tuple(hrBits(hr), takeMedium(m));
             })
        .add("QueryGetData",
             [ep](const WireFormatEtc& w) {
                 const FORMATETC f = formatOf(w);
                 return hrBits(ep->data->QueryGetData(&f));
             })
        .add("GetCanonicalFormatEtc",
             [ep](const WireFormatEtc& w) {
                 const FORMATETC f = formatOf(w);
                 FORMATETC out;
                 const HRESULT hr = ep->data->GetCanonicalFormatEtc(&f, &out);
                 return std::make_tuple(hrBits(hr), wireFormat(out));
             })
        .add("SetData",
             [ep](const WireFormatEtc& w, const WireStgMedium& in, bool /*release*/) {
                 // The client's release flag is ignored, as it can only concern the client's own
                 // medium; the copy made here follows the rule below.
                 const FORMATETC f = formatOf(w);
                 STGMEDIUM m;
                 if (in.get<1>().size() > kMaxCallValueBytes || !mediumOf(in, m)) return hrBits(E_OUTOFMEMORY);
                 // The medium is this side's copy: freed here whatever the object did not take.
                 const HRESULT hr = ep->data->SetData(&f, &m, 1);
                 // With the release argument set to 1, a successful SetData hands the medium to
                 // the object, and freeing it here as well would free it twice. After a failure it
                 // still belongs to this side.
                 if (FAILED(hr)) ReleaseStgMedium(&m);
                 return hrBits(hr);
             })
        .add("EnumFormatEtc",
             [ep, s](std::uint32_t direction) {
                 IUnknown* unk = nullptr;
                 const HRESULT hr = ep->data->EnumFormatEtc(direction, &unk);
                 return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(unk)));
             })
        .add("DAdvise",
             [ep, s](const WireFormatEtc& w, std::uint32_t advf, const sdbus::ObjectPath& sinkPath) {
                 const FORMATETC f = formatOf(w);
                 DWORD connection = 0;
                 // The slot is counted per process through callerKey(), while the sink below is
                 // addressed through caller(), the one connection that exports it. Taking the slot
                 // first means that a client at its limit is refused before the object is called.
                 auto slot = s->quotas.adviseSlot(callerKey());
                 if (!slot) return std::make_tuple(hrBits(CONNECT_E_ADVISELIMIT), std::uint32_t{0});
                 auto link = std::make_shared<SinkLink>(s->sinks, caller(), sinkPath);
                 // The link now owns the slot, so the two end together: if DAdvise fails and
                 // nothing kept the sink, both are released on return and the client's count drops
                 // again.
                 link->holdSlot(std::move(slot));
                 // Attaching takes over the reference the new sink starts with. An object that
                 // keeps the sink adds its own, so the subscription survives the end of this
                 // handler.
                 auto sink = ComPtr<IAdviseSink>::attach(new RemoteAdviseSink(std::move(link)));
                 HRESULT hr = ep->data->DAdvise(&f, advf, sink.get(), &connection);
                 // The format decides first; a sink path with nothing behind it is then refused.
                 if (SUCCEEDED(hr) &&
                     !s->sinks.hasObject(caller(), sinkPath, interfaceName("IAdviseSink"), kSinkCheckWait)) {
                     // The subscription already exists at this point, so it has to be withdrawn.
                     // The number is cleared as well, so that the client is not given one that no
                     // longer stands for anything.
                     ep->data->DUnadvise(connection);
                     connection = 0;
                     hr = CONNECT_E_CANNOTCONNECT;
                 }
                 return std::make_tuple(hrBits(hr), connection);
             })
        .add("DUnadvise", [ep](std::uint32_t connection) { return hrBits(ep->data->DUnadvise(connection)); })
        .add("EnumDAdvise", [ep, s]() {
            IUnknown* unk = nullptr;
            // With no subscriptions the object may succeed and still give no enumerator, so unk
            // can be null here too.
            const HRESULT hr = ep->data->EnumDAdvise(&unk);
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(unk)));
        });
}

}  // namespace loomcan::opc::dbus
