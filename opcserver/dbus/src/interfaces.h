#pragma once
// The D-Bus interfaces of an exported object, one small unit per COM interface: each maps
// its methods onto the object and nothing else. Every method is served by the dispatch
// layer on the calling client's thread (see dispatch.h), except the few small ones a unit
// lets run on the bus loop's thread while the client has nothing else in hand (addInline).
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "client_limits.h"
#include "dispatch.h"
#include "loomcan/opc/dbus/wire.h"
#include "object_table.h"
#include "remote_sinks.h"

namespace loomcan::opc::dbus {

// What the units use besides their object.
struct Services {
    ObjectTable& table;
    Dispatcher& dispatch;
    SinkCalls& sinks;
    Callers& callers;
    Quotas& quotas;
    // Exports an object the caller's call produced (one reference for the caller's process).
    std::string exportObject(IUnknown* ref) { return ref ? table.exportObject(ref, callerKey()) : "/"; }
};

// One object's D-Bus object while its interfaces are mapped.
struct InterfaceContext {
    sdbus::IObject& object;
    std::shared_ptr<Entry> entry;  // empty for the class object
    Services& services;
};

namespace detail {

// The reply of a method as sdbus::Result wants it: a tuple's elements, or the one value.
template <class R>
struct Reply {
    using Result = sdbus::Result<R>;
    static void give(const Result& result, const R& value) { result.returnResults(value); }
};
template <class... Rs>
struct Reply<std::tuple<Rs...>> {
    using Result = sdbus::Result<Rs...>;
    static void give(const Result& result, const std::tuple<Rs...>& values) {
        std::apply([&](const auto&... v) { result.returnResults(v...); }, values);
    }
};

template <class T>
void assignRoot(T& v) {
    if constexpr (std::is_same_v<T, sdbus::ObjectPath>) v = sdbus::ObjectPath("/");
}

template <class T>
struct LeadsWithCode : std::false_type {};
template <>
struct LeadsWithCode<std::uint32_t> : std::true_type {};
template <class... Rs>
struct LeadsWithCode<std::tuple<std::uint32_t, Rs...>> : std::true_type {};

// The reply to a client that holds no reference on the object it called: E_ACCESSDENIED in
// the result code (the other results empty), or the bus's AccessDenied where the method has
// no result code (AddRef, Release).
template <class R, class Result>
void refuse(const Result& result, bool codeless) {
    if constexpr (LeadsWithCode<R>::value) {
        if (!codeless) {
            R refused{};
            if constexpr (std::is_same_v<R, std::uint32_t>) {
                refused = hrBits(com::E_ACCESSDENIED);
            } else {
                // An object path must be one even when it names nothing.
                std::apply(
                    [](auto&... v) {
                        ((std::is_same_v<std::decay_t<decltype(v)>, sdbus::ObjectPath> ? void(assignRoot(v)) : void()), ...);
                    },
                    refused);
                std::get<0>(refused) = hrBits(com::E_ACCESSDENIED);
            }
            Reply<R>::give(result, refused);
            return;
        }
    }
    result.returnError(sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "the caller holds no reference to the object"));
}

// Every call goes to the caller's thread.
struct NeverInline {
    template <class... A>
    bool operator()(const A&...) const noexcept {
        return false;
    }
};

template <class F, class Args, class When>
struct Dispatched;
template <class F, class... Args, class When>
struct Dispatched<F, std::tuple<Args...>, When> {
    // Runs one call (the caller set): the caller check, then the method and its reply.
    template <class Result, class Tuple>
    static void serve(F& f, ObjectTable& table, bool codeless, const std::shared_ptr<Entry>& held,
                      const std::string& key, Result& result, Tuple&& args) {
        using R = sdbus::function_result_t<F>;
        // Checked here, after the client's earlier calls: only a process holding a
        // reference on the object may call it, and a refused call changes nothing.
        if (held && !table.holds(*held, key)) {
            refuse<R>(result, codeless);
            return;
        }
        try {
            Reply<R>::give(result, std::apply(f, std::forward<Tuple>(args)));
        } catch (const sdbus::Error& e) {
            result.returnError(e);
        } catch (const std::exception& e) {
            result.returnError(sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what()));
        }
    }

