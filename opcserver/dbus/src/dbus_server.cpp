#include "loomcan/opc/dbus/dbus_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "loomcan/opc/dbus/wire.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/objects/task_memory.h"

namespace loomcan::opc::dbus {

using namespace com;
using U32s = std::vector<std::uint32_t>;

// A client's own connection for calls into its sinks.
struct ClientLink {
    std::string name;
    std::unique_ptr<sdbus::IConnection> conn;
};

struct DbusServer::Entry {
    std::uint64_t number = 0;
    std::string path;
    ComPtr<IUnknown> identity;  // the table's one reference
    std::map<std::string, ULONG> refs;
    ULONG total = 0;
    std::unique_ptr<sdbus::IObject> object;
    ComPtr<IOPCServer> server;
    ComPtr<IOPCCommon> common;
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    ComPtr<IOPCGroupStateMgt> state;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IOPCSyncIO> sync;
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    ComPtr<IOPCItemProperties> props;
    ComPtr<IOPCAsyncIO2> async2;
    ComPtr<IEnumString> strings;
    ComPtr<IOPCAsyncIO> async1;
    ComPtr<IDataObject> data;
    ComPtr<IEnumOPCItemAttributes> attributes;
    ComPtr<IEnumConnectionPoints> points;
    ComPtr<IEnumConnections> connections;
};

namespace {

std::string wireIid(const IID& iid) { return formatGuid(iid); }

// The IID of a braced text; none for a malformed one.
std::optional<IID> iidOf(const std::string& text) { return parseGuid(text); }

template <class T>
std::vector<T> taskVector(T* p, std::size_t n) {
    std::vector<T> out;
    if (p) out.assign(p, p + n);
    taskDeleteArray(p, n);
    return out;
}

U32s errorVector(HRESULT* p, std::size_t n) {
    U32s out;
    if (p) {
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(hrBits(p[i]));
    }
    taskDeleteArray(p, n);
    return out;
}

std::string takeText(LPWSTR p) {
    std::string s = p ? utf8Of(p) : std::string();
    CoTaskMemFree(p);
    return s;
}

// A callback into a client's sink: a D-Bus call on the client's link with the time-out.
class RemoteSink {
public:
    RemoteSink(std::shared_ptr<ClientLink> link, std::string path)
        : m_link(std::move(link)), m_proxy(sdbus::createProxy(*m_link->conn, m_link->name, std::move(path))) {}
    template <class... Args>
    HRESULT call(const char* iface, const char* method, const Args&... args) {
        try {
            std::uint32_t hr = 0;
            m_proxy->callMethod(method)
                .onInterface(interfaceName(iface))
                .withTimeout(kSinkTimeoutUsec)
                .withArguments(args...)
                .storeResultsTo(hr);
            return hrOf(hr);
        } catch (const sdbus::Error&) {
            return E_FAIL;  // failed or timed out: as a sink that raised an exception
        }
    }

