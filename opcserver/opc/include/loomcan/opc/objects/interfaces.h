/*
 * Declares the abstract interfaces through which clients and server objects talk, and the records
 * passed between them; apart from default values there is no behaviour here. Each interface
 * carries its id as kIid, so a template can get the id from the type, as ConnectionPoint does with
 * its sink. A client gets a group from the server, adds items to it and receives server handles,
 * which the read and write calls then take. Asynchronous results travel back through interfaces
 * that the client implements. Many calls report at two levels, with one result for the call and an
 * array with one error per item.
 */
#pragma once
// The OPC Data Access 1.0/2.0 custom interfaces and the connection-point interfaces of the
// server and group objects, with their records. Texts that cross an interface are UTF-16
// (LPCWSTR in, task-allocated LPWSTR out); per-item arrays returned to a caller are
// task-allocated (see task_memory.h). Handles are opaque 32-bit numbers.

#include <cstdint>

#include "loomcan/opc/com/guid.h"
#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/com/memory.h"
#include "loomcan/opc/com/time.h"
#include "loomcan/opc/com/unknown.h"
#include "loomcan/opc/com/variant.h"

namespace loomcan::opc {

using com::FILETIME;
using com::HRESULT;
using com::IID;
using com::IUnknown;
using com::ULONG;
using com::Variant;
using com::VARTYPE;

using OPCHANDLE = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;

// Records, fields in the standard's order.
struct OPCITEMDEF {
    // The pointers in this record are const: the callee reads the caller's texts and blob and does
    // not take them over.
    LPCWSTR szAccessPath = nullptr;
    LPCWSTR szItemID = nullptr;
    BOOL bActive = 0;
    // Chosen by the client and meaningful to it alone. It comes back with values and callbacks,
    // which is how the client finds its own item again.
    OPCHANDLE hClient = 0;
    // Length of pBlob in bytes; 0 goes with a null pointer.
    DWORD dwBlobSize = 0;
    const std::uint8_t* pBlob = nullptr;
    // VT_EMPTY asks for the item's canonical type, that is, for no conversion.
    VARTYPE vtRequestedDataType = com::VT_EMPTY;
    std::uint16_t wReserved = 0;
};

// Given back per item by AddItems and ValidateItems. The array runs parallel to the error array,
// so entry i counts only if error i is a success.
struct OPCITEMRESULT {
    // The server's own name for the item, which later calls expect in phServer. It must not be
    // mixed up with hClient, which has the same C++ type, so the compiler will not notice a swap.
    OPCHANDLE hServer = 0;
    VARTYPE vtCanonicalDataType = com::VT_EMPTY;
    std::uint16_t wReserved = 0;
    // Reading and writing are separate bits, so one item can allow both.
    DWORD dwAccessRights = 0;
    DWORD dwBlobSize = 0;
    std::uint8_t* pBlob = nullptr;
};

// One value with its quality and time. The quality says whether the value can be relied on, so the
// two are read together.
struct OPCITEMSTATE {
    OPCHANDLE hClient = 0;
    FILETIME ftTimeStamp{};
    std::uint16_t wQuality = 0;
    std::uint16_t wReserved = 0;
    // A variant can own a text or an array, so each one has to be cleared before the block holding
    // these records is freed.
    Variant vDataValue;
};

struct OPCSERVERSTATUS {
    FILETIME ftStartTime{};
    FILETIME ftCurrentTime{};
    FILETIME ftLastUpdateTime{};
    DWORD dwServerState = 0;
    DWORD dwGroupCount = 0;
    DWORD dwBandWidth = 0;
    std::uint16_t wMajorVersion = 0;
    std::uint16_t wMinorVersion = 0;
    std::uint16_t wBuildNumber = 0;
    std::uint16_t wReserved = 0;
    // To be freed before the record itself, which holds the pointer to it.
    LPWSTR szVendorInfo = nullptr;  // task-allocated
};

// Describes one item of a group in full, with both handles and both types side by side. The texts
// and the blob hang off the record, so they are freed before the array.
struct OPCITEMATTRIBUTES {
    LPWSTR szAccessPath = nullptr;  // task-allocated
    LPWSTR szItemID = nullptr;      // task-allocated
    BOOL bActive = 0;
    OPCHANDLE hClient = 0;
    OPCHANDLE hServer = 0;
    DWORD dwAccessRights = 0;
    DWORD dwBlobSize = 0;
    std::uint8_t* pBlob = nullptr;
    VARTYPE vtRequestedDataType = com::VT_EMPTY;
    VARTYPE vtCanonicalDataType = com::VT_EMPTY;
    // Tells how to read vEUInfo: limits for analog units, a list of names for enumerated ones,
    // nothing otherwise.
    DWORD dwEUType = 0;
    Variant vEUInfo;
};

struct CONNECTDATA {
    IUnknown* pUnk = nullptr;  // one reference, released by the receiver
    // The value Advise gave out, so a connection found by enumeration can be ended with Unadvise.
    DWORD dwCookie = 0;
};

// Enumerators
struct IEnumString : IUnknown {
    static constexpr const IID& kIid = com::IID_IEnumString;
    // The caller supplies the array, but each text placed in it is a separate allocation that the
    // caller frees.
    virtual HRESULT Next(ULONG celt, LPWSTR* rgelt, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumString** ppEnum) = 0;
};

// Declared ahead because the enumerator and the connection point below mention these types before
// their definitions.
struct IConnectionPoint;
struct IConnectionPointContainer;

// Differs from IEnumConnectionPoints only in the item type and the id, which lets SnapshotEnum
// implement both from one template. A method added to one of them would break that.
struct IEnumConnections : IUnknown {
    static constexpr const IID& kIid = com::IID_IEnumConnections;
    virtual HRESULT Next(ULONG celt, CONNECTDATA* rgcd, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
    static constexpr const IID& kIid = com::IID_IEnumConnectionPoints;
    virtual HRESULT Next(ULONG celt, IConnectionPoint** rgcp, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

// Advise and Unadvise form a pair, joined by the cookie. The sink arrives as a plain IUnknown and
// the point asks it for the interface it needs, so an unsuitable sink can be turned down at Advise
// and not at the first callback.
struct IConnectionPoint : IUnknown {
    static constexpr const IID& kIid = com::IID_IConnectionPoint;
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

// The starting point for a client that wants callbacks: it looks up the point by the id of the
// callback interface and then calls Advise on it.
struct IConnectionPointContainer : IUnknown {
    static constexpr const IID& kIid = com::IID_IConnectionPointContainer;
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) = 0;
};

// Server
struct IOPCServer : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCServer;
    // The requested rate is a wish, and the rate the server settles on is written to
    // pRevisedUpdateRate. Time bias and deadband are passed by pointer so that null can mean "not
    // given", which a plain 0 could not.
    virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                             const std::int32_t* pTimeBias, const float* pPercentDeadband, DWORD dwLCID,
                             OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, const IID& riid, IUnknown** ppUnk) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, DWORD dwLocale, LPWSTR* ppString) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR szName, const IID& riid, IUnknown** ppUnk) = 0;
    virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    // Takes the handle from AddGroup, not an interface pointer. References the client still holds
    // are a separate matter, and bForce says whether the group goes in spite of them.
    virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    // riid selects what is listed: group names or group objects.
    virtual HRESULT CreateGroupEnumerator(DWORD dwScope, const IID& riid, IUnknown** ppUnk) = 0;
};

