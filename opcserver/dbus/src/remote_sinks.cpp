/*
 * Turns the calls that OPC objects make on a client's sinks into asynchronous D-Bus calls. The COM
 * faces at the end pack their arguments and hand them to a SinkLink, which either claims a free
 * slot in a lane and sends at once, or keeps the call for later. A reply or time-out reaches
 * finished(), which passes the slot to the next kept call or gives it back. Slots, queues and the
 * pending data change are shared between the calling threads and the bus loop under the link's
 * lock, which is let go before anything is sent. All links share one SinkCalls for the connection,
 * the loop's wake-up and deferred releases.
 */
#include "remote_sinks.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <future>
#include <tuple>
#include <type_traits>

#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/objects/task_memory.h"
#include "marshal.h"

namespace loomcan::opc::dbus {

using namespace com;

// --- SinkCalls ----------------------------------------------------------------------------

void SinkCalls::deferRelease(std::shared_ptr<void> held) {
    // Were this the last reference, dropping it in the handler would destroy the link's proxy
    // while that proxy's own reply is being handled.
    std::lock_guard lock(m_lock);
    m_graveyard.push_back(std::move(held));
}

void SinkCalls::flush() {
    // Declared outside the locked block, so the held objects are destroyed after the lock is
    // released and no destructor runs under it.
    std::vector<std::shared_ptr<void>> dead;
    {
        std::lock_guard lock(m_lock);
        dead.swap(m_graveyard);
    }
}

// Introspects the object and looks for the interface in the XML that comes back. The caller blocks
// until then, and the reply is taken by the bus loop, so this must not be called on the loop
// thread: the answer could not arrive while it waits.
bool SinkCalls::hasObject(const std::string& client, const std::string& path, const std::string& iface,
                          std::chrono::milliseconds wait) {
    if (client.empty()) return false;
    struct Answer {
        std::promise<int> promise;  // 1 yes, 0 no, -1 no answer
    };
    // Shared with the handler, so the promise still exists if a late reply is handled while this
    // function is finishing.
    auto answer = std::make_shared<Answer>();
    auto result = answer->promise.get_future();
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
        proxy = sdbus::createProxy(m_conn, client, path);
        // The closing quote is part of the text, so an interface whose name merely begins with
        // `iface` does not match.
        const std::string wanted = "<interface name=\"" + iface + "\"";
        proxy->callMethodAsync("Introspect")
            .onInterface("org.freedesktop.DBus.Introspectable")
            .withTimeout(std::chrono::duration_cast<std::chrono::microseconds>(wait))
            .uponReplyInvoke([answer, wanted](const sdbus::Error* error, const std::string& xml) {
                if (error == nullptr) {
                    answer->promise.set_value(xml.find(wanted) != std::string::npos ? 1 : 0);
                } else {
                    const std::string& name = error->getName();
                    // No answer, or a bus policy that does not let the question through:
                    // nothing is known of the object.
                    const bool silent = name == "org.freedesktop.DBus.Error.Timeout" ||
                                        name == "org.freedesktop.DBus.Error.NoReply" ||
                                        name == "org.freedesktop.DBus.Error.AccessDenied";
                    // Other errors, such as an unknown object or a name nobody owns, count as a
                    // clear no.
                    answer->promise.set_value(silent ? -1 : 0);
                }
            });
    } catch (const sdbus::Error&) {
        return false;  // not a valid destination or path
    }
    wake();
    // One second longer than the call's own time-out, so normally that time-out arrives first as
    // an error; a wait of 2000 ms blocks here for at most 3000 ms.
    const auto status = result.wait_for(wait + std::chrono::seconds(1));
    const int said = status == std::future_status::ready ? result.get() : -1;
    proxy.reset();
    // No answer (-1) counts as yes here.
    return said != 0;
}

// --- SinkLink -----------------------------------------------------------------------------

SinkLink::Batch::Batch(const States& s)
    : group(s.group),
      handles(s.handles, s.handles + s.count),
      values(s.values, s.values + s.count),
      qualities(s.qualities, s.qualities + s.count),
      times(s.times, s.times + s.count),
      errors(s.errors, s.errors + s.count) {}

// The result points into this batch's vectors, so it holds only while the batch lives and is not
// merged into.
SinkLink::States SinkLink::Batch::states() const {
    return States{group,         static_cast<DWORD>(handles.size()), handles.data(), values.data(),
                  qualities.data(), times.data(),                      errors.data()};
}

