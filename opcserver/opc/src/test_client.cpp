/*
 * Runs an OPC server in process over a small simulated tag tree and records the callbacks it
 * sends. The fixture's constructor builds the device and its tags before it creates the server;
 * tests then add groups and items through that server and change tag values under the tag data
 * lock. The sinks copy callback arguments into a list under their own mutex and signal a condition
 * variable, on which waitFor blocks until enough entries exist. The destructor lets the server go
 * and waits for remaining objects before the document is destroyed.
 */
#include "test_client.h"

#include <cstring>
#include <thread>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::test {

using namespace com;

void DataSink::record(Callback c) {
    // The hook runs outside m_lock and before the call is stored, so it may use calls() without
    // deadlock but does not find the current call there.
    if (onCall) onCall();
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(c));
    }
    m_cv.notify_all();
}

namespace {
Callback makeCall(std::string kind, DWORD tid, DWORD n, const OPCHANDLE* h, const Variant* v,
                  const std::uint16_t* q, const HRESULT* e) {
    Callback c;
    c.kind = std::move(kind);
    c.tid = tid;
    // Handles and errors are read unconditionally and must hold n entries; values and qualities
    // may be null, as for writes, and then stay empty.
    c.handles.assign(h, h + n);
    if (v) c.values.assign(v, v + n);
    if (q) c.qualities.assign(q, q + n);
    c.errors.assign(e, e + n);
    return c;
}
}  // namespace

HRESULT DataSink::OnDataChange(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, const OPCHANDLE* h,
                               const Variant* v, const std::uint16_t* q, const FILETIME*, const HRESULT* e) {
    record(makeCall("data", tid, n, h, v, q, e));
    return S_OK;
}
HRESULT DataSink::OnReadComplete(DWORD tid, OPCHANDLE, HRESULT, HRESULT, DWORD n, const OPCHANDLE* h,
                                 const Variant* v, const std::uint16_t* q, const FILETIME*, const HRESULT* e) {
    record(makeCall("read", tid, n, h, v, q, e));
    return S_OK;
}
HRESULT DataSink::OnWriteComplete(DWORD tid, OPCHANDLE, HRESULT, DWORD n, const OPCHANDLE* h, const HRESULT* e) {
    record(makeCall("write", tid, n, h, nullptr, nullptr, e));
    return S_OK;
}

bool DataSink::waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    // The predicate is tested before the first sleep, so calls recorded earlier count; the result
    // is false if fewer than n exist when the limit passes.
    return m_cv.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
}

std::vector<Callback> DataSink::calls() {
    std::lock_guard lock(m_lock);
    return m_calls;
}

void StreamSink::OnDataChange(const FORMATETC* f, const STGMEDIUM* m) {
    // The bytes are copied during the call, so a stored stream does not depend on the medium
    // afterwards.
    std::vector<std::uint8_t> bytes(GlobalSize(m->hGlobal));
    const void* p = GlobalLock(m->hGlobal);
    std::memcpy(bytes.data(), p, bytes.size());
    GlobalUnlock(m->hGlobal);
    {
        std::lock_guard lock(m_lock);
        m_streams.emplace_back(f->cfFormat, std::move(bytes));
    }
    m_cv.notify_all();
}

bool StreamSink::waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_cv.wait_for(lock, limit, [&] { return m_streams.size() >= n; });
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> StreamSink::streams() {
    std::lock_guard lock(m_lock);
    return m_streams;
}