    // A handler that hands the call, its arguments and its pending reply to the caller's
    // thread; the object is held until the call ends. A call `when` admits runs here on the
    // bus loop's thread instead, if the caller has no call queued or running (its order is
    // kept, and no thread switch is paid twice): `when` admits only calls that never wait
    // for a client and whose work is small and bounded.
    static auto make(InterfaceContext& ctx, F f, bool codeless, When when) {
        using R = sdbus::function_result_t<F>;
        using Out = Reply<R>;
        sdbus::IObject* object = &ctx.object;
        Dispatcher* dispatch = &ctx.services.dispatch;
        ObjectTable* table = &ctx.services.table;
        Callers* callers = &ctx.services.callers;
        std::weak_ptr<Entry> entry = ctx.entry;
        const bool ofEntry = ctx.entry != nullptr;
        return [object, dispatch, table, callers, entry, ofEntry, codeless, f, when](typename Out::Result&& result,
                                                                                    std::decay_t<Args>... args) {
            const sdbus::Message* m = object->getCurrentlyProcessedMessage();
            std::string client = m ? m->getSender() : std::string();
            std::shared_ptr<Entry> held = entry.lock();
            // An object that left the table takes no call, even while a call still holds it.
            if (ofEntry && (!held || table->dropped(*held))) {
                result.returnError(sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "the object is gone"));
                return;
            }
            auto key = callers->resolve(client);
            if (!key) {
                result.returnError(sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "the caller is not known"));
                return;
            }
            if (when(std::as_const(args)...) && dispatch->idle(client)) {
                F fn = f;
                setCaller(client, *key);
                serve(fn, *table, codeless, held, *key, result, std::forward_as_tuple(std::move(args)...));
                setCaller(std::string(), std::string());
                // An object that left the table meanwhile is let go on the caller's thread.
                if (held && table->dropped(*held)) dispatch->post(client, [h = std::move(held)]() {});
                return;
            }
            dispatch->post(client, [f, table, codeless, client, key = std::move(*key), held = std::move(held),
                                    result = std::move(result), args = std::make_tuple(std::move(args)...)]() mutable {
                setCaller(client, key);
                serve(f, *table, codeless, held, key, result, std::move(args));
            });
        };
    }
};

}  // namespace detail

// Registers the methods of one D-Bus interface, each served through the dispatch layer.
class Methods {
public:
    Methods(InterfaceContext& ctx, const char* comInterface) : m_ctx(ctx), m_iface(interfaceName(comInterface)) {}
    template <class F>
    Methods& add(const char* name, F f) {
        return addInline(name, std::move(f), detail::NeverInline{});
    }
    // A method whose calls `when` (given the call's arguments) admits may run on the bus
    // loop's thread (see detail::Dispatched::make).
    template <class F, class When>
    Methods& addInline(const char* name, F f, When when) {
        m_ctx.object.registerMethod(name).onInterface(m_iface).implementedAs(
            detail::Dispatched<F, sdbus::function_arguments_t<F>, When>::make(m_ctx, std::move(f), codeless(name),
                                                                            std::move(when)));
        return *this;
    }

private:
    // Methods whose result is no result code.
    static bool codeless(std::string_view name) { return name == "AddRef" || name == "Release"; }
    InterfaceContext& m_ctx;
    std::string m_iface;
};

// The units. Each registers its interface when the entry answers it.
void mapUnknown(InterfaceContext& ctx);
void mapServer(InterfaceContext& ctx);
void mapCommon(InterfaceContext& ctx);
void mapBrowse(InterfaceContext& ctx);
void mapItemProperties(InterfaceContext& ctx);
void mapGroupState(InterfaceContext& ctx);
void mapItemMgt(InterfaceContext& ctx);
void mapSyncIO(InterfaceContext& ctx);
void mapAsyncIO(InterfaceContext& ctx);
void mapAsyncIO2(InterfaceContext& ctx);
void mapDataObject(InterfaceContext& ctx);
void mapConnectionPoints(InterfaceContext& ctx);  // IConnectionPointContainer, IConnectionPoint
void mapEnumerators(InterfaceContext& ctx);       // IEnumString, IEnumOPCItemAttributes, ...

// Every unit in turn: the D-Bus object of a new entry.
void mapInterfaces(InterfaceContext& ctx);

// How long Advise waits for a client to say whether its sink object is there.
inline constexpr std::chrono::milliseconds kSinkCheckWait{500};

}  // namespace loomcan::opc::dbus