// With items 5 and 7 kept and 7 and 9 coming in, the result is 5, 7, 9, where 7 has its new state
// and 5 its old one. The five arrays must stay the same length and order, so every change touches
// all of them.
void SinkLink::Batch::merge(const States& later) {
    group = later.group;
    std::unordered_map<std::uint32_t, std::size_t> at;
    at.reserve(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) at.emplace(handles[i], i);
    for (DWORD k = 0; k < later.count; ++k) {
        const auto it = at.find(later.handles[k]);
        if (it == at.end()) {
            // handles.size() is the index the item is about to get, so this must come before the
            // push_back. It also lets a handle repeated within `later` find its own entry.
            at.emplace(later.handles[k], handles.size());
            handles.push_back(later.handles[k]);
            values.push_back(later.values[k]);
            qualities.push_back(later.qualities[k]);
            times.push_back(later.times[k]);
            errors.push_back(later.errors[k]);
        } else {
            const std::size_t i = it->second;
            values[i] = later.values[k];
            qualities[i] = later.qualities[k];
            times[i] = later.times[k];
            errors[i] = later.errors[k];
        }
    }
}

// Compares the whole quality word, so a good quality with further bits set also gives S_FALSE. No
// items gives S_OK.
std::uint32_t SinkLink::States::masterQuality() const {
    for (DWORD i = 0; i < count; ++i) {
        if (qualities[i] != OPC_QUALITY_GOOD) return hrBits(S_FALSE);
    }
    return hrBits(S_OK);
}

std::uint32_t SinkLink::States::masterError() const {
    // Any code other than S_OK counts, success codes included.
    for (DWORD i = 0; i < count; ++i) {
        if (errors[i] != S_OK) return hrBits(S_FALSE);
    }
    return hrBits(S_OK);
}

namespace {

// Indexes into m_lanes, in the order of the constructor's initializers. Data changes have no value
// in the Lane enum because they bypass enqueue().
constexpr int kLaneCompletions = 0, kLaneStreams = 1, kLaneChanges = 2;

// The sd-bus message under an sdbus-c++ one (a protected member there), for arrays of
// fixed-size elements, which sd-bus takes in one copy rather than one append per element.
struct RawMessage : sdbus::Message {
    // Naming the member through the derived class is what makes the protected access legal; the
    // pointer then applies to any sdbus::Message, and no RawMessage is ever created.
    static sd_bus_message* of(sdbus::Message& m) { return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_)); }
};

// The size of T must fit the D-Bus type: 4 bytes for 'u', 2 for 'q', 8 for 't'. With no elements
// an empty array is still appended, so the call keeps its signature.
template <class T>
void appendArray(sdbus::Message& m, char type, const T* data, std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    const int r = ::sd_bus_message_append_array(RawMessage::of(m), type, count > 0 ? data : nullptr, count * sizeof(T));
    // Thrown as an sdbus::Error so that start() treats it as a failed call and goes on with the
    // lane.
    if (r < 0) throw sdbus::Error("org.freedesktop.DBus.Error.NoMemory", "a data change did not fit its message");
}

}  // namespace

// Completions may have 8 calls out and refuse newcomers when the queue is full; streams have 1 out
// and 64 waiting, and drop the oldest; changes have 1 out and no queue, since they merge into
// m_pending instead.
SinkLink::SinkLink(SinkCalls& calls, std::string client, std::string path)
    : m_calls(calls),
      m_client(std::move(client)),
      m_path(std::move(path)),
      m_proxy(sdbus::createProxy(calls.connection(), m_client, m_path)),
      m_lanes{{8, kQueueLimit, false, 0, {}}, {1, 64, true, 0, {}}, {1, 0, false, 0, {}}} {}

SinkLink::~SinkLink() = default;

void SinkLink::enqueue(Lane lane, Send send) {
    const int l = lane == Lane::Completions ? kLaneCompletions : kLaneStreams;
    {
        std::lock_guard lock(m_lock);
        LaneState& s = m_lanes[l];
        if (s.outstanding >= s.maxOutstanding) {
            // On the streams lane the first call goes out, the next 64 wait, and one more pushes
            // out the oldest. Either way the lost call counts as a failure.
            if (s.waiting.size() >= s.maxWaiting) {
                ++m_failures;
                if (!s.keepNewest || s.waiting.empty()) return;
                s.waiting.pop_front();
            }
            s.waiting.push_back(std::move(send));
            return;
        }
        // Claimed under the lock and before sending, so two threads cannot both take the last
        // slot.
        ++s.outstanding;
    }
    start(l, std::move(send));
}

