/*
 * Implements the OPC server object: it creates, names and removes groups, reports status and error
 * texts, and lets clients browse the tag tree and read tag properties. The COM methods of
 * OPCServerBase check pointers, clear the outputs and then call Do... hooks, most of which
 * OPCServer fills in. DocumentLock guards the tag tree and the browse position, m_serverLock the
 * group map and the server's settings, and TagDataLock a tag's value, quality and time. Strings
 * and arrays handed to the client come from task memory, which the client frees.
 */
#include "loomcan/opc/objects/opc_server.h"

#include <algorithm>
#include <mutex>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/objects/task_memory.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc {

using namespace com;
using tagdb::CompareNoCase;
using tagdb::OTag;
using tagdb::OTagGroup;

const char16_t kVendorInfo[] = u"(RIVARI) Vestrel.CAN DA Server.";

// Returns null for a code outside the table, which tells errorText to ask the DoGetErrorString
// hook next. The texts are literals, so the caller never frees them.
const char* knownErrorText(HRESULT code) noexcept {
    struct Entry {
        HRESULT code;
        const char* text;
    };
    static constexpr Entry kTable[] = {
        {OPC_S_UNSUPPORTEDRATE, "The requested data rate is not supported."},
        {OPC_S_CLAMP, "The value was written but its output was clamped."},
        {OPC_S_INUSE, "Illegal operation while the object is in use."},
        {OPC_E_INVALIDHANDLE, "Invalid Server Handle."},
        {OPC_E_BADTYPE, "Server cannot convert data to the requested type."},
        {OPC_E_PUBLIC, "Illegal operation on a Public Group."},
        {OPC_E_BADRIGHTS, "Access Rights do not allow this operation."},
        {OPC_E_UNKNOWNITEMID, "This ItemID is not known."},
        {OPC_E_INVALIDITEMID, "This ItemID is not valid."},
        {OPC_E_INVALIDFILTER, "The filter string is not valid."},
        {OPC_E_UNKNOWNPATH, "The Item's access path is not known."},
        {OPC_E_RANGE, "The value is out of range."},
        {OPC_E_DUPLICATENAME, "Duplicate group name is not allowed."},
        {OPC_E_INVALIDCONFIGFILE, "The configuration file is an invalid format."},
        {OPC_E_NOTFOUND, "The object could not be found."},
    };
    for (const Entry& e : kTable) {
        if (e.code == code) return e.text;
    }
    return nullptr;
}

// --- MatchPattern -------------------------------------------------------------------------

namespace {

// Folds only a to z; other letters, such as accented ones, are compared exactly even when case is
// ignored.
char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Whether pattern element at `p` matches `c`; `next` receives the position after it.
bool matchOne(std::u16string_view pat, std::size_t p, char16_t c, bool fold, std::size_t& next) {
    // Both sides of each comparison go through this, so with folding on the range [a-f] also
    // accepts C.
    const auto norm = [fold](char16_t x) { return fold ? upper(x) : x; };
    const char16_t pc = pat[p];
    next = p + 1;
    if (pc == u'?') return true;
    if (pc == u'#') return c >= u'0' && c <= u'9';
    if (pc == u'[') {
        // A '[' without a closing ']' is no set and falls through to the last line, where it
        // matches a literal '['. The search starts right after the bracket, so "[]" is an empty
        // set that matches nothing.
        const std::size_t close = pat.find(u']', p + 1);
        if (close != std::u16string_view::npos) {
            std::size_t i = p + 1;
            const bool negate = i < close && pat[i] == u'!';
            if (negate) ++i;
            bool in = false;
            for (; i < close; ++i) {
                // A '-' makes a range only with a character on both sides inside the brackets. In
                // "[a-]" the end of the range would be the bracket itself, so 'a' and '-' count as
                // single characters.
                if (i + 2 < close && pat[i + 1] == u'-') {
                    in = in || (norm(c) >= norm(pat[i]) && norm(c) <= norm(pat[i + 2]));
                    // Together with the loop's own step this passes the three characters of the
                    // range.
                    i += 2;
                } else {
                    in = in || norm(c) == norm(pat[i]);
                }
            }
            // The whole set stands for one character of text, so matching goes on after the ']'.
            next = close + 1;
            return in != negate;
        }
    }
    return norm(c) == norm(pc);
}

}  // namespace

