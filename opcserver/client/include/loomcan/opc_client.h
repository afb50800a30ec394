#pragma once
// libloomcan_opc: OPC DA clients of vestrel-rudido over D-Bus. The proxies carry the COM
// interfaces' method names, arguments (arrays as vectors, out-arguments as references) and
// result codes. A call that cannot reach the server (connection lost, object gone, no
// answer in time) returns RPC_E_DISCONNECTED or RPC_E_TIMEOUT; it never hangs.
//
// Sinks derive from DataCallbackSink, ShutdownSink or AdviseSink; Connection::exportSink puts
// one on the client's connection, and the server calls it there from its own threads. A sink
// answers only the server it was advised to (ConnectionPoint::Advise, Group::DAdvise): the
// unique bus name that owned the server's name at the advise, and other connections of that
// name's process (the bus's record of each caller's process id tells them apart, asked once
// per caller). Calls from anyone else get the
// D-Bus error org.freedesktop.DBus.Error.AccessDenied and never reach the sink; a sink not
// yet advised answers no one. A server that comes back under a new unique name is admitted
// by a new advise. A call whose server died before answering returns RPC_E_DISCONNECTED,
// RPC_E_TIMEOUT only when its time-out ran out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/opc/com/guid.h"
#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/com/time.h"
#include "loomcan/opc/com/variant.h"

#define LOOMCAN_OPC_API __attribute__((visibility("default")))