void SinkLink::dataChange(const States& states) {
    {
        std::lock_guard lock(m_lock);
        LaneState& s = m_lanes[kLaneChanges];
        // The first change to arrive meanwhile is copied and later ones merge into it, so a slow
        // client costs one batch at most, not a growing queue.
        if (s.outstanding > 0) {
            if (m_changePending) {
                m_pending.merge(states);
            } else {
                m_pending = Batch(states);
                m_changePending = true;
            }
            return;
        }
        ++s.outstanding;
    }
    // Nothing outstanding: the call is written from the group's own arrays, no copy kept.
    start(kLaneChanges, [&states](SinkLink& link, Done done) {
        // `states` is held by reference, which works only because start() runs this before
        // dataChange() returns. Whatever the lane sends afterwards owns its Batch.
        link.sendStates("OnDataChange", 0, states, std::move(done));
    });
}

// Copies the items even if the call can go at once, as it may have to wait beyond the caller's
// arrays. `method` is kept as a bare pointer, so it must be a string that lives on, such as a
// literal.
void SinkLink::completion(const char* method, DWORD tid, const States& states) {
    enqueue(Lane::Completions, [method, tid, b = Batch(states)](SinkLink& link, Done done) {
        link.sendStates(method, tid, b.states(), std::move(done));
    });
}

SinkLink::Send SinkLink::dataChangeSend(Batch batch) {
    return [b = std::move(batch)](SinkLink& link, Done done) {
        link.sendStates("OnDataChange", 0, b.states(), std::move(done));
    };
}

void SinkLink::sendStates(const char* method, DWORD tid, const States& s, Done done) {
    auto call = m_proxy->createMethodCall(interfaceName("IOPCDataCallback"), method);
    // The master codes are worked out from the arrays being sent, since merging may have changed
    // what they cover. The order of the appends from here on is the call's signature.
    call << std::uint32_t{tid} << std::uint32_t{s.group} << s.masterQuality() << s.masterError();
    static_assert(sizeof(OPCHANDLE) == 4 && sizeof(HRESULT) == 4);
    appendArray(call, 'u', s.handles, s.count);
    call << WireValues{s.values, s.count};
    appendArray(call, 'q', s.qualities, s.count);
    // FILETIME is two 32-bit halves; the wire has its 64-bit tick count.
    thread_local std::vector<std::uint64_t> ticks;
    // The buffer is kept per thread so that frequent changes need no new allocation each time.
    ticks.resize(s.count);
    for (DWORD i = 0; i < s.count; ++i) ticks[i] = s.times[i].ticks();
    appendArray(call, 't', ticks.data(), ticks.size());
    // After more than 65536 items (512 KiB of ticks) the memory is given back; a resize alone
    // would keep it. The ticks are in the message by now.
    if (ticks.capacity() > 65536) std::vector<std::uint64_t>().swap(ticks);
    appendArray(call, 'u', s.errors, s.count);  // an HRESULT's bits as they are
    m_proxy->callMethod(
        call, [d = std::move(done)](sdbus::MethodReply&, const sdbus::Error* error) { d(error); }, kSinkTimeoutUsec);
}

// The caller must already have counted a slot in `outstanding`. It stays taken until the reply,
// moves to the next kept call when sending fails, or is given back when nothing is kept. Looping
// rather than recursing keeps a run of failures from deepening the stack.
void SinkLink::start(int lane, Send send) {
    while (send) {
        // A strong reference would let a pending call keep the link alive through its own proxy.
        // `calls` is a plain pointer, so SinkCalls must outlive the links.
        std::weak_ptr<SinkLink> weak = weak_from_this();
        SinkCalls* calls = &m_calls;
        try {
            send(*this, [weak, lane, calls](const sdbus::Error* error) {
                // The loop thread: the link may be going on another thread meanwhile, so what
                // this handler holds is let go after it.
                if (auto self = weak.lock()) {
                    self->finished(lane, error != nullptr);
                    calls->deferRelease(std::move(self));
                }
            });
            m_calls.wake();
            return;
        } catch (const sdbus::Error&) {
            // Not sent: as a failed call; the lane's next one goes instead.
        }
        ++m_failures;
        send = nullptr;
        // Held only to the end of this pass, so the next send runs without it.
        std::lock_guard lock(m_lock);
        LaneState& s = m_lanes[lane];
        if (lane == kLaneChanges && m_changePending) {
            m_changePending = false;
            send = dataChangeSend(std::exchange(m_pending, Batch{}));
        } else if (!s.waiting.empty()) {
            send = std::move(s.waiting.front());
            s.waiting.pop_front();
        } else {
            --s.outstanding;
        }
    }
}