// Holds settings of one client's session. The locale set here applies to GetErrorString below,
// which for that reason takes no locale, unlike the method of the same name in IOPCServer.
struct IOPCCommon : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCCommon;
    virtual HRESULT SetLocaleID(DWORD dwLcid) = 0;
    virtual HRESULT GetLocaleID(DWORD* pdwLcid) = 0;
    virtual HRESULT QueryAvailableLocaleIDs(DWORD* pdwCount, DWORD** pdwLcid) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, LPWSTR* ppString) = 0;
    virtual HRESULT SetClientName(LPCWSTR szName) = 0;
};

// Browsing has a current position that ChangeBrowsePosition moves and BrowseOPCItemIDs lists from,
// so the result of a call depends on the calls made before it.
struct IOPCBrowseServerAddressSpace : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCBrowseServerAddressSpace;
    virtual HRESULT QueryOrganization(DWORD* pNameSpaceType) = 0;
    virtual HRESULT ChangeBrowsePosition(DWORD dwBrowseDirection, LPCWSTR szString) = 0;
    virtual HRESULT BrowseOPCItemIDs(DWORD dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                                     DWORD dwAccessRightsFilter, IEnumString** ppIEnumString) = 0;
    // Turns a name listed at the current position into the full item id that AddItems expects.
    virtual HRESULT GetItemID(LPCWSTR szItemDataID, LPWSTR* szItemID) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) = 0;
};