    // A call whose method answers nothing (IAdviseSink); a failure is dropped as COM drops it.
    template <class... Args>
    void callVoid(const char* iface, const char* method, const Args&... args) {
        try {
            m_proxy->callMethod(method).onInterface(interfaceName(iface)).withTimeout(kSinkTimeoutUsec).withArguments(
                args...);
        } catch (const sdbus::Error&) {
        }
    }
    const std::string& path() const { return m_proxy->getObjectPath(); }

protected:
    std::shared_ptr<ClientLink> m_link;
    std::unique_ptr<sdbus::IProxy> m_proxy;
};

class RemoteDataCallback final : public ComObject<IOPCDataCallback>, public RemoteSink {
public:
    using RemoteSink::RemoteSink;
    HRESULT OnDataChange(DWORD tid, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD n, const OPCHANDLE* h,
                         const Variant* v, const std::uint16_t* q, const FILETIME* t, const HRESULT* e) override {
        return values("OnDataChange", tid, group, quality, error, n, h, v, q, t, e);
    }
    HRESULT OnReadComplete(DWORD tid, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD n, const OPCHANDLE* h,
                           const Variant* v, const std::uint16_t* q, const FILETIME* t, const HRESULT* e) override {
        return values("OnReadComplete", tid, group, quality, error, n, h, v, q, t, e);
    }
    HRESULT OnWriteComplete(DWORD tid, OPCHANDLE group, HRESULT error, DWORD n, const OPCHANDLE* h,
                            const HRESULT* e) override {
        U32s handles(h, h + n), errors;
        for (DWORD i = 0; i < n; ++i) errors.push_back(hrBits(e[i]));
        return call("IOPCDataCallback", "OnWriteComplete", tid, group, hrBits(error), handles, errors);
    }
    HRESULT OnCancelComplete(DWORD tid, OPCHANDLE group) override {
        return call("IOPCDataCallback", "OnCancelComplete", tid, group);
    }

private:
    HRESULT values(const char* method, DWORD tid, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD n,
                   const OPCHANDLE* h, const Variant* v, const std::uint16_t* q, const FILETIME* t,
                   const HRESULT* e) {
        U32s handles(h, h + n), errors;
        std::vector<WireVariant> wireValues;
        std::vector<std::uint16_t> qualities(q, q + n);
        std::vector<std::uint64_t> times;
        for (DWORD i = 0; i < n; ++i) {
            wireValues.push_back(toWire(v[i]));
            times.push_back(t[i].ticks());
            errors.push_back(hrBits(e[i]));
        }
        return call("IOPCDataCallback", method, tid, group, hrBits(quality), hrBits(error), handles, wireValues,
                    qualities, times, errors);
    }
};

class RemoteShutdown final : public ComObject<IOPCShutdown>, public RemoteSink {
public:
    using RemoteSink::RemoteSink;
    HRESULT ShutdownRequest(LPCWSTR reason) override { return call("IOPCShutdown", "ShutdownRequest", utf8Of(reason)); }
};

class RemoteAdviseSink final : public ComObject<IAdviseSink>, public RemoteSink {
public:
    using RemoteSink::RemoteSink;
    void OnDataChange(const FORMATETC* format, const STGMEDIUM* medium) override {
        std::vector<std::uint8_t> bytes;
        if (medium && medium->hGlobal) {
            const auto* p = static_cast<const std::uint8_t*>(GlobalLock(medium->hGlobal));
            if (p) bytes.assign(p, p + GlobalSize(medium->hGlobal));
            GlobalUnlock(medium->hGlobal);
        }
        callVoid("IAdviseSink", "OnDataChange", static_cast<std::uint32_t>(format ? format->cfFormat : 0), bytes);
    }
};

// The client's object path of a sink the server holds; "/" for one of the server's own.
std::string sinkPathOf(IUnknown* sink) {
    if (sink == nullptr) return "/";
    if (auto* r = dynamic_cast<RemoteSink*>(sink)) return r->path();
    return "/";
}

FORMATETC formatOf(const WireFormatEtc& w) {
    FORMATETC f;
    f.cfFormat = w.get<0>();
    f.ptd = w.get<1>();
    f.dwAspect = w.get<2>();
    f.lindex = w.get<3>();
    f.tymed = w.get<4>();
    return f;
}

WireFormatEtc wireFormat(const FORMATETC& f) { return WireFormatEtc{f.cfFormat, f.ptd, f.dwAspect, f.lindex, f.tymed}; }

// The bytes of a medium, which is freed.
WireStgMedium takeMedium(STGMEDIUM& m) {
    std::vector<std::uint8_t> bytes;
    if (m.hGlobal) {
        const auto* p = static_cast<const std::uint8_t*>(GlobalLock(m.hGlobal));
        if (p) bytes.assign(p, p + GlobalSize(m.hGlobal));
        GlobalUnlock(m.hGlobal);
    }
    const std::uint32_t tymed = m.tymed;
    ReleaseStgMedium(&m);
    return WireStgMedium{tymed, std::move(bytes)};
}

// A medium holding a copy of the wire bytes (the receiver frees it); false when memory runs out.
bool mediumOf(const WireStgMedium& w, STGMEDIUM& m) {
    m.tymed = w.get<0>();
    m.hGlobal = nullptr;
    if (m.tymed != TYMED_HGLOBAL) return true;
    m.hGlobal = GlobalAlloc(GMEM_MOVEABLE, w.get<1>().size());
    if (m.hGlobal == nullptr) return false;
    if (!w.get<1>().empty()) {
        std::memcpy(GlobalLock(m.hGlobal), w.get<1>().data(), w.get<1>().size());
        GlobalUnlock(m.hGlobal);
    }
    return true;
}

// A null-or-one pointer argument.
template <class T>
const T* optional(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

// An array's elements for a count-and-pointer argument: never null, so an empty array reads
// as a count of 0 rather than a missing pointer.
template <class T>
const T* elements(const std::vector<T>& v) {
    static const T none{};
    return v.empty() ? &none : v.data();
}

// The most elements one enumerator call hands out: a client's count sizes the server's array.
constexpr ULONG kMaxEnumBatch = 65536;

std::vector<std::string> textVector(LPWSTR* p, std::size_t n) {
    std::vector<std::string> out;
    if (p) {
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(utf8Of(p[i]));
        for (std::size_t i = 0; i < n; ++i) CoTaskMemFree(p[i]);
    }
    CoTaskMemFree(p);
    return out;
}

sdbus::Error badArguments(const char* what) {
    return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", what);
}

}  // namespace

DbusServer::DbusServer(std::unique_ptr<sdbus::IConnection> connection, bool systemBus)
    : m_conn(std::move(connection)), m_systemBus(systemBus) {
    m_stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watchClients();
    registerClassObject();
    m_conn->requestName(kBusName);
}

DbusServer::~DbusServer() {
    m_classObject.reset();
    m_busProxy.reset();
    m_entries.clear();
    m_graveyard.clear();
    if (m_stopFd >= 0) ::close(m_stopFd);
}

void DbusServer::requestStop() noexcept {
    m_stop.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_stopFd, &one, sizeof one);
}

std::string DbusServer::sender(const sdbus::IObject& object) const {
    const sdbus::Message* m = object.getCurrentlyProcessedMessage();
    return m ? m->getSender() : std::string();
}

void DbusServer::registerClassObject() {
    m_classObject = sdbus::createObject(*m_conn, kClassPath);
    auto& o = *m_classObject;
    const std::string iface = interfaceName("IClassFactory");
    o.registerMethod("CreateInstance").onInterface(iface).implementedAs([this, &o]() {
        auto server = makeComObject<OPCServer>(documentTagSource());
        const std::string path = exportObject(server->unknown(), sender(o));
        (void)server.detach();  // the table took the reference
        return std::make_tuple(hrBits(S_OK), sdbus::ObjectPath(path));
    });
    o.registerMethod("LockServer").onInterface(iface).implementedAs([this, &o](bool lock) {
        const std::string client = sender(o);
        if (lock) {
            ++m_locks[client];
            ++LiveObjectCount();
        } else if (m_locks[client] > 0) {
            --m_locks[client];
            --LiveObjectCount();
        }
        return hrBits(S_OK);
    });
    o.registerMethod("RegisterClipboardFormat").onInterface(iface).implementedAs([](const std::string& name) {
        if (name.size() > 255) throw badArguments("format name too long");
        return RegisterClipboardFormat(name);
    });
    o.finishRegistration();
}

void DbusServer::watchClients() {
    m_busProxy = sdbus::createProxy(*m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    m_busProxy->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& name, const std::string& oldOwner, const std::string& newOwner) {
            if (!name.empty() && name[0] == ':' && !oldOwner.empty() && newOwner.empty()) onClientGone(name);
        });
    m_busProxy->finishRegistration();
}

void DbusServer::onClientGone(const std::string& name) {
    std::vector<Entry*> held;
    for (auto& [n, e] : m_entries) {
        if (e->refs.count(name)) held.push_back(e.get());
    }
    for (Entry* e : held) releaseFor(*e, name, true);
    if (auto it = m_locks.find(name); it != m_locks.end()) {
        LiveObjectCount() -= it->second;
        m_locks.erase(it);
    }
    m_links.erase(name);
}

