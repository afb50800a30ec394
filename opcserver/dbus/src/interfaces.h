#pragma once
// The D-Bus interfaces of an exported object, one small unit per COM interface: each maps
// its methods onto the object and nothing else. Every method is served by the dispatch
// layer on the calling client's thread (see dispatch.h); the units never see the bus loop.
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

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
    // Exports an object the caller's call produced (one reference for the caller).
    std::string exportObject(IUnknown* ref) { return ref ? table.exportObject(ref, caller()) : "/"; }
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

template <class F, class Args>
struct Dispatched;
template <class F, class... Args>
struct Dispatched<F, std::tuple<Args...>> {
    // A handler that hands the call, its arguments and its pending reply to the caller's
    // thread; the object is held until the call ends.
    static auto make(InterfaceContext& ctx, F f) {
        using Out = Reply<sdbus::function_result_t<F>>;
        sdbus::IObject* object = &ctx.object;
        Dispatcher* dispatch = &ctx.services.dispatch;
        ObjectTable* table = &ctx.services.table;
        std::weak_ptr<Entry> entry = ctx.entry;
        const bool ofEntry = ctx.entry != nullptr;
        return [object, dispatch, table, entry, ofEntry, f](typename Out::Result&& result,
                                                            std::decay_t<Args>... args) {
            const sdbus::Message* m = object->getCurrentlyProcessedMessage();
            const std::string client = m ? m->getSender() : std::string();
            std::shared_ptr<Entry> held = entry.lock();
            // An object that left the table takes no call, even while a call still holds it.
            if (ofEntry && (!held || table->dropped(*held))) {
                result.returnError(sdbus::Error("org.freedesktop.DBus.Error.UnknownObject", "the object is gone"));
                return;
            }
            dispatch->post(client, [f, held = std::move(held), result = std::move(result),
                                    args = std::make_tuple(std::move(args)...)]() mutable {
                try {
                    Out::give(result, std::apply(f, std::move(args)));
                } catch (const sdbus::Error& e) {
                    result.returnError(e);
                } catch (const std::exception& e) {
                    result.returnError(sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what()));
                }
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
        m_ctx.object.registerMethod(name).onInterface(m_iface).implementedAs(
            detail::Dispatched<F, sdbus::function_arguments_t<F>>::make(m_ctx, std::move(f)));
        return *this;
    }

private:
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
