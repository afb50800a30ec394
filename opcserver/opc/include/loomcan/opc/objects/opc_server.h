#pragma once
// The OPC server object: one per client connection. OPCServerBase implements the interface
// methods (argument checks, result arrays, ServerLock, the group map); OPCServer answers the
// Do... hooks from the configuration document.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loomcan/opc/objects/connection_point.h"
#include "loomcan/opc/objects/interfaces.h"
#include "loomcan/opc/objects/tag_source.h"
#include "loomcan/opc/objects/update_scheduler.h"

namespace loomcan::opc {

class OPCGroupBase;

// "(RIVARI) Vestrel.CAN DA Server."
extern const char16_t kVendorInfo[];

// The text of a known result code, or null.
const char* knownErrorText(HRESULT code) noexcept;

// Whole-text match: "?" any one character, "*" any run, "#" one digit, "[abc]" / "[a-z]" one
// of, "[!...]" none of; anything else matches itself. Without `caseSensitive` both sides
// are compared upper-cased (ASCII).
bool MatchPattern(std::u16string_view text, std::u16string_view pattern, bool caseSensitive);

// The groups one client may have in all its server objects together, and the one scheduler
// that updates them all.
class GroupBudget {
public:
    explicit GroupBudget(std::size_t limit) : m_limit(limit) {}
    std::shared_ptr<UpdateScheduler> scheduler() {
        std::lock_guard lock(m_schedulerLock);
        if (!m_scheduler) m_scheduler = std::make_shared<UpdateScheduler>();
        return m_scheduler;
    }
    // One group more, unless the client has its limit.
    bool take() noexcept {
        std::size_t used = m_used.load();
        do {
            if (used >= m_limit) return false;
        } while (!m_used.compare_exchange_weak(used, used + 1));
        return true;
    }
    void give(std::size_t n = 1) noexcept { m_used.fetch_sub(n); }
    std::size_t used() const noexcept { return m_used.load(); }

private:
    const std::size_t m_limit;
    std::atomic<std::size_t> m_used{0};
    std::mutex m_schedulerLock;
    std::shared_ptr<UpdateScheduler> m_scheduler;  // guarded by m_schedulerLock
};

class OPCServerBase : public com::ComObject<IOPCServer, IOPCCommon, IOPCBrowseServerAddressSpace, IOPCItemProperties,
                                            IConnectionPointContainer> {
public:
    explicit OPCServerBase(TagSource& source);

    // IOPCServer
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                     const std::int32_t* pTimeBias, const float* pPercentDeadband, DWORD dwLCID,
                     OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, const IID& riid, IUnknown** ppUnk) override;
    HRESULT GetErrorString(HRESULT dwError, DWORD dwLocale, LPWSTR* ppString) override;
    HRESULT GetGroupByName(LPCWSTR szName, const IID& riid, IUnknown** ppUnk) override;
    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) override;
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override;
    HRESULT CreateGroupEnumerator(DWORD dwScope, const IID& riid, IUnknown** ppUnk) override;
    // IOPCCommon
    HRESULT SetLocaleID(DWORD dwLcid) override;
    HRESULT GetLocaleID(DWORD* pdwLcid) override;
    HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, DWORD** pdwLcid) override;
    HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) override;
    HRESULT SetClientName(LPCWSTR szName) override;
    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(DWORD* pNameSpaceType) override;
    HRESULT ChangeBrowsePosition(DWORD dwBrowseDirection, LPCWSTR szString) override;
    HRESULT BrowseOPCItemIDs(DWORD dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                             DWORD dwAccessRightsFilter, IEnumString** ppIEnumString) override;
    HRESULT GetItemID(LPCWSTR szItemDataID, LPWSTR* szItemID) override;
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) override;
    // IOPCItemProperties
    HRESULT QueryAvailableProperties(LPCWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                     LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override;
    HRESULT GetItemProperties(LPCWSTR szItemID, DWORD dwCount, const DWORD* pdwPropertyIDs, Variant** ppvData,
                              HRESULT** ppErrors) override;
    HRESULT LookupItemIDs(LPCWSTR szItemID, DWORD dwCount, const DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                          HRESULT** ppErrors) override;
    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) override;

    // The program's shutdown notice: IOPCShutdown::ShutdownRequest on every sink in list order.
    void ServerShutdown(std::string_view reason);
    // Cuts every group off from its clients and drops the map (the program's shutdown, and
    // the last Release).
    void DisconnectGroups();

    // For the groups.
    TagSource& tagSource() noexcept { return m_source; }
    bool hasGroupNamed(std::u16string_view name, const OPCGroupBase* except);
    void setLastUpdateTime(FILETIME time);
    std::size_t groupCount();
    // The budget this server's groups count against (before its first group); none: no limit.
    void setGroupBudget(std::shared_ptr<GroupBudget> budget) { m_budget = std::move(budget); }
    // The scheduler that updates this server's groups: the client's (with a budget) or its own.
    std::shared_ptr<UpdateScheduler> updateScheduler();