// Walks text and pattern once and remembers only the latest '*'. On a mismatch that star takes one
// more character and matching resumes behind it. With "abcb" and "*b", the star first takes "a"
// and 'b' matches, but text is left over; it then grows to "ab" and "abc", after which the last
// 'b' matches and both ends are reached. The whole text must match, not just a part of it.
bool MatchPattern(std::u16string_view text, std::u16string_view pattern, bool caseSensitive) {
    const bool fold = !caseSensitive;
    std::size_t t = 0, p = 0;
    std::size_t starP = std::u16string_view::npos, starT = 0;
    while (t < text.size()) {
        std::size_t next = 0;
        // Tested before matchOne, which has no case for '*' and would compare it as a plain
        // character.
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && matchOne(pattern, p, text[t], fold, next)) {
            p = next;
            ++t;
        } else if (starP != std::u16string_view::npos) {
            // An earlier star never needs another try: whatever it could take in addition, the
            // latest one can take as well.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // The text is used up here, and the stars left over have matched nothing; anything else still
    // in the pattern means no match. An empty text therefore matches only an empty pattern or one
    // made of stars.
    return p == pattern.size();
}

// --- CEnumItemIDs ---------------------------------------------------------------------------

namespace {

// The group at `path` below the root, or null when a name no longer exists.
OTagGroup* resolvePath(TagSource& source, const std::vector<std::string>& path) {
    // Names are compared exactly, which works because the browse position stores the tree's own
    // spelling. An empty path gives the root. The callers hold DocumentLock, and the pointer must
    // not be used after they let go of it.
    OTagGroup* g = source.root();
    for (const std::string& name : path) {
        if (g == nullptr) return nullptr;
        OTagGroup* next = nullptr;
        for (const auto& sub : g->groups) {
            if (sub->name == name) {
                next = sub.get();
                break;
            }
        }
        g = next;
    }
    return g;
}

// Lists a group's own tags before those of its subgroups, each with its full item id. The caller
// holds DocumentLock for the whole walk.
void collectFlat(const OTagGroup& g, std::vector<std::u16string>& out) {
    for (const auto& tag : g.tags) out.push_back(utf8ToUtf16(itemIdOf(*tag)));
    for (const auto& sub : g.groups) collectFlat(*sub, out);
}

// IEnumString over the browse position: the live child groups or tags of the position
// (OPC_BRANCH, OPC_LEAF), or a snapshot of every item id (OPC_FLAT).
class CEnumItemIDs final : public ComObject<IEnumString> {
public:
    // The flat list is copied once, here, and later changes to the tree do not show in it. For
    // branches and leaves only the path is kept, and each step looks the group up again.
    CEnumItemIDs(TagSource& source, std::vector<std::string> path, DWORD filterType, std::u16string filter)
        : m_source(source), m_path(std::move(path)), m_filterType(filterType), m_filter(std::move(filter)) {
        if (m_filterType == OPC_FLAT) {
            std::lock_guard lock(DocumentLock());
            if (OTagGroup* root = m_source.root()) collectFlat(*root, m_flat);
        }
    }

    // Returns S_OK only when all the requested names were delivered, and S_FALSE when the list
    // ended earlier; *pceltFetched then tells how many entries are filled. Each string belongs to
    // the caller.
    HRESULT Next(ULONG celt, LPWSTR* rgelt, ULONG* pceltFetched) override {
        if (rgelt == nullptr) return E_POINTER;
        ULONG n = 0;
        std::u16string name;
        while (n < celt && nextName(name)) {
            rgelt[n] = taskString(name);
            if (rgelt[n] == nullptr) {
                // The caller gets either strings with a count or nothing: those already made are
                // freed and their entries set to null, so that none can be freed twice.
                for (ULONG i = 0; i < n; ++i) CoTaskMemFree(std::exchange(rgelt[i], nullptr));
                if (pceltFetched) *pceltFetched = 0;
                return E_OUTOFMEMORY;
            }
            ++n;
        }
        if (pceltFetched) *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    // Steps with nextName, so only names that pass the filter count as skipped.
    HRESULT Skip(ULONG celt) override {
        std::u16string name;
        for (ULONG i = 0; i < celt; ++i) {
            if (!nextName(name)) return S_FALSE;
        }
        return S_OK;
    }
    // A flat enumeration starts again on the same snapshot, the other two on the tree as it is by
    // then.
    HRESULT Reset() override {
        m_pos = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumString** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new CEnumItemIDs(m_source, m_path, m_filterType, m_filter);
        return S_OK;
    }

private:
    // The next name from the position that passes the filter.
    bool nextName(std::u16string& out) {
        // Taken for each name rather than for the life of the enumerator, so a slow client does
        // not hold up changes to the tree. In between, groups and tags may go away, which is why
        // the path and the list size are checked anew on every pass.
        std::lock_guard lock(DocumentLock());
        for (;;) {
            std::u16string candidate;
            if (m_filterType == OPC_FLAT) {
                if (m_pos >= m_flat.size()) return false;
                candidate = m_flat[m_pos++];
            } else if (m_filterType == OPC_BRANCH || m_filterType == OPC_LEAF) {
                const OTagGroup* g = resolvePath(m_source, m_path);
                if (g == nullptr) return false;
                if (m_filterType == OPC_BRANCH) {
                    if (m_pos >= g->groups.size()) return false;
                    candidate = utf8ToUtf16(g->groups[m_pos++]->name);
                } else {
                    if (m_pos >= g->tags.size()) return false;
                    candidate = utf8ToUtf16(g->tags[m_pos++]->name);
                }
            } else {
                // An unknown filter type gives an empty enumeration, not an error.
                return false;
            }
            // An empty filter lets every name through. Otherwise case is ignored, so "port*" finds
            // "Port1".
            if (m_filter.empty() || MatchPattern(candidate, m_filter, false)) {
                out = std::move(candidate);
                return true;
            }
        }
    }

    TagSource& m_source;
    // Names instead of a pointer, because the group may be deleted while a client still holds the
    // enumerator.
    std::vector<std::string> m_path;
    DWORD m_filterType;
    std::u16string m_filter;
    std::vector<std::u16string> m_flat;
    // Index of the next entry in m_flat, or in the group's list of subgroups or tags, depending on
    // the filter type. It also counts the entries that the filter rejected.
    std::size_t m_pos = 0;
};

}  // namespace

// --- OPCServerBase ------------------------------------------------------------------------

OPCServerBase::OPCServerBase(TagSource& source)
    : m_source(source), m_shutdownPoint(*unknown(), static_cast<IConnectionPointContainer&>(*this)) {
    // The list entry and the two counters set here are undone by the destructor; a new one must be
    // added in both places.
    ServerList().add(this);
    ++LiveObjectCount();
    ++document::ConnectedServerObjects();
}

OPCServerBase::~OPCServerBase() {
    // The server leaves the list before anything is taken apart, and the counters fall only when
    // the groups and shutdown sinks are gone.
    ServerList().remove(this);
    DisconnectGroups();
    m_shutdownPoint.releaseAll();
    --document::ConnectedServerObjects();
    --LiveObjectCount();
}

void OPCServerBase::DisconnectGroups() {
    std::map<OPCHANDLE, OPCGroupBase*> groups;
    {
        std::lock_guard lock(m_serverLock);
        // The swap empties the map in one step, so a second call finds no groups and gives no
        // budget back twice. After it the groups can be released without the lock.
        groups.swap(m_groups);
    }
    // Outside ServerLock: a group's threads take it to store the last update time.
    if (m_budget) m_budget->give(groups.size());
    for (auto& [handle, group] : groups) {
        group->disconnect();
        // A client may still hold the group after this Release, so the group has to lose its link
        // to the server first.
        group->detachServer();
        group->Release();
    }
}

// Takes the lowest free number: with Group1 and Group3 in use the result is Group2. The name stays
// free only as long as the caller holds m_serverLock, as AddGroup does.
std::u16string OPCServerBase::uniqueGroupName() {
    for (unsigned n = 1;; ++n) {
        std::u16string name = utf8ToUtf16("Group" + std::to_string(n));
        if (!hasGroupNamed(name, nullptr)) return name;
    }
}

// The comparison is exact, so "Plant" and "plant" are two names. `except` leaves one group out,
// which allows a group to be checked against the others; null checks against all of them.
bool OPCServerBase::hasGroupNamed(std::u16string_view name, const OPCGroupBase* except) {
    std::lock_guard lock(m_serverLock);
    for (auto& [handle, group] : m_groups) {
        if (group != except && group->name() == name) return true;
    }
    return false;
}

// The time is stored under the same lock under which DoGetStatus reads it, so a half-written value
// is never reported.
void OPCServerBase::setLastUpdateTime(FILETIME time) {
    std::lock_guard lock(m_serverLock);
    m_lastUpdateTime = time;
}

// With a budget its scheduler is used. Otherwise the server makes its own on the first call, and
// the lock ensures that two threads calling at once get the same one. The shared pointer keeps the
// scheduler alive for a holder that outlasts the server.
std::shared_ptr<UpdateScheduler> OPCServerBase::updateScheduler() {
    if (m_budget) return m_budget->scheduler();
    std::lock_guard lock(m_schedulerLock);
    if (!m_scheduler) m_scheduler = std::make_shared<UpdateScheduler>();
    return m_scheduler;
}

std::size_t OPCServerBase::groupCount() {
    std::lock_guard lock(m_serverLock);
    return m_groups.size();
}

// The name check, the choice of the handle and the entry in the map happen under one hold of
// m_serverLock, so two clients cannot get the same name or handle. Once a budget place is taken,
// each failure before the map entry gives it back.
HRESULT OPCServerBase::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                const std::int32_t* pTimeBias, const float* pPercentDeadband, DWORD dwLCID,
                                OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, const IID& riid,
                                IUnknown** ppUnk) {
    Trace("OPCServerBase::AddGroup (OPCServerBase.cpp)");
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    // uniqueGroupName and hasGroupNamed lock the same mutex again on this thread, so it has to be
    // a recursive one.
    std::lock_guard lock(m_serverLock);
    std::u16string name(wideView(szName));
    if (name.empty()) {
        name = uniqueGroupName();
    } else if (hasGroupNamed(name, nullptr)) {
        return OPC_E_DUPLICATENAME;
    }
    // A client at its limit of groups gets none more.
    if (m_budget && !m_budget->take()) return E_OUTOFMEMORY;
    OPCGroupBase* group = DoAddGroup();
    if (group == nullptr) {
        if (m_budget) m_budget->give();
        return E_OUTOFMEMORY;
    }
    // Handles count upwards and skip zero and those still in use. If 5 is next but taken, the
    // group gets 6 and the next search starts at 7. After the highest value the count wraps to 0,
    // which is passed over.
    OPCHANDLE handle = m_nextGroupHandle;
    while (handle == 0 || m_groups.count(handle)) ++handle;
    m_nextGroupHandle = handle + 1;
    const HRESULT init = group->Initialize(std::move(name), bActive != 0, dwRequestedUpdateRate, hClientGroup,
                                           pTimeBias, pPercentDeadband, dwLCID, this, handle);
    // The group is not in the map yet, so this Release drops the creation reference itself.
    if (FAILED(init)) {
        if (m_budget) m_budget->give();
        group->Release();
        return init;
    }
    if (phServerGroup) *phServerGroup = handle;
    const DWORD revised = group->updateRate();
    if (pRevisedUpdateRate) *pRevisedUpdateRate = revised;
    m_groups.emplace(handle, group);  // the creation reference becomes the map's
    // The group stays in the map when the interface is refused: its handle went to the client,
    // which removes it with RemoveGroup.
    const HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (FAILED(hr)) return hr;
    // OPC_S_UNSUPPORTEDRATE is a success code: the group exists and runs at the revised rate,
    // which the client finds in *pRevisedUpdateRate.
    return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

// Turns a failed allocation into null, so that no exception crosses the COM boundary and AddGroup
// can give the budget place back.
OPCGroupBase* OPCServerBase::DoAddGroup() {
    try {
        return new OPCGroup();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Looks in the fixed table, then asks the hook, then falls back to a general text. An unknown code
// is therefore still answered with S_OK; only a null pointer or a failed allocation gives an
// error.
HRESULT OPCServerBase::errorText(HRESULT code, LPWSTR* ppString) {
    if (ppString == nullptr) return E_POINTER;
    *ppString = nullptr;
    std::u16string text;
    if (const char* known = knownErrorText(code)) {
        text = utf8ToUtf16(known);
    } else if (FAILED(DoGetErrorString(code, text))) {
        text = u"Unknown error.";
    }
    *ppString = taskString(text);
    return *ppString ? S_OK : E_OUTOFMEMORY;
}

// The locale has no effect: the texts are the same for each one.
HRESULT OPCServerBase::GetErrorString(HRESULT dwError, DWORD /*dwLocale*/, LPWSTR* ppString) {
    Trace("OPCServerBase::GetErrorString (OPCServerBase.cpp)");
    return errorText(dwError, ppString);
}

HRESULT OPCServerBase::GetErrorString(HRESULT dwError, LPWSTR* ppString) {
    Trace("OPCServerBase::GetErrorString (OPCServerBase.cpp)");
    return errorText(dwError, ppString);
}

// The default hook knows no codes, which leads errorText to its general text.
HRESULT OPCServerBase::DoGetErrorString(HRESULT, std::u16string&) { return E_FAIL; }

// The lock is held until QueryInterface has returned, so RemoveGroup cannot release the group
// between finding it and taking the client's reference. An unknown name gives E_INVALIDARG, as a
// null one does.
HRESULT OPCServerBase::GetGroupByName(LPCWSTR szName, const IID& riid, IUnknown** ppUnk) {
    Trace("OPCServerBase::GetGroupByName (OPCServerBase.cpp)");
    if (ppUnk == nullptr) return E_POINTER;
    *ppUnk = nullptr;
    if (szName == nullptr) return E_INVALIDARG;
    std::lock_guard lock(m_serverLock);
    for (auto& [handle, group] : m_groups) {
        if (group->name() == wideView(szName)) return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    }
    return E_INVALIDARG;
}

// The client's pointer stays null until the structure is completely filled; when the hook fails,
// the structure is freed here.
HRESULT OPCServerBase::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    Trace("OPCServerBase::GetStatus (OPCServerBase.cpp)");
    if (ppServerStatus == nullptr) return E_POINTER;
    *ppServerStatus = nullptr;
    OPCSERVERSTATUS* status = taskNewArray<OPCSERVERSTATUS>(1);
    if (status == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = DoGetStatus(*status);
    if (FAILED(hr)) {
        freeServerStatus(status);
        return hr;
    }
    *ppServerStatus = status;
    return S_OK;
}

HRESULT OPCServerBase::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
    Trace("OPCServerBase::RemoveGroup (OPCServerBase.cpp)");
    OPCGroupBase* group = nullptr;
    {
        std::lock_guard lock(m_serverLock);
        const auto it = m_groups.find(hServerGroup);
        if (it == m_groups.end()) return E_INVALIDARG;
        group = it->second;
        // Marking, erasing and returning the budget place form one step under the lock. A second
        // call with the same handle finds nothing and gets E_INVALIDARG, so the place is returned
        // once.
        group->markRemoved();
        m_groups.erase(it);
        if (m_budget) m_budget->give();
    }
    // A removed group serves nobody: its threads end now, whoever still holds it.
    group->stopThreads();
    // Outside ServerLock: destroying a group waits for its threads.
    if (bForce) group->disconnect();
    // Drops the map's reference only. A client that still holds an interface keeps the object
    // alive, with its threads stopped.
    group->Release();
    return S_OK;
}

// Clears the output even though nothing is delivered, so that the client does not use a stray
// pointer.
HRESULT OPCServerBase::CreateGroupEnumerator(DWORD, const IID&, IUnknown** ppUnk) {
    Trace("OPCServerBase::CreateGroupEnumerator (OPCServerBase.cpp)");
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
}

HRESULT OPCServerBase::SetLocaleID(DWORD dwLcid) {
    Trace("OPCServerBase::SetLocaleID (OPCServerBase.cpp)");
    // US English is the only locale accepted; any other leaves the current setting unchanged.
    if (dwLcid != LOCALE_ENGLISH_US) return E_INVALIDARG;
    std::lock_guard lock(m_serverLock);
    m_localeId = dwLcid;
    return S_OK;
}

HRESULT OPCServerBase::GetLocaleID(DWORD* pdwLcid) {
    Trace("OPCServerBase::GetLocaleID (OPCServerBase.cpp)");
    if (pdwLcid == nullptr) return E_POINTER;
    std::lock_guard lock(m_serverLock);
    *pdwLcid = m_localeId;
    return S_OK;
}

HRESULT OPCServerBase::QueryAvailableLocaleIDs(DWORD* pdwCount, DWORD** pdwLcid) {
    Trace("OPCServerBase::QueryAvailableLocaleIDs (OPCServerBase.cpp)");
    if (pdwCount == nullptr || pdwLcid == nullptr) return E_POINTER;
    // The count is set to zero first and filled in last, so a failed allocation never leaves a
    // count without an array.
    const auto& list = AvailableLocaleList();
    *pdwCount = 0;
    *pdwLcid = taskNewArray<DWORD>(list.size());
    if (*pdwLcid == nullptr) return E_OUTOFMEMORY;
    std::copy(list.begin(), list.end(), *pdwLcid);
    *pdwCount = static_cast<DWORD>(list.size());
    return S_OK;
}

HRESULT OPCServerBase::SetClientName(LPCWSTR szName) {
    Trace("OPCServerBase::SetClientName (OPCServerBase.cpp)");
    if (szName == nullptr) return E_POINTER;
    std::lock_guard lock(m_serverLock);
    m_clientName = szName;
    return S_OK;
}

HRESULT OPCServerBase::QueryOrganization(DWORD* pNameSpaceType) {
    Trace("OPCServerBase::QueryOrganization (OPCServerBase.cpp)");
    if (pNameSpaceType == nullptr) return E_POINTER;
    return DoQueryOrganization(*pNameSpaceType);
}

HRESULT OPCServerBase::ChangeBrowsePosition(DWORD dwBrowseDirection, LPCWSTR szString) {
    Trace("OPCServerBase::ChangeBrowsePosition (OPCServerBase.cpp)");
    return DoChangeBrowsePosition(dwBrowseDirection, wideView(szString));
}

// Only the filter type and the name pattern shape the result; the data type and access rights
// arguments are not used.
HRESULT OPCServerBase::BrowseOPCItemIDs(DWORD dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE, DWORD,
                                        IEnumString** ppIEnumString) {
    Trace("OPCServerBase::BrowseOPCItemIDs (OPCServerBase.cpp)");
    if (ppIEnumString == nullptr) return E_POINTER;
    *ppIEnumString = nullptr;
    return DoBrowseOPCItemIDs(dwBrowseFilterType, wideView(szFilterCriteria), ppIEnumString);
}

// The hook works on a string of its own, and task memory is allocated only after it has succeeded.
HRESULT OPCServerBase::GetItemID(LPCWSTR szItemDataID, LPWSTR* szItemID) {
    Trace("OPCServerBase::GetItemID (OPCServerBase.cpp)");
    if (szItemID == nullptr) return E_POINTER;
    *szItemID = nullptr;
    if (szItemDataID == nullptr) return E_INVALIDARG;
    std::u16string id;
    const HRESULT hr = DoGetItemID(szItemDataID, id);
    if (FAILED(hr)) return hr;
    *szItemID = taskString(id);
    return *szItemID ? S_OK : E_OUTOFMEMORY;
}

HRESULT OPCServerBase::BrowseAccessPaths(LPCWSTR, IEnumString** ppIEnumString) {
    Trace("OPCServerBase::BrowseAccessPaths (OPCServerBase.cpp)");
    if (ppIEnumString) *ppIEnumString = nullptr;
    return DoBrowseAccessPaths();
}

// Both defaults report that the function is not offered; the public methods have cleared their
// outputs by then.
HRESULT OPCServerBase::DoBrowseAccessPaths() { return E_NOTIMPL; }
HRESULT OPCServerBase::DoLookupItemIDs() { return E_NOTIMPL; }

HRESULT OPCServerBase::QueryAvailableProperties(LPCWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                                LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) {
    Trace("OPCServerBase::QueryAvailableProperties (OPCServerBase.cpp)");
    if (szItemID == nullptr || pdwCount == nullptr || ppPropertyIDs == nullptr || ppDescriptions == nullptr ||
        ppvtDataTypes == nullptr)
        return E_POINTER;
    *pdwCount = 0;
    *ppPropertyIDs = nullptr;
    *ppDescriptions = nullptr;
    *ppvtDataTypes = nullptr;
    std::lock_guard doc(DocumentLock());  // the tag stays while its properties are read
    const TagLookup found = m_source.findTag(utf8Of(szItemID));
    if (found.tag == nullptr) return OPC_E_UNKNOWNITEMID;
    DWORD count = 0;
    // The count comes first because it sizes three parallel arrays, in which index i describes the
    // same property.
    HRESULT hr = DoQueryNumProperties(*found.tag, count);
    if (FAILED(hr)) return hr;
    DWORD* ids = taskNewArray<DWORD>(count);
    LPWSTR* descriptions = taskNewArray<LPWSTR>(count);
    VARTYPE* types = taskNewArray<VARTYPE>(count);
    if (ids && descriptions && types) hr = DoQueryAvailableProperties(*found.tag, count, ids, descriptions, types);
    // One place cleans up after a failed allocation and after a failed hook. The hook may have
    // stopped halfway, so the loop relies on unfilled entries being null, which CoTaskMemFree
    // ignores.
    if (!ids || !descriptions || !types || FAILED(hr)) {
        if (descriptions) {
            for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
        }
        taskDeleteArray(ids, count);
        taskDeleteArray(descriptions, count);
        taskDeleteArray(types, count);
        // When no hook has failed, hr still holds a success code and a missing array is the
        // reason.
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    *pdwCount = count;
    *ppPropertyIDs = ids;
    *ppDescriptions = descriptions;
    *ppvtDataTypes = types;
    return S_OK;
}

HRESULT OPCServerBase::GetItemProperties(LPCWSTR szItemID, DWORD dwCount, const DWORD* pdwPropertyIDs,
                                         Variant** ppvData, HRESULT** ppErrors) {
    Trace("OPCServerBase::GetItemProperties (OPCServerBase.cpp)");
    if (szItemID == nullptr || pdwPropertyIDs == nullptr || ppvData == nullptr || ppErrors == nullptr)
        return E_POINTER;
    *ppvData = nullptr;
    *ppErrors = nullptr;
    // Both arrays are allocated before DocumentLock is taken, which keeps the time under the lock
    // short. values[i] and errors[i] answer pdwPropertyIDs[i].
    Variant* values = taskNewArray<Variant>(dwCount);
    HRESULT* errors = taskNewArray<HRESULT>(dwCount);
    if (values == nullptr || errors == nullptr) {
        taskDeleteArray(values, dwCount);
        taskDeleteArray(errors, dwCount);
        return E_OUTOFMEMORY;
    }
    std::lock_guard doc(DocumentLock());
    // The tag pointer is good only while DocumentLock is held, so the hook runs under it as well.
    const TagLookup found = m_source.findTag(utf8Of(szItemID));
    HRESULT hr = found.tag ? DoGetItemProperties(*found.tag, dwCount, pdwPropertyIDs, values, errors)
                           : OPC_E_UNKNOWNITEMID;
    if (FAILED(hr)) {
        taskDeleteArray(values, dwCount);
        taskDeleteArray(errors, dwCount);
        return hr;
    }
    *ppvData = values;
    *ppErrors = errors;
    // Passes on the hook's own success code instead of a fixed S_OK.
    return hr;
}

HRESULT OPCServerBase::LookupItemIDs(LPCWSTR szItemID, DWORD, const DWORD* pdwPropertyIDs,
                                     LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) {
    Trace("OPCServerBase::LookupItemIDs (OPCServerBase.cpp)");
    if (szItemID == nullptr || pdwPropertyIDs == nullptr || ppszNewItemIDs == nullptr || ppErrors == nullptr)
        return E_POINTER;
    *ppszNewItemIDs = nullptr;
    *ppErrors = nullptr;
    return DoLookupItemIDs();
}

HRESULT OPCServerBase::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    Trace("OPCServerBase::EnumConnectionPoints (OPCServerBase.cpp)");
    return m_shutdownPoint.enumPoints(ppEnum);
}

HRESULT OPCServerBase::FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) {
    Trace("OPCServerBase::FindConnectionPoint (OPCServerBase.cpp)");
    return m_shutdownPoint.find(riid, ppCP);
}

// The text is converted once and stays alive until the last sink has been called. What a sink
// returns is ignored, so one that reports a failure does not keep the others from being told.
void OPCServerBase::ServerShutdown(std::string_view reason) {
    const std::u16string text = utf8ToUtf16(reason);
    m_shutdownPoint.forEachSink([&](IOPCShutdown& sink) {
        sink.ShutdownRequest(text.c_str());
        return S_OK;  // only an exception ends the loop
    });
}

// --- OPCServer ----------------------------------------------------------------------------

OPCServer::OPCServer(TagSource& source) : OPCServerBase(source) {}

namespace {
struct PropertyInfo {
    DWORD id;
    const char16_t* description;
};
// The order here is the order in which clients see the properties. DoQueryNumProperties takes its
// count from this table, so a new row is offered at once; it also needs a type in
// DoQueryAvailableProperties, unless that is text, and a case in DoGetItemProperties.
constexpr PropertyInfo kProperties[] = {
    {OPC_PROP_CDT, u"Item Canonical DataType"}, {OPC_PROP_VALUE, u"Item Value"},
    {OPC_PROP_QUALITY, u"Item Quality"},        {OPC_PROP_TIME, u"Item Timestamp"},
    {OPC_PROP_RIGHTS, u"Item Access Rights"},   {OPC_PROP_DESC, u"Item Description"},
};
}  // namespace

HRESULT OPCServer::DoQueryNumProperties(const OTag&, DWORD& count) {
    count = static_cast<DWORD>(std::size(kProperties));
    return S_OK;
}

HRESULT OPCServer::DoQueryAvailableProperties(const OTag& tag, DWORD count, DWORD* ids, LPWSTR* descriptions,
                                              VARTYPE* types) {
    // Bounded by the caller's count as well as by the table, so neither the arrays nor the table
    // are overrun.
    for (DWORD i = 0; i < count && i < std::size(kProperties); ++i) {
        ids[i] = kProperties[i].id;
        descriptions[i] = taskString(kProperties[i].description);
        // The descriptions made so far are left in the array; QueryAvailableProperties frees them.
        if (descriptions[i] == nullptr) return E_OUTOFMEMORY;
        switch (ids[i]) {
            case OPC_PROP_CDT:
            case OPC_PROP_QUALITY: types[i] = VT_I2; break;
            // The one type that depends on the tag: a CAN message tag with VT_BSTR reports text
            // here.
            case OPC_PROP_VALUE: types[i] = tag.canonicalType; break;
            case OPC_PROP_TIME: types[i] = VT_DATE; break;
            case OPC_PROP_RIGHTS: types[i] = VT_I4; break;
            default: types[i] = VT_BSTR; break;
        }
    }
    return S_OK;
}

// The caller holds DocumentLock, and TagDataLock is taken inside it, only around the access to
// value, quality or time. Code that needs both should keep this order, or two threads could block
// each other.
HRESULT OPCServer::DoGetItemProperties(OTag& tag, DWORD count, const DWORD* ids, Variant* values, HRESULT* errors) {
    for (DWORD i = 0; i < count; ++i) {
        errors[i] = S_OK;
        switch (ids[i]) {
            case OPC_PROP_CDT: values[i] = Variant(static_cast<std::int16_t>(tag.canonicalType)); break;
            case OPC_PROP_VALUE: {
                std::lock_guard lock(TagDataLock());
                values[i] = tag.value;
                break;
            }
            case OPC_PROP_QUALITY: {
                std::lock_guard lock(TagDataLock());
                values[i] = Variant(static_cast<std::int16_t>(tag.quality));
                break;
            }
            case OPC_PROP_TIME: {
                FILETIME t;
                {
                    std::lock_guard lock(TagDataLock());
                    // Only the copy needs the lock; the conversion to a local date runs after it
                    // is released. A time that cannot be converted is reported as 0.0, the start
                    // of OLE dates.
                    t = tag.timestamp;
                }
                values[i] = Variant::date(localOleDateFromUtcFileTime(t).value_or(0.0));
                break;
            }
            case OPC_PROP_RIGHTS:
                // 1 allows reading and 2 writing, so a CAN Out tag reports 3 and the other ranges
                // report 1.
                values[i] = Variant(std::int32_t{rangeOf(tag) == tagdb::kRangeCanOut ? 3 : 1});
                break;
            case OPC_PROP_DESC: values[i] = Variant::text(tag.description); break;
            default: break;  // an unknown id: an empty value, S_OK
        }
    }
    return S_OK;
}

HRESULT OPCServer::DoGetStatus(OPCSERVERSTATUS& status) {
    // The only step that can fail comes first, before the lock, so an error returns with no other
    // field filled.
    status.szVendorInfo = taskString(kVendorInfo);
    if (status.szVendorInfo == nullptr) return E_OUTOFMEMORY;
    std::lock_guard lock(m_serverLock);
    status.ftStartTime = ServerStartTime();
    status.ftCurrentTime = CoFileTimeNow();
    status.ftLastUpdateTime = m_lastUpdateTime;
    status.dwServerState = OPC_STATUS_RUNNING;
    // The group count and the last update time are read under one hold of the lock and belong to
    // the same moment.
    status.dwGroupCount = static_cast<DWORD>(m_groups.size());
    status.dwBandWidth = 0;
    status.wMajorVersion = 2;
    status.wMinorVersion = 10;
    status.wBuildNumber = 0;
    return S_OK;
}

HRESULT OPCServer::DoQueryOrganization(DWORD& type) {
    // Tells clients to browse level by level with branches and leaves, which is what the browse
    // position is for.
    type = OPC_NS_HIERARCHIAL;
    return S_OK;
}

HRESULT OPCServer::DoChangeBrowsePosition(DWORD direction, std::u16string_view text) {
    std::lock_guard doc(DocumentLock());
    // A position whose group was deleted falls back to what is left of its path.
    while (!m_browsePath.empty() && resolvePath(tagSource(), m_browsePath) == nullptr) m_browsePath.pop_back();
    const auto down = [this](std::u16string_view name) -> HRESULT {
        const OTagGroup* g = resolvePath(tagSource(), m_browsePath);
        if (g == nullptr) return E_INVALIDARG;
        const std::string wanted = utf16ToUtf8(name);
        for (const auto& sub : g->groups) {
            if (CompareNoCase(sub->name, wanted) == 0) {
                // The search ignores case, but the tree's own spelling is stored, because
                // resolvePath compares exactly: "loomcan_port_01" is kept as "LoomCAN_Port_01".
                m_browsePath.push_back(sub->name);
                return S_OK;
            }
        }
        return E_INVALIDARG;
    };
    switch (direction) {
        case OPC_BROWSE_UP:
            // The root has nothing above it, so going up from there fails and the position stays.
            if (m_browsePath.empty()) {
                Trace(" (OPCServer::DoChangeBrowsePosition) --> OPC_BROWSE_UP Fail!");
                return E_FAIL;
            }
            m_browsePath.pop_back();
            return S_OK;
        case OPC_BROWSE_DOWN: return down(text);
        case OPC_BROWSE_TO: {
            // The path is read from the root, wherever the position was, and an empty text means
            // the root itself.
            m_browsePath.clear();
            if (text.empty()) return S_OK;
            std::size_t start = 0;
            for (;;) {
                const std::size_t dot = text.find(u'.', start);
                // Takes one name up to the next dot, or the rest when there is none. "A.B" first
                // goes down to A with the dot at 1, then starts at 2 and goes down to B. Two dots
                // in a row ask for a group with an empty name.
                const HRESULT hr = down(text.substr(start, dot == std::u16string_view::npos ? dot : dot - start));
                if (FAILED(hr)) return hr;
                if (dot == std::u16string_view::npos) return S_OK;
                start = dot + 1;
            }
        }
        default: return E_INVALIDARG;
    }
}

HRESULT OPCServer::DoBrowseOPCItemIDs(DWORD filterType, std::u16string_view filter, IEnumString** ppEnum) {
    std::vector<std::string> path;
    {
        std::lock_guard doc(DocumentLock());
        // A flat list covers the whole tree, and asking for one also moves the client's browse
        // position back to the root.
        if (filterType == OPC_FLAT) m_browsePath.clear();
        // The path is copied under the lock, and the enumerator is made after it is released,
        // since its constructor takes DocumentLock itself for a flat list. Later moves of the
        // browse position do not affect an enumerator already handed out.
        path = m_browsePath;
    }
    try {
        *ppEnum = new CEnumItemIDs(tagSource(), std::move(path), filterType, std::u16string(filter));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Tries the text first as a name at the browse position and then as a full item id. At
// LoomCAN_Port_01, "In" becomes "LoomCAN_Port_01.In", while a full id comes back unchanged. The
// name is matched without regard to case and returned in the caller's spelling.
HRESULT OPCServer::DoGetItemID(std::u16string_view itemDataId, std::u16string& itemId) {
    const std::string wanted = utf16ToUtf8(itemDataId);
    {
        std::lock_guard doc(DocumentLock());
        while (!m_browsePath.empty() && resolvePath(tagSource(), m_browsePath) == nullptr) m_browsePath.pop_back();
        if (const OTagGroup* g = resolvePath(tagSource(), m_browsePath)) {
            std::string path;
            for (const std::string& name : m_browsePath) path += name + ".";
            const auto named = [&](const auto& list) {
                return std::any_of(list.begin(), list.end(),
                                   [&](const auto& e) { return CompareNoCase(e->name, wanted) == 0; });
            };
            // Group names count as well as tags, so a client can also get the id of a branch.
            if (named(g->groups) || named(g->tags)) {
                itemId = utf8ToUtf16(path) + std::u16string(itemDataId);
                return S_OK;
            }
        }
    }
    // Reached when the position has no such name, for instance when a client at the root passes an
    // id from a flat list.
    if (tagSource().findTag(wanted).tag != nullptr) {
        itemId = std::u16string(itemDataId);
        return S_OK;
    }
    return E_FAIL;
}

}  // namespace loomcan::opc