namespace loomcan::opc::client {

using com::HRESULT;
using DWORD = std::uint32_t;
using OPCHANDLE = std::uint32_t;

inline constexpr HRESULT RPC_E_DISCONNECTED = com::hresultFromBits(0x80010108);
inline constexpr HRESULT RPC_E_TIMEOUT = com::hresultFromBits(0x8001011F);

struct ItemDef {
    std::string accessPath;
    std::string itemId;
    bool active = true;
    OPCHANDLE hClient = 0;
    std::vector<std::uint8_t> blob;
    com::VARTYPE requestedDataType = com::VT_EMPTY;
};
struct ItemResult {
    OPCHANDLE hServer = 0;
    com::VARTYPE canonicalDataType = com::VT_EMPTY;
    DWORD accessRights = 0;
    std::vector<std::uint8_t> blob;
};
struct ItemState {
    OPCHANDLE hClient = 0;
    com::FILETIME timeStamp{};
    std::uint16_t quality = 0;
    com::Variant value;
};
struct ServerStatus {
    com::FILETIME startTime{}, currentTime{}, lastUpdateTime{};
    DWORD serverState = 0, groupCount = 0, bandWidth = 0;
    std::uint16_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    std::string vendorInfo;
};

struct ItemAttributes {
    std::string accessPath;
    std::string itemId;
    bool active = false;
    OPCHANDLE hClient = 0, hServer = 0;
    DWORD accessRights = 0;
    std::vector<std::uint8_t> blob;
    com::VARTYPE requestedDataType = com::VT_EMPTY, canonicalDataType = com::VT_EMPTY;
    DWORD euType = 0;
    com::Variant euInfo;
};
struct ConnectData {
    std::string sinkPath;  // the sink's object path in its client ("/" for none)
    DWORD cookie = 0;
};
// FORMATETC and STGMEDIUM (the medium's global memory block as bytes).
struct FormatEtc {
    std::uint16_t cfFormat = 0;
    std::vector<std::uint8_t> ptd;
    DWORD aspect = 1;  // DVASPECT_CONTENT
    std::int32_t lindex = -1;
    DWORD tymed = 1;  // TYMED_HGLOBAL
};
struct StgMedium {
    DWORD tymed = 0;
    std::vector<std::uint8_t> data;
};

class Connection;
class EnumConnections;
class EnumConnectionPoints;

// A reference to a server-side object; the destructor does not release it (call Release).
class LOOMCAN_OPC_API Unknown {
public:
    Unknown(std::shared_ptr<Connection> connection, std::string path);
    virtual ~Unknown();
    const std::string& path() const noexcept { return m_path; }
    HRESULT QueryInterface(const com::IID& iid, std::string& objectPath);
    HRESULT AddRef(std::uint32_t& count);
    HRESULT Release(std::uint32_t& count);
    HRESULT Release();
    const std::shared_ptr<Connection>& connection() const noexcept { return m_connection; }

protected:
    template <class... Out, class... In>
    HRESULT call(const char* iface, const char* method, std::tuple<Out&...> out, const In&... in);
    // The same from the calling thread on the connection's second bus connection (IOPCSyncIO).
    template <class... Out, class... In>
    HRESULT directCall(const char* iface, const char* method, std::tuple<Out&...> out, const In&... in);
    std::shared_ptr<Connection> m_connection;
    std::string m_path;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class LOOMCAN_OPC_API ConnectionPoint : public Unknown {
public:
    using Unknown::Unknown;
    HRESULT Advise(const std::string& sinkPath, DWORD& cookie);
    HRESULT Unadvise(DWORD cookie);
    HRESULT GetConnectionInterface(com::IID& iid);
    HRESULT GetConnectionPointContainer(std::string& containerPath);
    HRESULT EnumConnections(std::unique_ptr<client::EnumConnections>& connections);
};

class LOOMCAN_OPC_API EnumConnections : public Unknown {
public:
    using Unknown::Unknown;
    HRESULT Next(std::uint32_t celt, std::vector<ConnectData>& connections);
    HRESULT Skip(std::uint32_t celt);
    HRESULT Reset();
    HRESULT Clone(std::unique_ptr<EnumConnections>& copy);
};

class LOOMCAN_OPC_API EnumConnectionPoints : public Unknown {
public:
    using Unknown::Unknown;
    HRESULT Next(std::uint32_t celt, std::vector<std::unique_ptr<ConnectionPoint>>& points);
    HRESULT Skip(std::uint32_t celt);
    HRESULT Reset();
    HRESULT Clone(std::unique_ptr<EnumConnectionPoints>& copy);
};

class LOOMCAN_OPC_API EnumItemAttributes : public Unknown {
public:
    using Unknown::Unknown;
    HRESULT Next(std::uint32_t celt, std::vector<ItemAttributes>& items);
    HRESULT Skip(std::uint32_t celt);
    HRESULT Reset();
    HRESULT Clone(std::unique_ptr<EnumItemAttributes>& copy);
};

class LOOMCAN_OPC_API EnumString : public Unknown {
public:
    using Unknown::Unknown;
    // S_FALSE when fewer than `celt` texts were left.
    HRESULT Next(std::uint32_t celt, std::vector<std::string>& texts);
    HRESULT Skip(std::uint32_t celt);
    HRESULT Reset();
    HRESULT Clone(std::unique_ptr<EnumString>& copy);
};

class LOOMCAN_OPC_API Group : public Unknown {
public:
    using Unknown::Unknown;
    // IOPCGroupStateMgt
    HRESULT GetState(DWORD& updateRate, bool& active, std::string& name, std::int32_t& timeBias, float& deadband,
                     DWORD& lcid, OPCHANDLE& hClientGroup, OPCHANDLE& hServerGroup);
    HRESULT SetState(const DWORD* requestedUpdateRate, DWORD& revisedUpdateRate, const bool* active,
                     const std::int32_t* timeBias, const float* deadband, const DWORD* lcid,
                     const OPCHANDLE* hClientGroup);
    HRESULT SetName(const std::string& name);
    HRESULT CloneGroup(const std::string& name, const com::IID& riid, std::unique_ptr<Group>& group);
    // IOPCItemMgt
    HRESULT AddItems(const std::vector<ItemDef>& items, std::vector<ItemResult>& results, std::vector<HRESULT>& errors);
    HRESULT ValidateItems(const std::vector<ItemDef>& items, bool blobUpdate, std::vector<ItemResult>& results,
                          std::vector<HRESULT>& errors);
    HRESULT RemoveItems(const std::vector<OPCHANDLE>& hServer, std::vector<HRESULT>& errors);
    HRESULT SetActiveState(const std::vector<OPCHANDLE>& hServer, bool active, std::vector<HRESULT>& errors);
    HRESULT SetClientHandles(const std::vector<OPCHANDLE>& hServer, const std::vector<OPCHANDLE>& hClient,
                             std::vector<HRESULT>& errors);
    HRESULT SetDatatypes(const std::vector<OPCHANDLE>& hServer, const std::vector<com::VARTYPE>& types,
                         std::vector<HRESULT>& errors);
    // IOPCSyncIO
    HRESULT Read(DWORD source, const std::vector<OPCHANDLE>& hServer, std::vector<ItemState>& values,
                 std::vector<HRESULT>& errors);
    HRESULT Write(const std::vector<OPCHANDLE>& hServer, const std::vector<com::Variant>& values,
                  std::vector<HRESULT>& errors);
    // IOPCAsyncIO2: the results come to the group's IOPCDataCallback sink.
    HRESULT Read(const std::vector<OPCHANDLE>& hServer, DWORD transactionId, DWORD& cancelId,
                 std::vector<HRESULT>& errors);
    HRESULT Write(const std::vector<OPCHANDLE>& hServer, const std::vector<com::Variant>& values, DWORD transactionId,
                  DWORD& cancelId, std::vector<HRESULT>& errors);
    HRESULT Refresh2(DWORD source, DWORD transactionId, DWORD& cancelId);
    HRESULT Cancel2(DWORD cancelId);
    HRESULT SetEnable(bool enable);
    HRESULT GetEnable(bool& enable);
    // IOPCAsyncIO (DA 1.0): the results come as streams to the IAdviseSink of `connection`.
    HRESULT Read(DWORD connection, DWORD source, const std::vector<OPCHANDLE>& hServer, DWORD& transactionId,
                 std::vector<HRESULT>& errors);
    HRESULT Write(DWORD connection, const std::vector<OPCHANDLE>& hServer, const std::vector<com::Variant>& values,
                  DWORD& transactionId, std::vector<HRESULT>& errors);
    HRESULT Refresh(DWORD connection, DWORD source, DWORD& transactionId);
    HRESULT Cancel(DWORD transactionId);
    // IOPCItemMgt.CreateEnumerator (IID_IEnumOPCItemAttributes)
    HRESULT CreateEnumerator(const com::IID& riid, std::unique_ptr<EnumItemAttributes>& items);
    // IDataObject: DAdvise takes the path of an AdviseSink exported on this connection.
    HRESULT GetData(const FormatEtc& format, StgMedium& medium);
    HRESULT GetDataHere(const FormatEtc& format, StgMedium& medium);
    HRESULT QueryGetData(const FormatEtc& format);
    HRESULT GetCanonicalFormatEtc(const FormatEtc& in, FormatEtc& out);
    HRESULT SetData(const FormatEtc& format, const StgMedium& medium);
    HRESULT EnumFormatEtc(DWORD direction, std::string& enumeratorPath);
    HRESULT DAdvise(const FormatEtc& format, DWORD advf, const std::string& sinkPath, DWORD& connection);
    HRESULT DUnadvise(DWORD connection);
    HRESULT EnumDAdvise(std::string& enumeratorPath);
    // IConnectionPointContainer
    HRESULT FindConnectionPoint(const com::IID& riid, std::unique_ptr<ConnectionPoint>& point);
    HRESULT EnumConnectionPoints(std::unique_ptr<client::EnumConnectionPoints>& points);
};

class LOOMCAN_OPC_API Server : public Unknown {
public:
    using Unknown::Unknown;
    // IOPCServer
    HRESULT AddGroup(const std::string& name, bool active, DWORD requestedUpdateRate, OPCHANDLE hClientGroup,
                     const std::int32_t* timeBias, const float* percentDeadband, DWORD lcid,
                     OPCHANDLE& hServerGroup, DWORD& revisedUpdateRate, const com::IID& riid,
                     std::unique_ptr<Group>& group);
    HRESULT GetErrorString(HRESULT error, DWORD locale, std::string& text);
    HRESULT GetGroupByName(const std::string& name, const com::IID& riid, std::unique_ptr<Group>& group);
    HRESULT GetStatus(ServerStatus& status);
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, bool force);
    // The enumerator's object path (IEnumString for group names: use EnumString on it).
    HRESULT CreateGroupEnumerator(DWORD scope, const com::IID& riid, std::string& enumeratorPath);
    // IOPCCommon
    HRESULT SetLocaleID(DWORD lcid);
    HRESULT GetLocaleID(DWORD& lcid);
    HRESULT QueryAvailableLocaleIDs(std::vector<DWORD>& lcids);
    HRESULT GetErrorString(HRESULT error, std::string& text);
    HRESULT SetClientName(const std::string& name);
    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(DWORD& nameSpaceType);
    HRESULT ChangeBrowsePosition(DWORD direction, const std::string& to);
    HRESULT BrowseOPCItemIDs(DWORD filterType, const std::string& filter, com::VARTYPE dataTypeFilter,
                             DWORD accessRightsFilter, std::unique_ptr<EnumString>& names);
    HRESULT GetItemID(const std::string& itemDataId, std::string& itemId);
    HRESULT BrowseAccessPaths(const std::string& itemId, std::unique_ptr<EnumString>& paths);
    // IOPCItemProperties
    HRESULT QueryAvailableProperties(const std::string& itemId, std::vector<DWORD>& propertyIds,
                                     std::vector<std::string>& descriptions, std::vector<com::VARTYPE>& dataTypes);
    HRESULT GetItemProperties(const std::string& itemId, const std::vector<DWORD>& propertyIds,
                              std::vector<com::Variant>& data, std::vector<HRESULT>& errors);
    HRESULT LookupItemIDs(const std::string& itemId, const std::vector<DWORD>& propertyIds,
                          std::vector<std::string>& newItemIds, std::vector<HRESULT>& errors);
    // IConnectionPointContainer
    HRESULT FindConnectionPoint(const com::IID& riid, std::unique_ptr<ConnectionPoint>& point);
    HRESULT EnumConnectionPoints(std::unique_ptr<client::EnumConnectionPoints>& points);
};

class LOOMCAN_OPC_API DataCallbackSink {
public:
    virtual ~DataCallbackSink() = default;
    virtual HRESULT OnDataChange(DWORD transid, OPCHANDLE hGroup, HRESULT masterQuality, HRESULT masterError,
                                 const std::vector<OPCHANDLE>& clientItems, const std::vector<com::Variant>& values,
                                 const std::vector<std::uint16_t>& qualities,
                                 const std::vector<com::FILETIME>& timeStamps, const std::vector<HRESULT>& errors) = 0;
    virtual HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>&,
                                   const std::vector<com::Variant>&, const std::vector<std::uint16_t>&,
                                   const std::vector<com::FILETIME>&, const std::vector<HRESULT>&) {
        return com::S_OK;
    }
    virtual HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, const std::vector<OPCHANDLE>&,
                                    const std::vector<HRESULT>&) {
        return com::S_OK;
    }
    virtual HRESULT OnCancelComplete(DWORD, OPCHANDLE) { return com::S_OK; }
};

