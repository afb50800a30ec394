// The server object's interfaces (and IUnknown, which every object carries).
#include "interfaces.h"
#include "marshal.h"

namespace loomcan::opc::dbus {

using namespace com;

// Publishes the COM interfaces of a server object as D-Bus methods: the map functions register
// lambdas under an interface name, and mapInterfaces runs them in turn for one object. The lambdas
// turn D-Bus arguments into COM ones, make the call and reply with the HRESULT bits first, so a
// COM failure is ordinary reply data. AddRef and Release differ: they go to the services' table
// with the caller's key instead of to the COM object. Interface pointers that come out of a call
// are replied as object paths. The lambdas keep raw pointers to the entry and the services, so
// both must outlive the registration.
void mapUnknown(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    Services* s = &ctx.services;
    Methods(ctx, "IUnknown")
        .add("QueryInterface",
             [ep, s](const std::string& text) {
                 // Text that iidOf cannot turn into an IID gives E_NOINTERFACE without a call, the
                 // same answer COM gives for an interface the object lacks.
                 const auto iid = iidOf(text);
                 IUnknown* out = nullptr;
                 const HRESULT hr =
                     iid ? ep->identity->QueryInterface(*iid, reinterpret_cast<void**>(&out)) : E_NOINTERFACE;
                 // A D-Bus object path may not be empty, so a failure is answered with "/".
                 const std::string path = SUCCEEDED(hr) ? s->exportObject(out) : "/";
                 return std::make_tuple(hrBits(hr), sdbus::ObjectPath(path));
             })
        .add("AddRef", [ep, s]() { return s->table.addRef(*ep, callerKey()); })
        .add("Release", [ep, s]() { return s->table.release(*ep, callerKey()); });
}

// Registers nothing when the entry has no server pointer, which is why the lambdas can use
// ep->server unchecked. Their out-parameters start at zero or null, so the reply has defined
// values even when the COM call is not made.
void mapServer(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->server) return;
    Services* s = &ctx.services;
    Methods(ctx, "IOPCServer")
        .add("AddGroup",
             [ep, s](const std::string& name, bool active, std::uint32_t rate, std::uint32_t hClient,
                     const std::vector<std::int32_t>& timeBias, const std::vector<double>& deadband,
                     std::uint32_t lcid, const std::string& riid) {
                 const auto iid = iidOf(riid);
                 // An optional argument comes as an array of zero or one element. An empty
                 // deadband becomes a null pointer in the call, while {2.5} becomes a pointer to
                 // `band` holding 2.5f. It travels as a double because D-Bus has no 32-bit float.
                 const float band = deadband.empty() ? 0.0f : static_cast<float>(deadband[0]);
                 OPCHANDLE hServer = 0;
                 DWORD revised = 0;
                 IUnknown* unk = nullptr;
                 HRESULT hr = E_NOINTERFACE;
                 // Tested before the riid: two deadband values together with an unreadable riid
                 // give E_INVALIDARG, not E_NOINTERFACE. The server is called in neither case, and
                 // the handle and the revised rate are then replied as 0.
                 if (timeBias.size() > 1 || deadband.size() > 1) {
                     hr = E_INVALIDARG;
                 } else if (iid) {
                     // The UTF-16 name is a temporary that lives until the end of this statement,
                     // so its pointer is good for the duration of the call only.
                     hr = ep->server->AddGroup(utf8ToUtf16(name).c_str(), active ? 1 : 0, rate, hClient,
                                               optional(timeBias), deadband.empty() ? nullptr : &band, lcid,
                                               &hServer, &revised, *iid, &unk);
                 }
                 return std::make_tuple(hrBits(hr), hServer, revised, sdbus::ObjectPath(s->exportObject(unk)));
             })
        .add("GetErrorString",
             [ep](std::uint32_t code, std::uint32_t locale) {
                 LPWSTR text = nullptr;
                 // The code arrives as the unsigned number that replies carry, so it has to become
                 // an HRESULT again before the call.
                 const HRESULT hr = ep->server->GetErrorString(hrOf(code), locale, &text);
                 return std::make_tuple(hrBits(hr), takeText(text));
             })
        .add("GetGroupByName",
             [ep, s](const std::string& name, const std::string& riid) {
                 const auto iid = iidOf(riid);
                 IUnknown* unk = nullptr;
                 const HRESULT hr =
                     iid ? ep->server->GetGroupByName(utf8ToUtf16(name).c_str(), *iid, &unk) : E_NOINTERFACE;
                 return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(unk)));
             })
        .add("GetStatus",
             [ep]() {
                 OPCSERVERSTATUS* st = nullptr;
                 const HRESULT hr = ep->server->GetStatus(&st);
                 // Zeroed first, so that the reply has the same signature and defined fields when
                 // the server hands out no status.
                 WireServerStatus w{};
                 // Tests the pointer and not hr: a structure that was handed out is copied and
                 // freed whatever the call returned.
                 if (st) {
                     w = WireServerStatus{st->ftStartTime.ticks(), st->ftCurrentTime.ticks(),
                                          st->ftLastUpdateTime.ticks(), st->dwServerState, st->dwGroupCount,
                                          st->dwBandWidth, st->wMajorVersion, st->wMinorVersion, st->wBuildNumber,
                                          st->wReserved, st->szVendorInfo ? utf8Of(st->szVendorInfo) : std::string()};
                     // Must come after the copy above, which reads the times, the counters and the
                     // vendor text out of `st`. A null vendor text has become an empty string by
                     // then.
                     freeServerStatus(st);
                 }
                 return std::make_tuple(hrBits(hr), w);
             })
        .add("RemoveGroup",
             [ep](std::uint32_t h, bool force) { return hrBits(ep->server->RemoveGroup(h, force ? 1 : 0)); })
        .add("CreateGroupEnumerator", [ep, s](std::uint32_t scope, const std::string& riid) {
            const auto iid = iidOf(riid);
            IUnknown* unk = nullptr;
            const HRESULT hr = iid ? ep->server->CreateGroupEnumerator(scope, *iid, &unk) : E_NOINTERFACE;
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(unk)));
        });
}