// A waiting call inherits the slot, leaving the count alone: with 8 out and 3 waiting, one reply
// leaves 8 out and 2 waiting. Only with nothing waiting does it fall to 7.
void SinkLink::finished(int lane, bool failed) {
    if (failed) ++m_failures;
    Send next;
    {
        std::lock_guard lock(m_lock);
        LaneState& s = m_lanes[lane];
        if (lane == kLaneChanges && m_changePending) {
            // Cleared together with taking the batch, so the next change starts a new one instead
            // of merging into an emptied one.
            m_changePending = false;
            next = dataChangeSend(std::exchange(m_pending, Batch{}));
        } else if (!s.waiting.empty()) {
            next = std::move(s.waiting.front());
            s.waiting.pop_front();
        } else {
            --s.outstanding;
        }
    }
    // Outside the lock, because start() uses the bus and takes the lock itself when sending fails.
    if (next) start(lane, std::move(next));
}

// --- the COM faces ------------------------------------------------------------------------

HRESULT RemoteDataCallback::OnDataChange(DWORD tid, OPCHANDLE group, HRESULT, HRESULT, DWORD n, const OPCHANDLE* h,
                                         const Variant* v, const std::uint16_t* q, const FILETIME* t,
                                         const HRESULT* e) {
    // The two master codes passed in are not forwarded; sendStates() derives them again.
    const SinkLink::States states{group, n, h, v, q, t, e};
    // A non-zero id answers a particular request, so it must reach the client as its own call and
    // not be merged away.
    if (tid == 0) {
        m_link->dataChange(states);
    } else {
        m_link->completion("OnDataChange", tid, states);
    }
    // Says only that the call was taken over; a client that fails or times out shows up in
    // failures().
    return S_OK;
}

HRESULT RemoteDataCallback::OnReadComplete(DWORD tid, OPCHANDLE group, HRESULT, HRESULT, DWORD n,
                                           const OPCHANDLE* h, const Variant* v, const std::uint16_t* q,
                                           const FILETIME* t, const HRESULT* e) {
    m_link->completion("OnReadComplete", tid, SinkLink::States{group, n, h, v, q, t, e});
    return S_OK;
}

HRESULT RemoteDataCallback::OnWriteComplete(DWORD tid, OPCHANDLE group, HRESULT error, DWORD n, const OPCHANDLE* h,
                                            const HRESULT* e) {
    // Copied into vectors of our own, because the call may still be queued when the caller's
    // arrays are gone.
    U32s handles(h, h + n), errors;
    errors.reserve(n);
    for (DWORD i = 0; i < n; ++i) errors.push_back(hrBits(e[i]));
    m_link->call(SinkLink::Lane::Completions, "IOPCDataCallback", "OnWriteComplete", std::uint32_t{tid},
                 std::uint32_t{group}, hrBits(error), std::move(handles), std::move(errors));
    return S_OK;
}

HRESULT RemoteDataCallback::OnCancelComplete(DWORD tid, OPCHANDLE group) {
    // Uses the same lane as the completions, so the notice does not overtake those queued before
    // it.
    m_link->call(SinkLink::Lane::Completions, "IOPCDataCallback", "OnCancelComplete", std::uint32_t{tid},
                 std::uint32_t{group});
    return S_OK;
}

HRESULT RemoteShutdown::ShutdownRequest(LPCWSTR reason) {
    m_link->call(SinkLink::Lane::Completions, "IOPCShutdown", "ShutdownRequest", utf8Of(reason));
    return S_OK;
}

void RemoteAdviseSink::OnDataChange(const FORMATETC* format, const STGMEDIUM* medium) {
    std::vector<std::uint8_t> bytes = medium ? blockBytes(medium->hGlobal) : std::vector<std::uint8_t>{};
    const std::uint32_t cf = format ? format->cfFormat : 0;
    // A data stream with transaction id 0 is a periodic change; the rest complete requests.
    const StreamFormats& f = streamFormats();
    // Any non-zero value will do: other formats and blocks too short to hold an id then go to the
    // completions lane, where a full queue does not push out older calls.
    std::uint32_t tid = 1;
    // The id occupies bytes 12 to 15, hence the minimum of 16. It is copied out because a byte
    // buffer promises no alignment for a 32-bit read.
    if ((cf == f.data || cf == f.dataTime) && bytes.size() >= 16) std::memcpy(&tid, bytes.data() + 12, 4);
    m_link->call(tid == 0 ? SinkLink::Lane::Streams : SinkLink::Lane::Completions, "IAdviseSink", "OnDataChange", cf,
                 std::move(bytes));
}

std::string sinkPathOf(IUnknown* sink) {
    if (sink == nullptr) return "/";
    // The cast succeeds only for the faces defined here, so a sink of another kind falls through
    // to "/".
    if (auto* r = dynamic_cast<RemoteDataCallback*>(sink)) return r->link()->path();
    if (auto* r = dynamic_cast<RemoteShutdown*>(sink)) return r->link()->path();
    if (auto* r = dynamic_cast<RemoteAdviseSink*>(sink)) return r->link()->path();
    return "/";
}

}  // namespace loomcan::opc::dbus