std::shared_ptr<ClientLink> DbusServer::linkFor(const std::string& client) {
    auto& link = m_links[client];
    if (!link) {
        link = std::make_shared<ClientLink>();
        link->name = client;
        link->conn = m_systemBus ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
    }
    return link;
}

std::string DbusServer::exportObject(IUnknown* ref, const std::string& client) {
    if (ref == nullptr) return "/";
    auto owned = ComPtr<IUnknown>::attach(ref);
    ComPtr<IUnknown> identity;
    if (FAILED(ref->QueryInterface(IID_IUnknown, identity.putVoid()))) return "/";
    Entry* e = nullptr;
    if (auto it = m_byIdentity.find(identity.get()); it != m_byIdentity.end()) {
        e = it->second;
    } else {
        auto entry = std::make_unique<Entry>();
        entry->number = m_nextNumber++;
        entry->path = kObjectPathPrefix + std::to_string(entry->number);
        entry->identity = identity;
        e = entry.get();
        m_byIdentity[identity.get()] = e;
        m_entries[e->number] = std::move(entry);
        registerInterfaces(*e);
    }
    ++e->refs[client];
    ++e->total;
    return e->path;
}

void DbusServer::releaseFor(Entry& e, const std::string& client, bool all) {
    auto it = e.refs.find(client);
    if (it == e.refs.end()) return;
    const ULONG n = all ? it->second : 1;
    it->second -= n;
    e.total -= n;
    if (it->second == 0) e.refs.erase(it);
    if (e.total == 0) drop(e);
}

void DbusServer::drop(Entry& e) {
    m_byIdentity.erase(e.identity.get());
    auto it = m_entries.find(e.number);
    if (it == m_entries.end()) return;
    m_graveyard.push_back(std::move(it->second));
    m_entries.erase(it);
}

void DbusServer::flush() {
    // The D-Bus objects go first, then the references (the last may join a group's threads).
    auto dead = std::move(m_graveyard);
    m_graveyard.clear();
    for (auto& e : dead) e->object.reset();
    dead.clear();
}