// Locale and client name calls, present only when the entry has a common pointer. Its
// GetErrorString takes no locale argument, unlike the method of that name in IOPCServer.
void mapCommon(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->common) return;
    Methods(ctx, "IOPCCommon")
        .add("SetLocaleID", [ep](std::uint32_t lcid) { return hrBits(ep->common->SetLocaleID(lcid)); })
        .add("GetLocaleID",
             [ep]() {
                 DWORD lcid = 0;
                 const HRESULT hr = ep->common->GetLocaleID(&lcid);
                 return std::make_tuple(hrBits(hr), lcid);
             })
        .add("QueryAvailableLocaleIDs",
             [ep]() {
                 DWORD n = 0;
                 DWORD* ids = nullptr;
                 // The server allocates the list and sets both the pointer and the count. They
                 // start as null and 0, which is what taskVector gets if the call writes neither.
                 const HRESULT hr = ep->common->QueryAvailableLocaleIDs(&n, &ids);
                 return std::make_tuple(hrBits(hr), taskVector(ids, n));
             })
        .add("GetErrorString",
             [ep](std::uint32_t code) {
                 LPWSTR text = nullptr;
                 const HRESULT hr = ep->common->GetErrorString(hrOf(code), &text);
                 return std::make_tuple(hrBits(hr), takeText(text));
             })
        .add("SetClientName", [ep](const std::string& name) {
            return hrBits(ep->common->SetClientName(utf8ToUtf16(name).c_str()));
        });
}

// Browsing is stateful in OPC: ChangeBrowsePosition moves a position held by the server object,
// and later BrowseOPCItemIDs calls start from it. The lambdas share the entry's one browse
// pointer, so the order of calls matters to everyone using this object.
void mapBrowse(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->browse) return;
    Services* s = &ctx.services;
    Methods(ctx, "IOPCBrowseServerAddressSpace")
        .add("QueryOrganization",
             [ep]() {
                 DWORD type = 0;
                 const HRESULT hr = ep->browse->QueryOrganization(&type);
                 return std::make_tuple(hrBits(hr), type);
             })
        .add("ChangeBrowsePosition",
             [ep](std::uint32_t direction, const std::string& to) {
                 return hrBits(ep->browse->ChangeBrowsePosition(direction, utf8ToUtf16(to).c_str()));
             })
        .add("BrowseOPCItemIDs",
             [ep, s](std::uint32_t filterType, const std::string& criteria, std::uint16_t vt, std::uint32_t access) {
                 IEnumString* out = nullptr;
                 const HRESULT hr =
                     ep->browse->BrowseOPCItemIDs(filterType, utf8ToUtf16(criteria).c_str(), vt, access, &out);
                 // The reply holds the path of an enumerator object, not the strings; the client
                 // fetches those through that object.
                 return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(out)));
             })
        .add("GetItemID",
             [ep](const std::string& dataId) {
                 LPWSTR itemId = nullptr;
                 const HRESULT hr = ep->browse->GetItemID(utf8ToUtf16(dataId).c_str(), &itemId);
                 return std::make_tuple(hrBits(hr), takeText(itemId));
             })
        .add("BrowseAccessPaths", [ep, s](const std::string& itemId) {
            IEnumString* out = nullptr;
            const HRESULT hr = ep->browse->BrowseAccessPaths(utf8ToUtf16(itemId).c_str(), &out);
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(s->exportObject(out)));
        });
}