// Works directly on item ids, with no group needed. The query returns three parallel arrays of
// *pdwCount entries, and the ids among them are what the other two methods take.
struct IOPCItemProperties : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCItemProperties;
    virtual HRESULT QueryAvailableProperties(LPCWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                             LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) = 0;
    virtual HRESULT GetItemProperties(LPCWSTR szItemID, DWORD dwCount, const DWORD* pdwPropertyIDs, Variant** ppvData,
                                      HRESULT** ppErrors) = 0;
    virtual HRESULT LookupItemIDs(LPCWSTR szItemID, DWORD dwCount, const DWORD* pdwPropertyIDs,
                                  LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) = 0;
};

// Implemented by the client and called by the server, the reverse of the server interfaces above.
// It is registered through the server's connection point.
struct IOPCShutdown : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCShutdown;
    virtual HRESULT ShutdownRequest(LPCWSTR szReason) = 0;
};

// Group
struct IOPCGroupStateMgt : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCGroupStateMgt;
    virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, std::int32_t* pTimeBias,
                             float* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) = 0;
    // The settings come in by pointer, and null leaves a setting as it is, so one can be changed
    // without knowing the rest.
    virtual HRESULT SetState(const DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, const BOOL* pActive,
                             const std::int32_t* pTimeBias, const float* pPercentDeadband, const DWORD* pLCID,
                             const OPCHANDLE* phClientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR szName) = 0;
    virtual HRESULT CloneGroup(LPCWSTR szName, const IID& riid, IUnknown** ppUnk) = 0;
};

// The item methods take arrays and report one error per item, so a bad handle does not stop the
// others and the call then returns S_FALSE. ValidateItems makes the checks of AddItems without
// adding anything.
struct IOPCItemMgt : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCItemMgt;
    virtual HRESULT AddItems(DWORD dwCount, const OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) = 0;
    virtual HRESULT ValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
    virtual HRESULT RemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
    virtual HRESULT SetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) = 0;
    virtual HRESULT SetClientHandles(DWORD dwCount, const OPCHANDLE* phServer, const OPCHANDLE* phClient,
                                     HRESULT** ppErrors) = 0;
    virtual HRESULT SetDatatypes(DWORD dwCount, const OPCHANDLE* phServer, const VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) = 0;
    virtual HRESULT CreateEnumerator(const IID& riid, IUnknown** ppUnk) = 0;
};

// Unlike the enumerators above, Next returns an array allocated by the callee, hence the double
// pointer, and the caller frees it together with the texts in its records.
struct IEnumOPCItemAttributes : IUnknown {
    static constexpr const IID& kIid = com::IID_IEnumOPCItemAttributes;
    virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnum) = 0;
};

// Both calls return once the work is done, so a read from the device can take much longer than one
// from the cache; dwSource chooses between the two.
struct IOPCSyncIO : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCSyncIO;
    virtual HRESULT Read(DWORD dwSource, DWORD dwNumItems, const OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                         HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                          HRESULT** ppErrors) = 0;
};

