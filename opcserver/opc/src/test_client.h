#pragma once
// An in-process test client: a document with one simulated LoomCAN device, sinks that
// record what they receive, and a tag source that counts binding passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/opc_server.h"
#include "loomcan/opc/objects/task_memory.h"

namespace loomcan::opc::test {

struct Callback {
    std::string kind;  // "data", "read", "write"
    DWORD tid = 0;
    std::vector<OPCHANDLE> handles;
    std::vector<Variant> values;
    std::vector<std::uint16_t> qualities;
    std::vector<HRESULT> errors;
};

// Records IOPCDataCallback calls; `onCall` (if set) runs inside each call.
class DataSink final : public com::ComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, const OPCHANDLE*, const Variant*,
                         const std::uint16_t*, const FILETIME*, const HRESULT*) override;
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, const OPCHANDLE*, const Variant*,
                           const std::uint16_t*, const FILETIME*, const HRESULT*) override;
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, const OPCHANDLE*, const HRESULT*) override;
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return com::S_OK; }

    // Waits (at most 5 s) until `n` calls were recorded.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::vector<Callback> calls();
    std::function<void()> onCall;

private:
    void record(Callback c);
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Callback> m_calls;
};

// Records IAdviseSink::OnDataChange: the format and a copy of the stream's bytes.
class StreamSink final : public com::ComObject<IAdviseSink> {
public:
    void OnDataChange(const com::FORMATETC* f, const com::STGMEDIUM* m) override;
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> streams();

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> m_streams;
};

class ShutdownSink final : public com::ComObject<IOPCShutdown> {
public:
    HRESULT ShutdownRequest(LPCWSTR reason) override {
        reasons.push_back(utf8Of(reason));
        return com::S_OK;
    }
    std::vector<std::string> reasons;
};

// Counts binding passes; the hooks (if set) run around each. Setting one waits for a hook
// that is running.
class CountingSource final : public DocumentTagSource {
public:
    int updateTags(tagdb::OTagGroup& device, const binding::TagList& tags, std::uint32_t rate) override {
        ++passes;
        {
            std::lock_guard lock(m_hookLock);
            if (beforePass) beforePass();
        }
        const int result = DocumentTagSource::updateTags(device, tags, rate);
        std::lock_guard lock(m_hookLock);
        if (afterPass) afterPass();
        return result;
    }
    void setBeforePass(std::function<void()> hook) {
        std::lock_guard lock(m_hookLock);
        beforePass = std::move(hook);
    }
    void setAfterPass(std::function<void()> hook) {
        std::lock_guard lock(m_hookLock);
        afterPass = std::move(hook);
    }
    std::atomic<int> passes{0};

private:
    std::recursive_mutex m_hookLock;
    std::function<void()> beforePass, afterPass;  // guarded by m_hookLock
};

// A document with device "Port1" (simulated) holding "In" (CAN In, text), "Out" (CAN Out,
// text), "Scaled" (VT_R8, scaling 0-100, deadband 5) and a sub-group "Sub".
class OpcFixture : public ::testing::Test {
protected:
    OpcFixture();
    ~OpcFixture() override;

    tagdb::OLoomCANTag& tag(const std::string& name);
    void setValue(const std::string& tagName, const Variant& v, std::uint16_t quality = com::OPC_QUALITY_GOOD);
    // A group (released by the fixture) on `server`, rate 10 ms.
    com::ComPtr<OPCGroupBase> addGroup(bool active, DWORD rate = 10, const char16_t* name = u"");
    // Adds items by tag name; returns their server handles.
    std::vector<OPCHANDLE> addItems(OPCGroupBase& group, const std::vector<std::string>& tags, bool active = true);

    long m_liveAtStart = 0;  // OPC objects alive before the test
    document::CDoc doc;
    tagdb::OLoomCANDevice* device = nullptr;
    CountingSource source;
    com::ComPtr<OPCServer> server;
};

}  // namespace loomcan::opc::test