protected:
    ~OPCServerBase() override;

    virtual HRESULT DoQueryNumProperties(const tagdb::OTag& tag, DWORD& count) = 0;
    virtual HRESULT DoQueryAvailableProperties(const tagdb::OTag& tag, DWORD count, DWORD* ids, LPWSTR* descriptions,
                                               VARTYPE* types) = 0;
    virtual HRESULT DoGetItemProperties(tagdb::OTag& tag, DWORD count, const DWORD* ids, Variant* values,
                                        HRESULT* errors) = 0;
    virtual HRESULT DoLookupItemIDs();
    virtual HRESULT DoGetStatus(OPCSERVERSTATUS& status) = 0;
    virtual HRESULT DoGetErrorString(HRESULT code, std::u16string& text);
    virtual OPCGroupBase* DoAddGroup();
    virtual HRESULT DoQueryOrganization(DWORD& type) = 0;
    virtual HRESULT DoChangeBrowsePosition(DWORD direction, std::u16string_view text) = 0;
    virtual HRESULT DoBrowseOPCItemIDs(DWORD filterType, std::u16string_view filter, IEnumString** ppEnum) = 0;
    virtual HRESULT DoGetItemID(std::u16string_view itemDataId, std::u16string& itemId) = 0;
    virtual HRESULT DoBrowseAccessPaths();

    std::recursive_mutex m_serverLock;  // ServerLock
    // Guarded by m_serverLock:
    std::map<OPCHANDLE, OPCGroupBase*> m_groups;  // one reference each
    OPCHANDLE m_nextGroupHandle = 1;
    FILETIME m_lastUpdateTime{};
    DWORD m_localeId = com::LOCALE_SYSTEM_DEFAULT;
    std::u16string m_clientName;

private:
    std::u16string uniqueGroupName();
    HRESULT errorText(HRESULT code, LPWSTR* ppString);

    TagSource& m_source;
    std::shared_ptr<GroupBudget> m_budget;  // set before the first group
    std::mutex m_schedulerLock;
    std::shared_ptr<UpdateScheduler> m_scheduler;  // guarded by m_schedulerLock (without a budget)
    ConnectionPoint<IOPCShutdown> m_shutdownPoint;
};

class OPCServer final : public OPCServerBase {
public:
    explicit OPCServer(TagSource& source = documentTagSource());

protected:
    HRESULT DoQueryNumProperties(const tagdb::OTag& tag, DWORD& count) override;
    HRESULT DoQueryAvailableProperties(const tagdb::OTag& tag, DWORD count, DWORD* ids, LPWSTR* descriptions,
                                       VARTYPE* types) override;
    HRESULT DoGetItemProperties(tagdb::OTag& tag, DWORD count, const DWORD* ids, Variant* values,
                                HRESULT* errors) override;
    HRESULT DoGetStatus(OPCSERVERSTATUS& status) override;
    HRESULT DoQueryOrganization(DWORD& type) override;
    HRESULT DoChangeBrowsePosition(DWORD direction, std::u16string_view text) override;
    HRESULT DoBrowseOPCItemIDs(DWORD filterType, std::u16string_view filter, IEnumString** ppEnum) override;
    HRESULT DoGetItemID(std::u16string_view itemDataId, std::u16string& itemId) override;

private:
    // The browse position as the names of the groups from the root down. It is resolved
    // against the live tree at each use, so a deleted group moves it up to what is left.
    std::vector<std::string> m_browsePath;
};

}  // namespace loomcan::opc