void DbusServer::registerInterfaces(Entry& e) {
    IUnknown* id = e.identity.get();
    const auto ask = [id](auto& ptr) {
        using I = std::remove_reference_t<decltype(*ptr.get())>;
        ptr.reset();
        id->QueryInterface(I::kIid, ptr.putVoid());
    };
    ask(e.server);
    ask(e.common);
    ask(e.container);
    ask(e.point);
    ask(e.state);
    ask(e.items);
    ask(e.sync);
    ask(e.browse);
    ask(e.props);
    ask(e.async2);
    ask(e.strings);
    ask(e.async1);
    ask(e.data);
    ask(e.attributes);
    ask(e.points);
    ask(e.connections);
    e.object = sdbus::createObject(*m_conn, e.path);
    sdbus::IObject& o = *e.object;
    Entry* ep = &e;

    {
        const std::string i = interfaceName("IUnknown");
        o.registerMethod("QueryInterface").onInterface(i).implementedAs([this, ep, &o](const std::string& text) {
            const auto iid = iidOf(text);
            IUnknown* out = nullptr;
            const HRESULT hr = iid ? ep->identity->QueryInterface(*iid, reinterpret_cast<void**>(&out)) : E_NOINTERFACE;
            const std::string path = SUCCEEDED(hr) ? exportObject(out, sender(o)) : "/";
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(path));
        });
        o.registerMethod("AddRef").onInterface(i).implementedAs([ep, &o, this]() {
            const std::string client = sender(o);
            ++ep->refs[client];
            return ++ep->total;
        });
        o.registerMethod("Release").onInterface(i).implementedAs([ep, &o, this]() {
            const std::string client = sender(o);
            if (!ep->refs.count(client)) return ep->total;  // holds nothing: nothing to release
            releaseFor(*ep, client, false);
            return ep->total;
        });
    }

    if (e.server) {
        const std::string i = interfaceName("IOPCServer");
        o.registerMethod("AddGroup").onInterface(i).implementedAs(
            [this, ep, &o](const std::string& name, bool active, std::uint32_t rate, std::uint32_t hClient,
                           const std::vector<std::int32_t>& timeBias, const std::vector<double>& deadband,
                           std::uint32_t lcid, const std::string& riid) {
                const auto iid = iidOf(riid);
                const float band = deadband.empty() ? 0.0f : static_cast<float>(deadband[0]);
                OPCHANDLE hServer = 0;
                DWORD revised = 0;
                IUnknown* unk = nullptr;
                HRESULT hr = E_NOINTERFACE;
                if (timeBias.size() > 1 || deadband.size() > 1) {
                    hr = E_INVALIDARG;
                } else if (iid) {
                    hr = ep->server->AddGroup(utf8ToUtf16(name).c_str(), active ? 1 : 0, rate, hClient,
                                              optional(timeBias), deadband.empty() ? nullptr : &band, lcid, &hServer,
                                              &revised, *iid, &unk);
                }
                const std::string path = exportObject(unk, sender(o));
                return std::make_tuple(hrBits(hr), hServer, revised, sdbus::ObjectPath(path));
            });
        o.registerMethod("GetErrorString").onInterface(i).implementedAs([ep](std::uint32_t code, std::uint32_t locale) {
            LPWSTR text = nullptr;
            const HRESULT hr = ep->server->GetErrorString(hrOf(code), locale, &text);
            return std::make_tuple(hrBits(hr), takeText(text));
        });
        o.registerMethod("GetGroupByName").onInterface(i).implementedAs(
            [this, ep, &o](const std::string& name, const std::string& riid) {
                const auto iid = iidOf(riid);
                IUnknown* unk = nullptr;
                const HRESULT hr = iid ? ep->server->GetGroupByName(utf8ToUtf16(name).c_str(), *iid, &unk)
                                       : E_NOINTERFACE;
                return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(unk, sender(o))));
            });
        o.registerMethod("GetStatus").onInterface(i).implementedAs([ep]() {
            OPCSERVERSTATUS* s = nullptr;
            const HRESULT hr = ep->server->GetStatus(&s);
            WireServerStatus w{};
            if (s) {
                w = WireServerStatus{s->ftStartTime.ticks(), s->ftCurrentTime.ticks(), s->ftLastUpdateTime.ticks(),
                                     s->dwServerState, s->dwGroupCount, s->dwBandWidth, s->wMajorVersion,
                                     s->wMinorVersion, s->wBuildNumber, s->wReserved,
                                     s->szVendorInfo ? utf8Of(s->szVendorInfo) : std::string()};
                freeServerStatus(s);
            }
            return std::make_tuple(hrBits(hr), w);
        });
        o.registerMethod("RemoveGroup").onInterface(i).implementedAs([ep](std::uint32_t h, bool force) {
            return hrBits(ep->server->RemoveGroup(h, force ? 1 : 0));
        });
    }

    if (e.common) {
        const std::string i = interfaceName("IOPCCommon");
        o.registerMethod("SetLocaleID").onInterface(i).implementedAs(
            [ep](std::uint32_t lcid) { return hrBits(ep->common->SetLocaleID(lcid)); });
        o.registerMethod("GetLocaleID").onInterface(i).implementedAs([ep]() {
            DWORD lcid = 0;
            const HRESULT hr = ep->common->GetLocaleID(&lcid);
            return std::make_tuple(hrBits(hr), lcid);
        });
        o.registerMethod("QueryAvailableLocaleIDs").onInterface(i).implementedAs([ep]() {
            DWORD n = 0;
            DWORD* ids = nullptr;
            const HRESULT hr = ep->common->QueryAvailableLocaleIDs(&n, &ids);
            return std::make_tuple(hrBits(hr), taskVector(ids, n));
        });
        o.registerMethod("GetErrorString").onInterface(i).implementedAs([ep](std::uint32_t code) {
            LPWSTR text = nullptr;
            const HRESULT hr = ep->common->GetErrorString(hrOf(code), &text);
            return std::make_tuple(hrBits(hr), takeText(text));
        });
        o.registerMethod("SetClientName").onInterface(i).implementedAs([ep](const std::string& name) {
            return hrBits(ep->common->SetClientName(utf8ToUtf16(name).c_str()));
        });
    }

    if (e.container) {
        const std::string i = interfaceName("IConnectionPointContainer");
        o.registerMethod("FindConnectionPoint").onInterface(i).implementedAs([this, ep, &o](const std::string& riid) {
            const auto iid = iidOf(riid);
            IConnectionPoint* cp = nullptr;
            const HRESULT hr = iid ? ep->container->FindConnectionPoint(*iid, &cp) : CONNECT_E_NOCONNECTION;
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(cp, sender(o))));
        });
    }

    if (e.point) {
        const std::string i = interfaceName("IConnectionPoint");
        o.registerMethod("GetConnectionInterface").onInterface(i).implementedAs([ep]() {
            IID iid{};
            const HRESULT hr = ep->point->GetConnectionInterface(&iid);
            return std::make_tuple(hrBits(hr), wireIid(iid));
        });
        o.registerMethod("GetConnectionPointContainer").onInterface(i).implementedAs([this, ep, &o]() {
            IConnectionPointContainer* c = nullptr;
            const HRESULT hr = ep->point->GetConnectionPointContainer(&c);
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(c, sender(o))));
        });
        o.registerMethod("Advise").onInterface(i).implementedAs([this, ep, &o](const sdbus::ObjectPath& sinkPath) {
            IID iid{};
            ep->point->GetConnectionInterface(&iid);
            auto link = linkFor(sender(o));
            ComPtr<IUnknown> sink;
            if (iid == IID_IOPCDataCallback) {
                sink = ComPtr<IUnknown>::attach(
                    static_cast<IOPCDataCallback*>(new RemoteDataCallback(link, sinkPath)));
            } else if (iid == IID_IOPCShutdown) {
                sink = ComPtr<IUnknown>::attach(static_cast<IOPCShutdown*>(new RemoteShutdown(link, sinkPath)));
            }
            DWORD cookie = 0;
            const HRESULT hr = sink ? ep->point->Advise(sink.get(), &cookie) : CONNECT_E_CANNOTCONNECT;
            return std::make_tuple(hrBits(hr), cookie);
        });
        o.registerMethod("Unadvise").onInterface(i).implementedAs(
            [ep](std::uint32_t cookie) { return hrBits(ep->point->Unadvise(cookie)); });
    }

    if (e.state) {
        const std::string i = interfaceName("IOPCGroupStateMgt");
        o.registerMethod("GetState").onInterface(i).implementedAs([ep]() {
            DWORD rate = 0, lcid = 0;
            BOOL active = 0;
            LPWSTR name = nullptr;
            std::int32_t bias = 0;
            float band = 0;
            OPCHANDLE hClient = 0, hServer = 0;
            const HRESULT hr = ep->state->GetState(&rate, &active, &name, &bias, &band, &lcid, &hClient, &hServer);
            return std::make_tuple(hrBits(hr), rate, active != 0, takeText(name), bias, static_cast<double>(band),
                                   lcid, hClient, hServer);
        });
        o.registerMethod("SetState").onInterface(i).implementedAs(
            [ep](const U32s& rate, const std::vector<bool>& active, const std::vector<std::int32_t>& bias,
                 const std::vector<double>& band, const U32s& lcid, const U32s& hClient) {
                if (rate.size() > 1 || active.size() > 1 || bias.size() > 1 || band.size() > 1 || lcid.size() > 1 ||
                    hClient.size() > 1)
                    return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0});
                const BOOL act = active.empty() ? 0 : (active[0] ? 1 : 0);
                const float fband = band.empty() ? 0.0f : static_cast<float>(band[0]);
                DWORD revised = 0;
                const HRESULT hr = ep->state->SetState(optional(rate), &revised, active.empty() ? nullptr : &act,
                                                       optional(bias), band.empty() ? nullptr : &fband, optional(lcid),
                                                       optional(hClient));
                return std::make_tuple(hrBits(hr), revised);
            });
        o.registerMethod("SetName").onInterface(i).implementedAs(
            [ep](const std::string& name) { return hrBits(ep->state->SetName(utf8ToUtf16(name).c_str())); });
        o.registerMethod("CloneGroup").onInterface(i).implementedAs(
            [this, ep, &o](const std::string& name, const std::string& riid) {
                const auto iid = iidOf(riid);
                IUnknown* unk = nullptr;
                const HRESULT hr = iid ? ep->state->CloneGroup(utf8ToUtf16(name).c_str(), *iid, &unk) : E_NOINTERFACE;
                return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(unk, sender(o))));
            });
    }

    if (e.items) {
        const std::string i = interfaceName("IOPCItemMgt");
        const auto addOrValidate = [ep](const std::vector<WireItemDef>& wire, bool validate, bool blobUpdate) {
            const std::size_t n = wire.size();
            std::vector<std::u16string> paths(n), ids(n);
            std::vector<OPCITEMDEF> defs(n);
            for (std::size_t k = 0; k < n; ++k) {
                paths[k] = utf8ToUtf16(wire[k].get<0>());
                ids[k] = utf8ToUtf16(wire[k].get<1>());
                defs[k].szAccessPath = paths[k].c_str();
                defs[k].szItemID = ids[k].c_str();
                defs[k].bActive = wire[k].get<2>() ? 1 : 0;
                defs[k].hClient = wire[k].get<3>();
                defs[k].dwBlobSize = static_cast<DWORD>(wire[k].get<4>().size());
                defs[k].pBlob = wire[k].get<4>().empty() ? nullptr : wire[k].get<4>().data();
                defs[k].vtRequestedDataType = wire[k].get<5>();
                defs[k].wReserved = wire[k].get<6>();
            }
            OPCITEMRESULT* results = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr =
                validate ? ep->items->ValidateItems(static_cast<DWORD>(n), elements(defs), blobUpdate ? 1 : 0, &results,
                                                    &errors)
                         : ep->items->AddItems(static_cast<DWORD>(n), elements(defs), &results, &errors);
            std::vector<WireItemResult> out;
            if (results) {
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
            return std::make_tuple(hrBits(hr), out, errorVector(errors, n));
        };
        o.registerMethod("AddItems").onInterface(i).implementedAs(
            [addOrValidate](const std::vector<WireItemDef>& defs) { return addOrValidate(defs, false, false); });
        o.registerMethod("ValidateItems").onInterface(i).implementedAs(
            [addOrValidate](const std::vector<WireItemDef>& defs, bool blob) { return addOrValidate(defs, true, blob); });
        o.registerMethod("RemoveItems").onInterface(i).implementedAs([ep](const U32s& h) {
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->items->RemoveItems(static_cast<DWORD>(h.size()), elements(h), &errors);
            return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
        });
        o.registerMethod("SetActiveState").onInterface(i).implementedAs([ep](const U32s& h, bool active) {
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->items->SetActiveState(static_cast<DWORD>(h.size()), elements(h), active ? 1 : 0, &errors);
            return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
        });
        o.registerMethod("SetClientHandles").onInterface(i).implementedAs([ep](const U32s& h, const U32s& c) {
            if (h.size() != c.size()) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->items->SetClientHandles(static_cast<DWORD>(h.size()), elements(h), elements(c), &errors);
            return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
        });
        o.registerMethod("SetDatatypes").onInterface(i).implementedAs(
            [ep](const U32s& h, const std::vector<std::uint16_t>& types) {
                if (h.size() != types.size()) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
                HRESULT* errors = nullptr;
                const HRESULT hr =
                    ep->items->SetDatatypes(static_cast<DWORD>(h.size()), elements(h), elements(types), &errors);
                return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
            });
    }

    if (e.sync) {
        const std::string i = interfaceName("IOPCSyncIO");
        o.registerMethod("Read").onInterface(i).implementedAs([ep](std::uint32_t source, const U32s& h) {
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->sync->Read(source, static_cast<DWORD>(h.size()), elements(h), &states, &errors);
            std::vector<WireItemState> out;
            if (states) {
                for (std::size_t k = 0; k < h.size(); ++k) {
                    const OPCITEMSTATE& s = states[k];
                    out.push_back(WireItemState{s.hClient, s.ftTimeStamp.ticks(), s.wQuality, s.wReserved,
                                                toWire(s.vDataValue)});
                }
            }
            taskDeleteArray(states, h.size());
            return std::make_tuple(hrBits(hr), out, errorVector(errors, h.size()));
        });
        o.registerMethod("Write").onInterface(i).implementedAs([ep](const U32s& h, const std::vector<WireVariant>& v) {
            if (h.size() != v.size()) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
            std::vector<Variant> values(v.size());
            for (std::size_t k = 0; k < v.size(); ++k) {
                if (!fromWire(v[k], values[k])) return std::make_tuple(hrBits(E_INVALIDARG), U32s{});
            }
            HRESULT* errors = nullptr;
            const HRESULT hr = ep->sync->Write(static_cast<DWORD>(h.size()), elements(h), elements(values), &errors);
            return std::make_tuple(hrBits(hr), errorVector(errors, h.size()));
        });
    }

    if (e.browse) {
        const std::string i = interfaceName("IOPCBrowseServerAddressSpace");
        o.registerMethod("QueryOrganization").onInterface(i).implementedAs([ep]() {
            DWORD type = 0;
            const HRESULT hr = ep->browse->QueryOrganization(&type);
            return std::make_tuple(hrBits(hr), type);
        });
        o.registerMethod("ChangeBrowsePosition").onInterface(i).implementedAs(
            [ep](std::uint32_t direction, const std::string& to) {
                return hrBits(ep->browse->ChangeBrowsePosition(direction, utf8ToUtf16(to).c_str()));
            });
        o.registerMethod("BrowseOPCItemIDs").onInterface(i).implementedAs(
            [this, ep, &o](std::uint32_t filterType, const std::string& criteria, std::uint16_t vt,
                           std::uint32_t access) {
                IEnumString* out = nullptr;
                const HRESULT hr =
                    ep->browse->BrowseOPCItemIDs(filterType, utf8ToUtf16(criteria).c_str(), vt, access, &out);
                return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(out, sender(o))));
            });
        o.registerMethod("GetItemID").onInterface(i).implementedAs([ep](const std::string& dataId) {
            LPWSTR itemId = nullptr;
            const HRESULT hr = ep->browse->GetItemID(utf8ToUtf16(dataId).c_str(), &itemId);
            return std::make_tuple(hrBits(hr), takeText(itemId));
        });
        o.registerMethod("BrowseAccessPaths").onInterface(i).implementedAs(
            [this, ep, &o](const std::string& itemId) {
                IEnumString* out = nullptr;
                const HRESULT hr = ep->browse->BrowseAccessPaths(utf8ToUtf16(itemId).c_str(), &out);
                return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(out, sender(o))));
            });
    }

    if (e.props) {
        const std::string i = interfaceName("IOPCItemProperties");
        o.registerMethod("QueryAvailableProperties").onInterface(i).implementedAs([ep](const std::string& itemId) {
            DWORD n = 0;
            DWORD* ids = nullptr;
            LPWSTR* texts = nullptr;
            VARTYPE* types = nullptr;
            const HRESULT hr =
                ep->props->QueryAvailableProperties(utf8ToUtf16(itemId).c_str(), &n, &ids, &texts, &types);
            auto idv = taskVector(ids, n);
            auto textv = textVector(texts, n);
            auto typev = taskVector(types, n);
            return std::make_tuple(hrBits(hr), idv, textv, typev);
        });
        o.registerMethod("GetItemProperties").onInterface(i).implementedAs(
            [ep](const std::string& itemId, const U32s& ids) {
                Variant* data = nullptr;
                HRESULT* errors = nullptr;
                const HRESULT hr = ep->props->GetItemProperties(utf8ToUtf16(itemId).c_str(),
                                                                static_cast<DWORD>(ids.size()), elements(ids), &data,
                                                                &errors);
                std::vector<WireVariant> values;
                if (data) {
                    values.reserve(ids.size());
                    for (std::size_t k = 0; k < ids.size(); ++k) values.push_back(toWire(data[k]));
                }
                taskDeleteArray(data, ids.size());
                return std::make_tuple(hrBits(hr), values, errorVector(errors, ids.size()));
            });
        o.registerMethod("LookupItemIDs").onInterface(i).implementedAs(
            [ep](const std::string& itemId, const U32s& ids) {
                LPWSTR* names = nullptr;
                HRESULT* errors = nullptr;
                const HRESULT hr = ep->props->LookupItemIDs(utf8ToUtf16(itemId).c_str(),
                                                            static_cast<DWORD>(ids.size()), elements(ids), &names,
                                                            &errors);
                return std::make_tuple(hrBits(hr), textVector(names, ids.size()), errorVector(errors, ids.size()));
            });
    }

    if (e.async2) {
        const std::string i = interfaceName("IOPCAsyncIO2");
        o.registerMethod("Read").onInterface(i).implementedAs([ep](const U32s& h, std::uint32_t transactionId) {
            DWORD cancelId = 0;
            HRESULT* errors = nullptr;
            const HRESULT hr =
                ep->async2->Read(static_cast<DWORD>(h.size()), elements(h), transactionId, &cancelId, &errors);
            return std::make_tuple(hrBits(hr), cancelId, errorVector(errors, h.size()));
        });
        o.registerMethod("Write").onInterface(i).implementedAs(
            [ep](const U32s& h, const std::vector<WireVariant>& v, std::uint32_t transactionId) {
                if (h.size() != v.size()) return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                std::vector<Variant> values(v.size());
                for (std::size_t k = 0; k < v.size(); ++k) {
                    if (!fromWire(v[k], values[k])) return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                }
                DWORD cancelId = 0;
                HRESULT* errors = nullptr;
                const HRESULT hr = ep->async2->Write(static_cast<DWORD>(h.size()), elements(h), elements(values),
                                                     transactionId, &cancelId, &errors);
                return std::make_tuple(hrBits(hr), cancelId, errorVector(errors, h.size()));
            });
        o.registerMethod("Refresh2").onInterface(i).implementedAs([ep](std::uint32_t source, std::uint32_t tid) {
            DWORD cancelId = 0;
            const HRESULT hr = ep->async2->Refresh2(source, tid, &cancelId);
            return std::make_tuple(hrBits(hr), cancelId);
        });
        o.registerMethod("Cancel2").onInterface(i).implementedAs(
            [ep](std::uint32_t cancelId) { return hrBits(ep->async2->Cancel2(cancelId)); });
        o.registerMethod("SetEnable").onInterface(i).implementedAs(
            [ep](bool enable) { return hrBits(ep->async2->SetEnable(enable ? 1 : 0)); });
        o.registerMethod("GetEnable").onInterface(i).implementedAs([ep]() {
            BOOL enable = 0;
            const HRESULT hr = ep->async2->GetEnable(&enable);
            return std::make_tuple(hrBits(hr), enable != 0);
        });
    }

    if (e.strings) {
        const std::string i = interfaceName("IEnumString");
        o.registerMethod("Next").onInterface(i).implementedAs([ep](std::uint32_t celt) {
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), std::vector<std::string>{});
            std::vector<LPWSTR> got(celt, nullptr);
            ULONG fetched = 0;
            const HRESULT hr = ep->strings->Next(celt, got.data(), &fetched);
            std::vector<std::string> out;
            for (ULONG k = 0; k < fetched && k < celt; ++k) out.push_back(takeText(got[k]));
            return std::make_tuple(hrBits(hr), out);
        });
        o.registerMethod("Skip").onInterface(i).implementedAs(
            [ep](std::uint32_t celt) { return hrBits(ep->strings->Skip(celt)); });
        o.registerMethod("Reset").onInterface(i).implementedAs([ep]() { return hrBits(ep->strings->Reset()); });
        o.registerMethod("Clone").onInterface(i).implementedAs([this, ep, &o]() {
            IEnumString* out = nullptr;
            const HRESULT hr = ep->strings->Clone(&out);
            return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(out, sender(o))));
        });
    }

    // The enumerators each interface hands out.
    const auto exported = [this, &o](HRESULT hr, IUnknown* unk) {
        return std::make_tuple(hrBits(hr), sdbus::ObjectPath(exportObject(unk, sender(o))));
    };
    if (e.server) {
        o.registerMethod("CreateGroupEnumerator").onInterface(interfaceName("IOPCServer")).implementedAs(
            [ep, exported](std::uint32_t scope, const std::string& riid) {
                const auto iid = iidOf(riid);
                IUnknown* unk = nullptr;
                const HRESULT hr = iid ? ep->server->CreateGroupEnumerator(scope, *iid, &unk) : E_NOINTERFACE;
                return exported(hr, unk);
            });
    }
    if (e.items) {
        o.registerMethod("CreateEnumerator").onInterface(interfaceName("IOPCItemMgt")).implementedAs(
            [ep, exported](const std::string& riid) {
                const auto iid = iidOf(riid);
                IUnknown* unk = nullptr;
                const HRESULT hr = iid ? ep->items->CreateEnumerator(*iid, &unk) : E_NOINTERFACE;
                return exported(hr, unk);
            });
    }
    if (e.container) {
        o.registerMethod("EnumConnectionPoints").onInterface(interfaceName("IConnectionPointContainer"))
            .implementedAs([ep, exported]() {
                IEnumConnectionPoints* out = nullptr;
                const HRESULT hr = ep->container->EnumConnectionPoints(&out);
                return exported(hr, out);
            });
    }
    if (e.point) {
        o.registerMethod("EnumConnections").onInterface(interfaceName("IConnectionPoint")).implementedAs(
            [ep, exported]() {
                IEnumConnections* out = nullptr;
                const HRESULT hr = ep->point->EnumConnections(&out);
                return exported(hr, out);
            });
    }
    // Next, Skip, Reset and Clone of an enumerator; `next` answers (hr, elements) for a count.
    const auto enumMethods = [&o, exported](const char* name, auto* enumerator, auto next) {
        const std::string i = interfaceName(name);
        o.registerMethod("Next").onInterface(i).implementedAs(next);
        o.registerMethod("Skip").onInterface(i).implementedAs(
            [enumerator](std::uint32_t celt) { return hrBits(enumerator->Skip(celt)); });
        o.registerMethod("Reset").onInterface(i).implementedAs([enumerator]() { return hrBits(enumerator->Reset()); });
        o.registerMethod("Clone").onInterface(i).implementedAs([enumerator, exported]() {
            std::remove_pointer_t<decltype(enumerator)>* copy = nullptr;
            const HRESULT hr = enumerator->Clone(&copy);
            return exported(hr, copy);
        });
    };
    if (e.attributes) {
        IEnumOPCItemAttributes* en = e.attributes.get();
        enumMethods("IEnumOPCItemAttributes", en, [en](std::uint32_t celt) {
            std::vector<WireItemAttributes> out;
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), out);
            OPCITEMATTRIBUTES* items = nullptr;
            ULONG fetched = 0;
            const HRESULT hr = en->Next(celt, &items, &fetched);
            for (ULONG k = 0; items && k < fetched; ++k) {
                const OPCITEMATTRIBUTES& a = items[k];
                std::vector<std::uint8_t> blob;
                if (a.pBlob) blob.assign(a.pBlob, a.pBlob + a.dwBlobSize);
                out.push_back(WireItemAttributes{utf8Of(a.szAccessPath), utf8Of(a.szItemID), a.bActive != 0, a.hClient,
                                                 a.hServer, a.dwAccessRights, std::move(blob), a.vtRequestedDataType,
                                                 a.vtCanonicalDataType, a.dwEUType, toWire(a.vEUInfo)});
            }
            freeItemAttributes(items, fetched);
            return std::make_tuple(hrBits(hr), out);
        });
    }
    if (e.points) {
        IEnumConnectionPoints* en = e.points.get();
        enumMethods("IEnumConnectionPoints", en, [this, en, &o](std::uint32_t celt) {
            std::vector<sdbus::ObjectPath> out;
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), out);
            std::vector<IConnectionPoint*> got(celt, nullptr);
            ULONG fetched = 0;
            const HRESULT hr = en->Next(celt, got.data(), &fetched);
            for (ULONG k = 0; k < fetched && k < celt; ++k) out.emplace_back(exportObject(got[k], sender(o)));
            return std::make_tuple(hrBits(hr), out);
        });
    }
    if (e.connections) {
        IEnumConnections* en = e.connections.get();
        enumMethods("IEnumConnections", en, [en](std::uint32_t celt) {
            std::vector<WireConnectData> out;
            if (celt > kMaxEnumBatch) return std::make_tuple(hrBits(E_INVALIDARG), out);
            std::vector<CONNECTDATA> got(celt);
            ULONG fetched = 0;
            const HRESULT hr = en->Next(celt, got.data(), &fetched);
            for (ULONG k = 0; k < fetched && k < celt; ++k) {
                out.push_back(WireConnectData{sdbus::ObjectPath(sinkPathOf(got[k].pUnk)), got[k].dwCookie});
                if (got[k].pUnk) got[k].pUnk->Release();
            }
            return std::make_tuple(hrBits(hr), out);
        });
    }

    if (e.async1) {
        const std::string i = interfaceName("IOPCAsyncIO");
        o.registerMethod("Read").onInterface(i).implementedAs(
            [ep](std::uint32_t connection, std::uint32_t source, const U32s& h) {
                DWORD tid = 0;
                HRESULT* errors = nullptr;
                const HRESULT hr =
                    ep->async1->Read(connection, source, static_cast<DWORD>(h.size()), elements(h), &tid, &errors);
                return std::make_tuple(hrBits(hr), tid, errorVector(errors, h.size()));
            });
        o.registerMethod("Write").onInterface(i).implementedAs(
            [ep](std::uint32_t connection, const U32s& h, const std::vector<WireVariant>& v) {
                if (h.size() != v.size()) return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                std::vector<Variant> values(v.size());
                for (std::size_t k = 0; k < v.size(); ++k) {
                    if (!fromWire(v[k], values[k])) return std::make_tuple(hrBits(E_INVALIDARG), std::uint32_t{0}, U32s{});
                }
                DWORD tid = 0;
                HRESULT* errors = nullptr;
                const HRESULT hr = ep->async1->Write(connection, static_cast<DWORD>(h.size()), elements(h),
                                                     elements(values), &tid, &errors);
                return std::make_tuple(hrBits(hr), tid, errorVector(errors, h.size()));
            });
        o.registerMethod("Refresh").onInterface(i).implementedAs([ep](std::uint32_t connection, std::uint32_t source) {
            DWORD tid = 0;
            const HRESULT hr = ep->async1->Refresh(connection, source, &tid);
            return std::make_tuple(hrBits(hr), tid);
        });
        o.registerMethod("Cancel").onInterface(i).implementedAs(
            [ep](std::uint32_t tid) { return hrBits(ep->async1->Cancel(tid)); });
    }

    if (e.data) {
        const std::string i = interfaceName("IDataObject");
        o.registerMethod("GetData").onInterface(i).implementedAs([ep](const WireFormatEtc& w) {
            const FORMATETC f = formatOf(w);
            STGMEDIUM m;
            const HRESULT hr = ep->data->GetData(&f, &m);
            return std::make_tuple(hrBits(hr), takeMedium(m));
        });
        o.registerMethod("GetDataHere").onInterface(i).implementedAs(
            [ep](const WireFormatEtc& w, const WireStgMedium& in) {
                const FORMATETC f = formatOf(w);
                STGMEDIUM m;
                if (!mediumOf(in, m)) return std::make_tuple(hrBits(E_OUTOFMEMORY), WireStgMedium{});
                const HRESULT hr = ep->data->GetDataHere(&f, &m);
                return std::make_tuple(hrBits(hr), takeMedium(m));
            });
        o.registerMethod("QueryGetData").onInterface(i).implementedAs([ep](const WireFormatEtc& w) {
            const FORMATETC f = formatOf(w);
            return hrBits(ep->data->QueryGetData(&f));
        });
        o.registerMethod("GetCanonicalFormatEtc").onInterface(i).implementedAs([ep](const WireFormatEtc& w) {
            const FORMATETC f = formatOf(w);
            FORMATETC out;
            const HRESULT hr = ep->data->GetCanonicalFormatEtc(&f, &out);
            return std::make_tuple(hrBits(hr), wireFormat(out));
        });
        o.registerMethod("SetData").onInterface(i).implementedAs(
            [ep](const WireFormatEtc& w, const WireStgMedium& in, bool release) {
                const FORMATETC f = formatOf(w);
                STGMEDIUM m;
                if (!mediumOf(in, m)) return hrBits(E_OUTOFMEMORY);
                // The medium is this side's copy: freed here whatever the object did not take.
                const HRESULT hr = ep->data->SetData(&f, &m, 1);
                if (FAILED(hr)) ReleaseStgMedium(&m);
                (void)release;
                return hrBits(hr);
            });
        o.registerMethod("EnumFormatEtc").onInterface(i).implementedAs([ep, exported](std::uint32_t direction) {
            IUnknown* unk = nullptr;
            const HRESULT hr = ep->data->EnumFormatEtc(direction, &unk);
            return exported(hr, unk);
        });
        o.registerMethod("DAdvise").onInterface(i).implementedAs(
            [this, ep, &o](const WireFormatEtc& w, std::uint32_t advf, const sdbus::ObjectPath& sinkPath) {
                const FORMATETC f = formatOf(w);
                auto sink = ComPtr<IAdviseSink>::attach(new RemoteAdviseSink(linkFor(sender(o)), sinkPath));
                DWORD connection = 0;
                const HRESULT hr = ep->data->DAdvise(&f, advf, sink.get(), &connection);
                return std::make_tuple(hrBits(hr), connection);
            });
        o.registerMethod("DUnadvise").onInterface(i).implementedAs(
            [ep](std::uint32_t connection) { return hrBits(ep->data->DUnadvise(connection)); });
        o.registerMethod("EnumDAdvise").onInterface(i).implementedAs([ep, exported]() {
            IUnknown* unk = nullptr;
            const HRESULT hr = ep->data->EnumDAdvise(&unk);
            return exported(hr, unk);
        });
    }

    o.finishRegistration();
}