void mapItemProperties(InterfaceContext& ctx) {
    Entry* ep = ctx.entry.get();
    if (!ep->props) return;
    Methods(ctx, "IOPCItemProperties")
        .add("QueryAvailableProperties",
             [ep](const std::string& itemId) {
                 DWORD n = 0;
                 DWORD* ids = nullptr;
                 LPWSTR* texts = nullptr;
                 VARTYPE* types = nullptr;
                 const HRESULT hr =
                     ep->props->QueryAvailableProperties(utf8ToUtf16(itemId).c_str(), &n, &ids, &texts, &types);
                 // The three arrays run in parallel: index k in each describes the same property,
                 // so they must all be converted with the same n.
                 auto idv = taskVector(ids, n);
                 auto textv = textVector(texts, n);
                 auto typev = taskVector(types, n);
                 return std::make_tuple(hrBits(hr), idv, textv, typev);
             })
        .add("GetItemProperties",
             [ep](const std::string& itemId, const U32s& ids) {
                 // Declared ahead of the bounds check because both return statements of the lambda
                 // must deduce the same tuple type.
                 std::vector<WireVariant> values;
                 // The count is checked before it is narrowed to a DWORD for the call, and a
                 // refused request never reaches the server.
                 if (!withinBounds(ids)) return std::make_tuple(hrBits(E_INVALIDARG), values, U32s{});
                 Variant* data = nullptr;
                 HRESULT* errors = nullptr;
                 const HRESULT hr = ep->props->GetItemProperties(
                     utf8ToUtf16(itemId).c_str(), static_cast<DWORD>(ids.size()), elements(ids), &data, &errors);
                 // The values are converted before the array is deleted below. Without an array
                 // the list stays empty, so a client gets either no values or one for each id, in
                 // the order of the ids.
                 if (data) {
                     values.reserve(ids.size());
                     for (std::size_t k = 0; k < ids.size(); ++k) values.push_back(toWire(data[k]));
                 }
                 taskDeleteArray(data, ids.size());
                 return std::make_tuple(hrBits(hr), values, errorVector(errors, ids.size()));
             })
        .add("LookupItemIDs", [ep](const std::string& itemId, const U32s& ids) {
            // The empty vectors spell out the types of the normal reply, as the lambda can have
            // only one return type.
            if (!withinBounds(ids)) return std::make_tuple(hrBits(E_INVALIDARG), std::vector<std::string>{}, U32s{});
            LPWSTR* names = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->props->LookupItemIDs(utf8ToUtf16(itemId).c_str(), static_cast<DWORD>(ids.size()),
                                                        elements(ids), &names, &errors);
            return std::make_tuple(hrBits(hr), textVector(names, ids.size()), errorVector(errors, ids.size()));
        });
}

// Runs every map function on every object. mapServer, mapCommon, mapBrowse and mapItemProperties
// return early when the entry lacks their pointer, so the pointers in the entry decide what gets
// published and callers need not know the kind of object. mapUnknown has no such test.
void mapInterfaces(InterfaceContext& ctx) {
    mapUnknown(ctx);
    mapServer(ctx);
    mapCommon(ctx);
    mapConnectionPoints(ctx);
    mapGroupState(ctx);
    mapItemMgt(ctx);
    mapSyncIO(ctx);
    mapBrowse(ctx);
    mapItemProperties(ctx);
    mapAsyncIO2(ctx);
    mapAsyncIO(ctx);
    mapDataObject(ctx);
    mapEnumerators(ctx);
}

}  // namespace loomcan::opc::dbus
