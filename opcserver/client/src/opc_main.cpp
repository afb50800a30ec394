// loomcan-opc: reads, writes, watches and browses the items of vestrel-rudido over D-Bus.
#include <CLI/CLI.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loomcan/opc_client.h"

using namespace loomcan::opc::client;
using namespace loomcan::com;

namespace {

constexpr int kExitRefused = 1;  // the server or an item refused
constexpr int kExitUsage = 2;    // malformed arguments

// The handler may do little more than set this flag, since locks, printf and condition variables
// are not allowed in a signal handler. The waiting loops in waitRead and cmdWatch therefore poll
// it.
volatile std::sig_atomic_t g_stop = 0;
void onStop(int) { g_stop = 1; }

const char* kProgram = "loomcan-opc";

// Returns the exit status, so a command can end with "return fail(...)" after writing its one
// error line.
int fail(const std::string& message) {
    std::fprintf(stderr, "%s: error: %s\n", kProgram, message.c_str());
    return kExitRefused;
}

// The cast to unsigned makes a failure code, which has the top bit set, print as eight plain
// digits: E_FAIL gives 0x80004005. The longest text is 10 characters and the terminator, within
// the 16 bytes.
std::string hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

// The server's text of a result code, with the code.
std::string resultText(Server* server, HRESULT hr) {
    // These two codes are answered locally, because asking the server for their text would need
    // another call to the very server that is gone or silent.
    if (hr == RPC_E_DISCONNECTED) return "the server cannot be reached (" + hex(hr) + ")";
    if (hr == RPC_E_TIMEOUT) return "the server did not answer in time (" + hex(hr) + ")";
    std::string text;
    // With a null server, or when the server has no text for the code, the result falls through to
    // the bare hexadecimal code.
    if (server && server->GetErrorString(hr, text) == S_OK && !text.empty()) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text + " (" + hex(hr) + ")";
    }
    return hex(hr);
}

// "2026-12-16 00:15:47.123" in UTC.
std::string timeText(FILETIME ft) {
    // FILETIME counts 100 ns ticks, so 10,000 of them make a millisecond. The seconds part goes
    // through time_t, which drops the fraction, and the milliseconds are taken from the ticks
    // again below: a remainder of 1,234,567 ticks within the second prints as .123.
    const std::uint64_t ticks = ft.ticks();
    // Zero ticks stands for "no time yet" and prints as a dash, not as a date in 1601.
    if (ticks == 0) return "-";
    const std::time_t t = timeTFromFileTime(ft);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>((ticks / 10000) % 1000));
    return b;
}