// The count is taken before the server exists, which lets the destructor tell this test's objects
// from those already alive.
OpcFixture::OpcFixture() : m_liveAtStart(LiveObjectCount().load()) {
    auto dev = std::make_unique<tagdb::OLoomCANDevice>();
    dev->name = "Port1";
    dev->simulate = 1;
    dev->params.nID = tagdb::kLoomCANDeviceId;
    dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
    dev->parent = &doc.root;
    const auto addTag = [&](const char* name, std::int16_t range, VARTYPE type) {
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = name;
        t->m_CANCH = range;
        t->strRange = t->strRange2 = std::string(tagdb::RangeName(range));
        t->canonicalType = type;
        t->description = std::string("desc ") + name;
        dev->InsertTagByName(std::move(t));
    };
    addTag("In", tagdb::kRangeCanIn, VT_BSTR);
    addTag("Out", tagdb::kRangeCanOut, VT_BSTR);
    addTag("Scaled", tagdb::kRangeCanIn, VT_R8);
    auto sub = std::make_unique<tagdb::OTagGroup>();
    sub->name = "Sub";
    sub->parent = dev.get();
    dev->groups.push_back(std::move(sub));
    // The plain pointer is taken before the move into the root empties dev; the tag() call below
    // searches through it.
    device = dev.get();
    doc.root.groups.push_back(std::move(dev));
    auto& scaled = tag("Scaled");
    scaled.scaled = 1;
    scaled.analog->euLow = 0;
    scaled.analog->euHigh = 100;
    // The deadband is a percentage of the engineering range: 5 percent of 100 - 0 is a change of 5
    // units.
    scaled.analog->deadband = 5;
    setValue("In", Variant::text("t1232AB01"));
    setValue("Out", Variant::text(""));
    setValue("Scaled", Variant(10.0));
    server = makeComObject<OPCServer>(source);
}

OpcFixture::~OpcFixture() {
    // Members are destroyed only after this body, so without the reset the fixture's own reference
    // would keep the server alive throughout the wait.
    server.reset();
    // A group whose last reference went on one of its own threads is destroyed there, a
    // little later; its items and topics hold usage counts on the document's tags and
    // devices, so the document waits for it (at most 5 s).
    for (int i = 0; i < 500 && LiveObjectCount().load() > m_liveAtStart; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(LiveObjectCount().load(), m_liveAtStart) << "an OPC object outlived its test";
}

tagdb::OLoomCANTag& OpcFixture::tag(const std::string& name) {
    for (auto& t : device->tags) {
        if (t->name == name) return static_cast<tagdb::OLoomCANTag&>(*t);
    }
    throw std::runtime_error("no tag " + name);
}

void OpcFixture::setValue(const std::string& name, const Variant& v, std::uint16_t quality) {
    // The lock covers all three fields, so a reader holding it never sees a new value with the old
    // quality or timestamp.
    std::lock_guard lock(TagDataLock());
    auto& t = tag(name);
    t.value = v;
    t.quality = quality;
    t.timestamp = CoFileTimeNow();
}

ComPtr<OPCGroupBase> OpcFixture::addGroup(bool active, DWORD rate, const char16_t* name) {
    IUnknown* unk = nullptr;
    OPCHANDLE h = 0;
    DWORD revised = 0;
    EXPECT_EQ(server->AddGroup(name, active, rate, 77, nullptr, nullptr, 1033, &h, &revised, IID_IUnknown, &unk),
              S_OK);
    // The downcast goes through IOPCGroupStateMgt because a class with several interfaces has
    // several IUnknown bases; attach takes over the reference that AddGroup returned.
    return ComPtr<OPCGroupBase>::attach(static_cast<OPCGroupBase*>(static_cast<IOPCGroupStateMgt*>(unk)));
}

std::vector<OPCHANDLE> OpcFixture::addItems(OPCGroupBase& group, const std::vector<std::string>& tags, bool active) {
    std::vector<std::u16string> ids;
    std::vector<OPCITEMDEF> defs(tags.size());
    for (const auto& t : tags) ids.push_back(utf8ToUtf16("Port1." + t));
    // Pointers are taken only once ids is complete, since growing the vector may move the strings
    // and invalidate earlier c_str() results.
    for (std::size_t i = 0; i < tags.size(); ++i) {
        defs[i].szItemID = ids[i].c_str();
        defs[i].bActive = active;
        // Client handles follow the position in the list: the third tag gets 102.
        defs[i].hClient = static_cast<OPCHANDLE>(100 + i);
    }
    TaskArray<OPCITEMRESULT> results(tags.size());
    TaskArray<HRESULT> errors(tags.size());
    EXPECT_EQ(group.AddItems(static_cast<DWORD>(defs.size()), defs.data(), results.put(), errors.put()), S_OK);
    std::vector<OPCHANDLE> handles;
    for (std::size_t i = 0; i < tags.size(); ++i) handles.push_back(results[i].hServer);
    return handles;
}

}  // namespace loomcan::opc::test