void DbusServer::serveFor(std::int64_t milliseconds, bool exitWhenUnused) {
    using Clock = std::chrono::steady_clock;
    const auto end = milliseconds < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(milliseconds);
    auto nextCheck = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < end) {
        if (milliseconds < 0 && m_stop.load()) return;
        try {
            while (m_conn->processPendingRequest()) flush();
        } catch (const sdbus::Error& error) {
            std::fprintf(stderr, "vestrel-rudido: the bus went away: %s\n", error.getMessage().c_str());
            m_stop.store(true);
            flush();
            return;
        }
        flush();
        if (exitWhenUnused && Clock::now() >= nextCheck) {
            nextCheck += std::chrono::seconds(1);
            if (LiveObjectCount().load() == 0) return;
        }
        const auto poll = m_conn->getEventLoopPollData();
        pollfd fds[2] = {{poll.fd, poll.events, 0}, {m_stopFd, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (fds[1].revents & POLLIN) {
            std::uint64_t v = 0;
            [[maybe_unused]] const auto n = ::read(m_stopFd, &v, sizeof v);
        }
    }
}

void DbusServer::run(bool exitWhenUnused) { serveFor(-1, exitWhenUnused); }

void DbusServer::shutdown() {
    try {
        m_conn->releaseName(kBusName);
    } catch (const sdbus::Error&) {
    }
    m_classObject.reset();
    // With no server object left (a program started for a client whose last object went)
    // there is no one to tell and nothing to wait for.
    std::size_t servers = 0;
    ServerList().forEach([&servers](OPCServerBase&) { ++servers; });
    if (servers == 0 && m_entries.empty()) {
        flush();
        for (auto& [client, count] : m_locks) LiveObjectCount() -= count;
        m_locks.clear();
        m_links.clear();
        return;
    }
    ServerList().forEach([](OPCServerBase& server) { server.ServerShutdown("Exiting Server"); });
    serveFor(1000, false);
    ServerList().forEach([](OPCServerBase& server) { server.DisconnectGroups(); });
    for (auto& [n, e] : m_entries) m_graveyard.push_back(std::move(e));
    m_entries.clear();
    m_byIdentity.clear();
    flush();
    for (auto& [client, count] : m_locks) LiveObjectCount() -= count;
    m_locks.clear();
    m_links.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace loomcan::opc::dbus