// Only the bits under the mask choose the word; the whole 16-bit value is printed after it, so
// substatus and limit bits stay visible. A good quality without further bits reads good(0xC0), and
// the one pattern that matches none of the three kinds, 0x80, reads invalid(0x80).
std::string qualityText(std::uint16_t q) {
    const char* kind = (q & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD        ? "good"
                       : (q & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN ? "uncertain"
                       : (q & OPC_QUALITY_MASK) == OPC_QUALITY_BAD       ? "bad"
                                                                        : "invalid";
    char b[32];
    std::snprintf(b, sizeof b, "%s(0x%02X)", kind, q);
    return b;
}

// Converts through VT_BSTR to get text for any scalar type, with VARIANT_ALPHABOOL asking for
// booleans as words instead of numbers. A type that has no conversion to text still gives a line,
// with its type number: (vt 13).
std::string scalarText(const Variant& v) {
    if (v.vt() == VT_EMPTY) return "(empty)";
    Variant t;
    if (FAILED(VariantChangeType(t, v, VARIANT_ALPHABOOL, VT_BSTR))) return "(vt " + std::to_string(v.vt()) + ")";
    return t.bstr().toUtf8();
}

// Arrays print as [1,2,3], with the comma put before every element but the first; an array without
// elements prints as []. Each element goes through scalarText, so an empty one shows as (empty).
std::string valueText(const Variant& v) {
    if (!v.isArray()) return scalarText(v);
    std::string out = "[";
    for (std::size_t i = 0; i < v.array().size(); ++i) out += (i ? "," : "") + scalarText(v.array().at(i));
    return out + "]";
}

void printChange(FILETIME t, const std::string& item, std::uint16_t q, const Variant& v) {
    std::printf("%s %s %s %s\n", timeText(t).c_str(), item.c_str(), qualityText(q).c_str(), valueText(v).c_str());
    // When stdout is a file or a pipe it is fully buffered, and without the flush a reader
    // following a watch would see the lines late and in blocks.
    std::fflush(stdout);
}

// A sink that prints data changes and read completions by client handle (the item's index).
class PrintingSink final : public DataCallbackSink {
public:
    explicit PrintingSink(std::vector<std::string> items) : m_items(std::move(items)) {}
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>& h,
                         const std::vector<Variant>& v, const std::vector<std::uint16_t>& q,
                         const std::vector<FILETIME>& t, const std::vector<HRESULT>& e) override {
        // print takes m_lock itself, so it must be called without the lock held: std::mutex is not
        // recursive.
        print(h, v, q, t, e);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD transid, OPCHANDLE, HRESULT, HRESULT masterError, const std::vector<OPCHANDLE>& h,
                           const std::vector<Variant>& v, const std::vector<std::uint16_t>& q,
                           const std::vector<FILETIME>& t, const std::vector<HRESULT>& e) override {
        print(h, v, q, t, e);
        // The lock is taken only after print has returned and released it. Since the values are
        // printed before the transaction is recorded, waitRead cannot report a read as done while
        // its lines are still missing from the output.
        std::lock_guard lock(m_lock);
        m_completed.push_back(transid);
        // S_FALSE is a success code, so FAILED does not catch it, yet it means that at least one
        // item failed. The flag is sticky: once set it stays set for later reads on the same sink.
        m_readErrors = m_readErrors || FAILED(masterError) || masterError == S_FALSE;
        m_cv.notify_all();
        return S_OK;
    }
    // Waits for OnReadComplete of `transid`; false on time-out or Ctrl-C.
    bool waitRead(DWORD transid, std::chrono::milliseconds timeout, bool& itemErrors) {
        std::unique_lock lock(m_lock);
        // The deadline is on the steady clock, so setting the system time neither shortens nor
        // lengthens the wait.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end && !g_stop) {
            // The list is searched before the first wait, so a completion that came in between the
            // Read call and waitRead is found, although its notification had no waiter.
            for (DWORD d : m_completed)
                if (d == transid) {
                    itemErrors = m_readErrors;
                    return true;
                }
            // Waits in slices of 100 ms, because the signal handler cannot notify the condition
            // variable; Ctrl-C is thus noticed within about a tenth of a second. A spurious
            // wake-up only causes another search.
            m_cv.wait_for(lock, std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    void print(const std::vector<OPCHANDLE>& h, const std::vector<Variant>& v, const std::vector<std::uint16_t>& q,
               const std::vector<FILETIME>& t, const std::vector<HRESULT>& e) {
        std::lock_guard lock(m_lock);
        // The loop stops at the shortest of the four lists, so lists of unequal length are never
        // read past their end. The error list is not part of the bound: an entry without an error
        // code counts as good.
        for (std::size_t i = 0; i < h.size() && i < v.size() && i < q.size() && i < t.size(); ++i) {
            // The client handle is the index given in addItems. A handle outside the list is
            // printed as its number, such as #7, so the value is not lost.
            const std::string item = h[i] < m_items.size() ? m_items[h[i]] : "#" + std::to_string(h[i]);
            if (i < e.size() && FAILED(e[i])) {
                std::printf("%s %s error %s\n", timeText(t[i]).c_str(), item.c_str(), hex(e[i]).c_str());
                std::fflush(stdout);
            } else {
                printChange(t[i], item, q[i], v[i]);
            }
        }
    }
    // Indexed by client handle and set once in the constructor.
    std::vector<std::string> m_items;
    // Guards m_completed and m_readErrors, and keeps the lines of one report together on stdout.
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<DWORD> m_completed;
    bool m_readErrors = false;
};

// Keeps the connection and the server object together for one command. The destructor body runs
// before the members are destroyed, so Release is called while the connection is still held.
struct Session {
    std::shared_ptr<Connection> connection;
    std::unique_ptr<Server> server;
    ~Session() {
        if (server) server->Release();
    }
};

// Connects and creates a server object; 0 or the exit status (the error line written).
int connect(Session& s, bool systemBus, std::chrono::milliseconds timeout) {
    s.connection = Connection::open(systemBus);
    if (!s.connection) return fail(std::string("the ") + (systemBus ? "system" : "session") + " bus cannot be reached");
    // Set before CreateInstance, so that the user's time limit is already in place for the
    // creation of the server object.
    s.connection->setCallTimeout(timeout);
    const HRESULT hr = s.connection->CreateInstance(s.server);
    // There is no server object to ask for an error text yet, hence the null pointer.
    if (FAILED(hr)) return fail("creating the server object: " + resultText(nullptr, hr));
    return 0;
}

// names, types and handles run parallel to the ids given on the command line, refused items
// included.
struct Items {
    std::unique_ptr<Group> group;
    std::vector<OPCHANDLE> handles;    // of the items the server took
    std::vector<std::string> names;    // by client handle
    std::vector<VARTYPE> types;
    bool refused = false;
};

// A group with the items (client handle = index); items the server refuses are reported.
// Adds a group and the items to it; `beforeItems` runs between the two (a watch advises its
// sink there, so that the items' first report, sent as soon as they are added, reaches it).
int addItems(Session& s, const std::vector<std::string>& ids, bool active, DWORD rate, const float* deadband,
             Items& out, const std::function<int(Items&)>& beforeItems = {}) {
    OPCHANDLE hGroup = 0;
    DWORD revised = 0;
    const HRESULT hr = s.server->AddGroup("loomcan-opc", active, rate, 0, nullptr, deadband, 0, hGroup, revised,
                                          IID_IOPCItemMgt, out.group);
    if (FAILED(hr)) return fail("adding a group: " + resultText(s.server.get(), hr));
    if (beforeItems) {
        // A non-zero result is an exit status whose error line is already written; it is passed on
        // and no items are added.
        if (const int r = beforeItems(out)) return r;
    }
    std::vector<ItemDef> defs;
    for (std::size_t i = 0; i < ids.size(); ++i)
        defs.push_back(ItemDef{"", ids[i], true, static_cast<OPCHANDLE>(i), {}, VT_EMPTY});
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    const HRESULT added = out.group->AddItems(defs, results, errors);
    // A failed overall result ends the command only if there is no error code for each item. With
    // a full list the loop below names the refused items one by one, which tells the user more.
    if (FAILED(added) && errors.size() != ids.size()) return fail("adding items: " + resultText(s.server.get(), added));
    out.names = ids;
    out.types.assign(ids.size(), VT_EMPTY);
    for (std::size_t i = 0; i < ids.size() && i < errors.size(); ++i) {
        if (FAILED(errors[i])) {
            std::fprintf(stderr, "%s: error: %s: %s\n", kProgram, ids[i].c_str(),
                         resultText(s.server.get(), errors[i]).c_str());
            out.refused = true;
            // Zero keeps the place of a refused item, so that index i still means ids[i] in all
            // lists. taken() filters these zeros out before the handles go to the server.
            out.handles.push_back(0);
        } else {
            out.handles.push_back(results[i].hServer);
            // The item's own type, asked for with VT_EMPTY in the definition; cmdWrite converts
            // the user's text to it.
            out.types[i] = results[i].canonicalDataType;
        }
    }
    return 0;
}

// Returns only the handles of accepted items, in their order. Positions shift when an item was
// refused: handles {0, 5} give {5}, so an index into the result is not an index into names.
std::vector<OPCHANDLE> taken(const Items& items) {
    std::vector<OPCHANDLE> h;
    for (auto x : items.handles)
        if (x) h.push_back(x);
    return h;
}

// Needs no session, so main runs it before connecting. An empty list is a hint on stderr, not a
// failure, and stdout stays free for the list itself.
int cmdList() {
    const auto servers = ListServers();
    if (servers.empty()) std::fprintf(stderr, "%s: no OPC server is registered (vestrel-rudido -RegServer)\n", kProgram);
    for (const auto& e : servers)
        std::printf("%s  %s  %s  %s\n", e.progId.c_str(), e.clsid.c_str(), e.busName.c_str(), e.description.c_str());
    return 0;
}

int cmdStatus(Session& s) {
    ServerStatus st;
    const HRESULT hr = s.server->GetStatus(st);
    if (FAILED(hr)) return fail("GetStatus: " + resultText(s.server.get(), hr));
    static const char* const kStates[] = {"?", "running", "failed", "no configuration", "suspended", "test"};
    std::printf("vendor:       %s\n", st.vendorInfo.c_str());
    std::printf("version:      %u.%u.%u\n", st.majorVersion, st.minorVersion, st.buildNumber);
    // The bound matches the six entries of kStates, indexed by the state number; 1 is "running",
    // and a number beyond the table prints as "?".
    std::printf("state:        %s\n", st.serverState < 6 ? kStates[st.serverState] : "?");
    std::printf("started:      %s\n", timeText(st.startTime).c_str());
    std::printf("current time: %s\n", timeText(st.currentTime).c_str());
    std::printf("last update:  %s\n", timeText(st.lastUpdateTime).c_str());
    std::printf("groups:       %u\n", st.groupCount);
    return 0;
}

// Refused items do not stop the read: the others are read and printed, and the exit status tells
// of the refusal at the end. `device` chooses the source for the synchronous read only, as the
// asynchronous Read takes no source.
int cmdRead(Session& s, const std::vector<std::string>& ids, bool device, bool async) {
    Items items;
    if (int r = addItems(s, ids, true, 0, nullptr, items)) return r;
    const auto h = taken(items);
    bool refused = items.refused;
    if (!h.empty() && async) {
        auto sink = std::make_shared<PrintingSink>(items.names);
        std::unique_ptr<ConnectionPoint> point;
        HRESULT hr = items.group->FindConnectionPoint(IID_IOPCDataCallback, point);
        if (FAILED(hr)) return fail("FindConnectionPoint: " + resultText(s.server.get(), hr));
        DWORD cookie = 0;
        // The path names the sink on the bus for the server's calls, and is kept because
        // removeSink needs it again.
        const std::string path = s.connection->exportSink(sink);
        hr = point->Advise(path, cookie);
        if (FAILED(hr)) return fail("Advise: " + resultText(s.server.get(), hr));
        // The group is active: switch the data changes off, only the read is wanted.
        DWORD revised = 0;
        const bool inactive = false;
        items.group->SetState(nullptr, revised, &inactive, nullptr, nullptr, nullptr, nullptr);
        DWORD cancelId = 0;
        std::vector<HRESULT> errors;
        // The number is chosen by the client and comes back in OnReadComplete, where waitRead
        // matches it. One read is made per run, so a constant is enough.
        const DWORD transid = 1;
        hr = items.group->Read(h, transid, cancelId, errors);
        if (FAILED(hr)) return fail("Read: " + resultText(s.server.get(), hr));
        bool itemErrors = hr == S_FALSE;
        if (!sink->waitRead(transid, s.connection->callTimeout(), itemErrors))
            return fail("no read completion in time");
        refused = refused || itemErrors;
        // The server is told to stop calling before the sink's path is removed, so that no call is
        // directed at a path that no longer exists.
        point->Unadvise(cookie);
        point->Release();
        s.connection->removeSink(path);
    } else if (!h.empty()) {
        std::vector<ItemState> values;
        std::vector<HRESULT> errors;
        const HRESULT hr = items.group->Read(device ? OPC_DS_DEVICE : OPC_DS_CACHE, h, values, errors);
        if (FAILED(hr) && errors.size() != h.size()) return fail("Read: " + resultText(s.server.get(), hr));
        for (std::size_t i = 0; i < h.size() && i < errors.size(); ++i) {
            // h lacks the refused items, so the name is found by looking up the server handle.
            // With handles {0, 5}, the first value read belongs to index 1.
            std::size_t index = 0;
            while (index < items.handles.size() && items.handles[index] != h[i]) ++index;
            const std::string& name = items.names[index];
            if (FAILED(errors[i])) {
                std::fprintf(stderr, "%s: error: %s: %s\n", kProgram, name.c_str(),
                             resultText(s.server.get(), errors[i]).c_str());
                refused = true;
            } else if (i < values.size()) {
                printChange(values[i].timeStamp, name, values[i].quality, values[i].value);
            }
        }
    }
    items.group->Release();
    return refused ? kExitRefused : 0;
}

// The group is added inactive, since a write needs no data changes. There is one item, so index 0
// is used throughout, and items.handles can be passed unfiltered once the refusal check is past.
int cmdWrite(Session& s, const std::string& id, const std::string& text, bool async) {
    Items items;
    if (int r = addItems(s, {id}, false, 0, nullptr, items)) return r;
    // addItems has already written the reason, so only the status is returned.
    if (items.refused) return kExitRefused;
    // The text converted to the item's type here, so a malformed value is named as such.
    Variant value = Variant::text(text);
    // Text items take the input as it is, and for an item without a known type the text is sent
    // unconverted. For an integer item "12" becomes the number 12, while "abc" ends here before
    // anything is written.
    if (items.types[0] != VT_EMPTY && items.types[0] != VT_BSTR) {
        Variant converted;
        if (FAILED(VariantChangeType(converted, value, 0, items.types[0])))
            return fail(id + ": \"" + text + "\" is not a value of the item's type");
        value = converted;
    }
    std::vector<HRESULT> errors;
    HRESULT hr = E_FAIL;
    if (async) {
        DWORD cancelId = 0;
        hr = items.group->Write(items.handles, {value}, 1, cancelId, errors);
    } else {
        hr = items.group->Write(items.handles, {value}, errors);
    }
    // The item's own code is preferred to the overall one, because S_FALSE for the call says only
    // that something failed. Without a per-item list the overall code stands in.
    const HRESULT itemError = errors.empty() ? hr : errors[0];
    items.group->Release();
    if (FAILED(hr) || FAILED(itemError)) return fail(id + ": " + resultText(s.server.get(), FAILED(itemError) ? itemError : hr));
    return 0;
}

int cmdWatch(Session& s, const std::vector<std::string>& ids, DWORD rate, const float* deadband) {
    Items items;
    // Built from ids and not from items.names, because the sink is advised before addItems has
    // filled the names. Both have the same order, so the client handles fit.
    auto sink = std::make_shared<PrintingSink>(ids);
    std::unique_ptr<ConnectionPoint> point;
    DWORD cookie = 0;
    // Runs inside addItems, when the group exists but has no items yet. It fills point and cookie,
    // which the clean-up below relies on.
    const auto advise = [&](Items& added) {
        HRESULT hr = added.group->FindConnectionPoint(IID_IOPCDataCallback, point);
        if (FAILED(hr)) return fail("FindConnectionPoint: " + resultText(s.server.get(), hr));
        hr = point->Advise(s.connection->exportSink(sink), cookie);
        if (FAILED(hr)) return fail("Advise: " + resultText(s.server.get(), hr));
        return 0;
    };
    if (int r = addItems(s, ids, true, rate, deadband, items, advise)) return r;
    // Every item was refused and reported, so there is nothing to wait for; the subscription and
    // the group are undone at once.
    if (taken(items).empty()) {
        point->Unadvise(cookie);
        point->Release();
        items.group->Release();
        return kExitRefused;
    }
    // Ends on Ctrl-C or SIGTERM, or when the server goes.
    int status = items.refused ? kExitRefused : 0;
    ServerStatus st;
    int tick = 0;
    // The sink prints the changes; this loop only waits for an end. A signal interrupts nanosleep,
    // so Ctrl-C takes effect without waiting out the 100 ms.
    while (!g_stop) {
        struct timespec ts {0, 100'000'000};
        nanosleep(&ts, nullptr);
        // Asks the server on every tenth tick, about once a second, as a vanished server would
        // otherwise look like items that do not change. Other failures, a time-out among them, do
        // not end the watch.
        if (++tick % 10 == 0 && s.server->GetStatus(st) == RPC_E_DISCONNECTED) {
            status = fail("the server went away");
            break;
        }
    }
    point->Unadvise(cookie);
    point->Release();
    items.group->Release();
    return status;
}

// Prints the subtree at the server's current browse position, branches first and then leaves. The
// position is state in the server, so both lists are fetched in full before the recursion moves
// it, and each level must leave it where it was found.
int printBranch(Server& server, int depth, int& budget) {
    std::unique_ptr<EnumString> e;
    std::vector<std::string> leaves, branches, batch;
    if (SUCCEEDED(server.BrowseOPCItemIDs(OPC_LEAF, "", VT_EMPTY, 0, e)) && e) {
        while (SUCCEEDED(e->Next(256, batch)) && !batch.empty()) leaves.insert(leaves.end(), batch.begin(), batch.end());
        e->Release();
    }
    if (SUCCEEDED(server.BrowseOPCItemIDs(OPC_BRANCH, "", VT_EMPTY, 0, e)) && e) {
        // The end shows as an empty batch, not as a failure, because an enumerator at its end
        // returns S_FALSE, which counts as success. 300 names would come as 256, 44 and then none.
        while (SUCCEEDED(e->Next(256, batch)) && !batch.empty())
            branches.insert(branches.end(), batch.begin(), batch.end());
        e->Release();
    }
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    for (const auto& b : branches) {
        // The budget is shared by reference across all levels. Once it is used up each level
        // returns at its next branch, without printing its leaves, so the whole walk unwinds.
        if (--budget < 0) return 0;
        std::printf("%s%s/\n", indent.c_str(), b.c_str());
        // Up is called only after a successful down; an unmatched up would leave the parent level
        // browsing from the wrong place.
        if (SUCCEEDED(server.ChangeBrowsePosition(OPC_BROWSE_DOWN, b))) {
            printBranch(server, depth + 1, budget);
            server.ChangeBrowsePosition(OPC_BROWSE_UP, "");
        }
    }
    for (const auto& l : leaves) std::printf("%s%s\n", indent.c_str(), l.c_str());
    return 0;
}

int cmdBrowse(Session& s, const std::string& path, bool flat) {
    HRESULT hr = S_OK;
    if (flat) {
        std::unique_ptr<EnumString> e;
        hr = s.server->BrowseOPCItemIDs(OPC_FLAT, "", VT_EMPTY, 0, e);
        if (FAILED(hr)) return fail("BrowseOPCItemIDs: " + resultText(s.server.get(), hr));
        std::vector<std::string> batch;
        // The filter below compares from the first character only and knows nothing of separators:
        // Port1 lets Port1.In through, and Port10.In too.
        while (e && SUCCEEDED(e->Next(256, batch)) && !batch.empty()) {
            for (const auto& id : batch)
                if (path.empty() || id.rfind(path, 0) == 0) std::printf("%s\n", id.c_str());
        }
        if (e) e->Release();
        return 0;
    }
    if (!path.empty()) {
        // Moves the server's position to the start branch, which printBranch then lists with no
        // indent.
        hr = s.server->ChangeBrowsePosition(OPC_BROWSE_TO, path);
        if (FAILED(hr)) return fail(path + ": " + resultText(s.server.get(), hr));
    }
    int budget = 100000;  // branches printed at most: a bound on a cyclic or endless tree
    std::fflush(stdout);
    return printBranch(*s.server, 0, budget);
}

int cmdProps(Session& s, const std::string& id) {
    std::vector<DWORD> ids;
    std::vector<std::string> descriptions;
    std::vector<VARTYPE> types;
    HRESULT hr = s.server->QueryAvailableProperties(id, ids, descriptions, types);
    if (FAILED(hr)) return fail(id + ": " + resultText(s.server.get(), hr));
    std::vector<Variant> values;
    std::vector<HRESULT> errors;
    hr = s.server->GetItemProperties(id, ids, values, errors);
    // As with items, a failed overall result is fatal only without a code for each property.
    // Otherwise each failing property shows "error" and its code in the value column, and the exit
    // status stays 0.
    if (FAILED(hr) && errors.size() != ids.size()) return fail(id + ": " + resultText(s.server.get(), hr));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string value = i < errors.size() && FAILED(errors[i]) ? "error " + hex(errors[i])
                                  : i < values.size()                    ? valueText(values[i])
                                                                         : "";
        std::printf("%5u  %-28s %s\n", ids[i], i < descriptions.size() ? descriptions[i].c_str() : "", value.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"An OPC DA client of vestrel-rudido over D-Bus.", kProgram};
    // Exactly one subcommand must be given, which is what the chain of parsed() tests at the end
    // depends on.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(kProgram) + " " LOOMCAN_VERSION);
    app.fallthrough();  // the global options after the subcommand too: read --async
    bool systemBus = false, async = false;
    unsigned timeoutMs = 10000;
    app.add_flag("--system", systemBus, "use the system bus (default: the session bus)");
    app.add_flag("--async", async, "read and write with the DA 2.0 asynchronous calls (IOPCAsyncIO2)");
    app.add_option("--timeout", timeoutMs, "milliseconds to wait for each answer of the server")
        ->check(CLI::Range(1u, 600000u));
    app.footer("Exit status: 0 done, 1 the server or an item refused, 2 malformed arguments.");

    auto* list = app.add_subcommand("list", "list the registered OPC servers");
    auto* status = app.add_subcommand("status", "show the server's status");
    auto* browse = app.add_subcommand("browse", "show the item tree from PATH (or every item id with --flat)");
    std::string browsePath;
    bool flat = false;
    browse->add_option("path", browsePath, "branch to start from (default: the root)");
    browse->add_flag("--flat", flat, "every item id, one a line (PATH filters by prefix)");
    auto* props = app.add_subcommand("props", "show an item's properties");
    std::string propsItem;
    props->add_option("item", propsItem, "item id, e.g. Port1.In")->required();
    auto* read = app.add_subcommand("read", "read items once: time, item, quality, value");
    std::vector<std::string> readItems;
    bool device = false;
    read->add_option("items", readItems, "item ids")->required();
    read->add_flag("--device", device, "read from the device instead of the cache");
    auto* write = app.add_subcommand("write", "write a value to an item");
    std::string writeItem, writeValue;
    write->add_option("item", writeItem, "item id")->required();
    write->add_option("value", writeValue, "value, converted to the item's type")->required();
    auto* watch = app.add_subcommand("watch", "print each data change until Ctrl-C: time, item, quality, value");
    std::vector<std::string> watchItems;
    unsigned rate = 1000;
    float deadband = 0;
    watch->add_option("items", watchItems, "item ids")->required();
    watch->add_option("--rate", rate, "update rate in milliseconds")->capture_default_str();
    watch->add_option("--deadband", deadband, "percent deadband for analog items")->check(CLI::Range(0.0f, 100.0f));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive as exceptions too; exit prints their text and returns
        // 0. Other parse errors carry CLI11's own codes, which are folded into the one documented
        // status.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    // Installed before connecting. The default action would end the process at once, and a watch
    // could not unadvise its sink and release its group.
    std::signal(SIGINT, onStop);
    std::signal(SIGTERM, onStop);
    if (list->parsed()) return cmdList();
    // Lives until main returns, so the server object is released after the command has finished,
    // on every path.
    Session s;
    if (int r = connect(s, systemBus, std::chrono::milliseconds(timeoutMs))) return r;
    s.server->SetClientName("loomcan-opc");
    if (status->parsed()) return cmdStatus(s);
    if (browse->parsed()) return cmdBrowse(s, browsePath, flat);
    if (props->parsed()) return cmdProps(s, propsItem);
    if (read->parsed()) return cmdRead(s, readItems, device, async);
    if (write->parsed()) return cmdWrite(s, writeItem, writeValue, async);
    // A null pointer means that no deadband was given. The option count tells an explicit 0 from a
    // missing option, which the variable alone cannot, as it starts at 0.
    if (watch->parsed()) return cmdWatch(s, watchItems, rate, watch->count("--deadband") ? &deadband : nullptr);
    // Reached only if a subcommand is added above without a branch here.
    return kExitUsage;
}