class LOOMCAN_OPC_API ShutdownSink {
public:
    virtual ~ShutdownSink() = default;
    virtual HRESULT ShutdownRequest(const std::string& reason) = 0;
};

// IAdviseSink of the DA 1.0 streams: the stream's clipboard format and its bytes.
class LOOMCAN_OPC_API AdviseSink {
public:
    virtual ~AdviseSink() = default;
    virtual void OnDataChange(std::uint32_t format, const std::vector<std::uint8_t>& stream) = 0;
};

// A server of the registration data ($XDG_DATA_HOME/loomcan/opc-servers.ini).
struct ServerEntry {
    std::string progId;
    std::string description;
    std::string clsid;
    std::string vendor;
    std::string busName;
    std::vector<std::string> categories;  // component category ids
};
LOOMCAN_OPC_API std::vector<ServerEntry> ListServers();

// One connection to the bus with its own event-loop thread (which runs the sinks).
class LOOMCAN_OPC_API Connection : public std::enable_shared_from_this<Connection> {
public:
    // The session bus (or the system bus); null when it cannot be reached.
    static std::shared_ptr<Connection> open(bool systemBus = false);
    ~Connection();

    // IClassFactory at the server's fixed name.
    HRESULT CreateInstance(std::unique_ptr<Server>& server);
    HRESULT LockServer(bool lock);

    // Exports a sink (kept alive by the connection until removeSink); its object path.
    std::string exportSink(std::shared_ptr<DataCallbackSink> sink);
    std::string exportSink(std::shared_ptr<ShutdownSink> sink);
    std::string exportSink(std::shared_ptr<AdviseSink> sink);
    // RegisterClipboardFormat of the server's format registry (0 when it cannot be reached).
    std::uint32_t RegisterClipboardFormat(const std::string& name);
    void removeSink(const std::string& path);

    bool lost() const noexcept;
    // This connection's unique bus name (where its sinks live).
    std::string uniqueName() const;
    void setCallTimeout(std::chrono::milliseconds timeout) noexcept { m_timeout = timeout; }
    std::chrono::milliseconds callTimeout() const noexcept { return m_timeout; }

    struct Impl;
    Impl& impl() noexcept { return *m_impl; }

private:
    Connection();
    std::unique_ptr<Impl> m_impl;
    std::chrono::milliseconds m_timeout{10000};
};

}  // namespace loomcan::opc::client