// The older asynchronous style: dwConnection is the number DAdvise returned, the server makes up
// the transaction id, and results arrive at an IAdviseSink.
struct IOPCAsyncIO : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCAsyncIO;
    virtual HRESULT Read(DWORD dwConnection, DWORD dwSource, DWORD dwNumItems, const OPCHANDLE* phServer,
                         DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwConnection, DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                          DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT Refresh(DWORD dwConnection, DWORD dwSource, DWORD* pTransactionID) = 0;
    virtual HRESULT Cancel(DWORD dwTransactionID) = 0;
};

// The newer style: the client picks dwTransactionID and gets it back in the callback, while the
// server returns a separate id that is used only for Cancel2. Results arrive through
// IOPCDataCallback.
struct IOPCAsyncIO2 : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCAsyncIO2;
    virtual HRESULT Read(DWORD dwNumItems, const OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                         HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwNumItems, const OPCHANDLE* phServer, const Variant* pItemValues,
                          DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT Refresh2(DWORD dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
    virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    // Switches the regular data-change callbacks on or off. Completions of reads and writes are
    // not affected.
    virtual HRESULT SetEnable(BOOL bEnable) = 0;
    virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
};

// The callback returns nothing, so a sink has no way to report a failure to the server.
struct IAdviseSink : IUnknown {
    static constexpr const IID& kIid = com::IID_IAdviseSink;
    // The medium stays the caller's: the sink reads it during the call.
    virtual void OnDataChange(const com::FORMATETC* pFormatetc, const com::STGMEDIUM* pStgmed) = 0;
};

struct IDataObject : IUnknown {
    static constexpr const IID& kIid = com::IID_IDataObject;
    virtual HRESULT GetData(const com::FORMATETC* pformatetcIn, com::STGMEDIUM* pmedium) = 0;
    virtual HRESULT GetDataHere(const com::FORMATETC* pformatetc, com::STGMEDIUM* pmedium) = 0;
    virtual HRESULT QueryGetData(const com::FORMATETC* pformatetc) = 0;
    virtual HRESULT GetCanonicalFormatEtc(const com::FORMATETC* pformatectIn, com::FORMATETC* pformatetcOut) = 0;
    // fRelease settles who frees the medium: when it is nonzero and the call succeeds, ownership
    // passes to the callee.
    virtual HRESULT SetData(const com::FORMATETC* pformatetc, com::STGMEDIUM* pmedium, BOOL fRelease) = 0;
    virtual HRESULT EnumFormatEtc(DWORD dwDirection, IUnknown** ppenumFormatEtc) = 0;
    // The format chosen here decides which kind of stream the sink will receive, so a client that
    // wants several kinds makes one connection for each.
    virtual HRESULT DAdvise(const com::FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                            DWORD* pdwConnection) = 0;
    virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
    virtual HRESULT EnumDAdvise(IUnknown** ppenumAdvise) = 0;
};

// Implemented by the client and registered through the group's connection point. The arrays run
// parallel with dwCount entries each and stay the server's, so a sink copies what it wants to keep
// before returning.
struct IOPCDataCallback : IUnknown {
    static constexpr const IID& kIid = com::IID_IOPCDataCallback;
    virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                                 DWORD dwCount, const OPCHANDLE* phClientItems, const Variant* pvValues,
                                 const std::uint16_t* pwQualities, const FILETIME* pftTimeStamps,
                                 const HRESULT* pErrors) = 0;
    virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                                   DWORD dwCount, const OPCHANDLE* phClientItems, const Variant* pvValues,
                                   const std::uint16_t* pwQualities, const FILETIME* pftTimeStamps,
                                   const HRESULT* pErrors) = 0;
    // Carries no values: a finished write is reported by client handle and error alone.
    virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                                    const OPCHANDLE* pClienthandles, const HRESULT* pErrors) = 0;
    virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

}  // namespace loomcan::opc
