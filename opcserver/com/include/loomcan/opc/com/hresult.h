/*
 * Supplies the numeric vocabulary shared by the interfaces of this layer: result codes, OPC
 * quality bits, and the enumeration values and flags passed as parameters. Results are signed
 * 32-bit numbers, so success or failure is read from the sign alone, while the exact code says
 * why. The other constants are plain unsigned integers instead of enum types, so the compiler does
 * not notice a value from one group being passed where another is expected.
 */
#pragma once
// Result codes and the small OPC DA enumerations of the COM-like layer. The values are the
// published ones: clients compare them numerically, and they travel as 32-bit words.

#include <cstdint>

namespace loomcan::com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

// A 32-bit code as published (severity bit 31, facility in bits 16-26, code below).
constexpr HRESULT hresultFromBits(std::uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }
// Any non-negative code passes, including S_FALSE and the OPC_S_ codes; a caller that needs full
// success must compare with S_OK.
constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
// Bit 31 is the sign bit: 0x80004005 becomes a negative number and counts as failure, while
// 0x0004000D stays positive.
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }

// COM
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = hresultFromBits(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = hresultFromBits(0x80004002);
inline constexpr HRESULT E_POINTER = hresultFromBits(0x80004003);
inline constexpr HRESULT E_ABORT = hresultFromBits(0x80004004);
inline constexpr HRESULT E_FAIL = hresultFromBits(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hresultFromBits(0x8000FFFF);
// Codes starting with 0x8007 carry a Win32 error number in the low 16 bits: here 5, access denied,
// and in E_INVALIDARG 0x57, which is 87.
inline constexpr HRESULT E_ACCESSDENIED = hresultFromBits(0x80070005);
inline constexpr HRESULT E_HANDLE = hresultFromBits(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = hresultFromBits(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = hresultFromBits(0x80070057);

// Facility 4, seen in 0x8004xxxx, is for codes whose meaning belongs to the interface that returns
// them, so read such a code together with the call that produced it.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = hresultFromBits(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = hresultFromBits(0x80040111);

inline constexpr HRESULT CONNECT_E_NOCONNECTION = hresultFromBits(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = hresultFromBits(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = hresultFromBits(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = hresultFromBits(0x80040203);

inline constexpr HRESULT OLE_E_ADVF = hresultFromBits(0x80040001);
inline constexpr HRESULT OLE_E_ENUM_NOMORE = hresultFromBits(0x80040002);
inline constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = hresultFromBits(0x80040003);
inline constexpr HRESULT OLE_E_NOCONNECTION = hresultFromBits(0x80040004);
inline constexpr HRESULT OLE_E_NOTRUNNING = hresultFromBits(0x80040005);

inline constexpr HRESULT DV_E_FORMATETC = hresultFromBits(0x80040064);
inline constexpr HRESULT DV_E_DVTARGETDEVICE = hresultFromBits(0x80040065);
inline constexpr HRESULT DV_E_STGMEDIUM = hresultFromBits(0x80040066);
inline constexpr HRESULT DV_E_STATDATA = hresultFromBits(0x80040067);
inline constexpr HRESULT DV_E_LINDEX = hresultFromBits(0x80040068);
inline constexpr HRESULT DV_E_TYMED = hresultFromBits(0x80040069);
inline constexpr HRESULT DV_E_CLIPFORMAT = hresultFromBits(0x8004006A);
inline constexpr HRESULT DV_E_DVASPECT = hresultFromBits(0x8004006B);
// The severity bit is clear, so this is a success code despite standing among the DV_E_ errors.
inline constexpr HRESULT DATA_S_SAMEFORMATETC = hresultFromBits(0x00040130);

inline constexpr HRESULT DISP_E_TYPEMISMATCH = hresultFromBits(0x80020005);
inline constexpr HRESULT DISP_E_BADVARTYPE = hresultFromBits(0x80020008);
inline constexpr HRESULT DISP_E_OVERFLOW = hresultFromBits(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = hresultFromBits(0x8002000B);

// OPC Data Access 1.0/2.0
inline constexpr HRESULT OPC_E_INVALIDHANDLE = hresultFromBits(0xC0040001);
// OPC errors set bit 30 as well as bit 31. That bit alone separates this code, 0xC0040004, from
// OLE_E_NOCONNECTION, 0x80040004, so compare the whole word and not just the low 16 bits.
inline constexpr HRESULT OPC_E_BADTYPE = hresultFromBits(0xC0040004);
inline constexpr HRESULT OPC_E_PUBLIC = hresultFromBits(0xC0040005);
inline constexpr HRESULT OPC_E_BADRIGHTS = hresultFromBits(0xC0040006);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = hresultFromBits(0xC0040007);
inline constexpr HRESULT OPC_E_INVALIDITEMID = hresultFromBits(0xC0040008);
inline constexpr HRESULT OPC_E_INVALIDFILTER = hresultFromBits(0xC0040009);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = hresultFromBits(0xC004000A);
inline constexpr HRESULT OPC_E_RANGE = hresultFromBits(0xC004000B);
inline constexpr HRESULT OPC_E_DUPLICATENAME = hresultFromBits(0xC004000C);
// The three OPC_S_ codes share the numbering of the errors around them but have bit 31 clear, so
// SUCCEEDED accepts them. Callers must look at the exact code to learn that a rate or value was
// adjusted.
inline constexpr HRESULT OPC_S_UNSUPPORTEDRATE = hresultFromBits(0x0004000D);
inline constexpr HRESULT OPC_S_CLAMP = hresultFromBits(0x0004000E);
inline constexpr HRESULT OPC_S_INUSE = hresultFromBits(0x0004000F);
inline constexpr HRESULT OPC_E_INVALIDCONFIGFILE = hresultFromBits(0xC0040010);
inline constexpr HRESULT OPC_E_NOTFOUND = hresultFromBits(0xC0040011);
inline constexpr HRESULT OPC_E_INVALID_PID = hresultFromBits(0xC0040203);

// OPC quality word: QQSSSSLL (quality, substatus, limit).
inline constexpr std::uint16_t OPC_QUALITY_MASK = 0xC0;
// Covers quality and substatus but drops the limit bits. For 0xD9, this mask gives 0xD8 (local
// override), OPC_QUALITY_MASK gives 0xC0 (good) and OPC_LIMIT_MASK gives 0x01 (low).
inline constexpr std::uint16_t OPC_STATUS_MASK = 0xFC;
inline constexpr std::uint16_t OPC_LIMIT_MASK = 0x03;
// Bad is zero, so no bit test can detect it; mask with OPC_QUALITY_MASK and compare for equality.
inline constexpr std::uint16_t OPC_QUALITY_BAD = 0x00;
inline constexpr std::uint16_t OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr std::uint16_t OPC_QUALITY_GOOD = 0xC0;
// From here to 0x1C the values are substatuses of bad quality. They step by 4 because the two
// lowest bits belong to the limit, and masking any of them with 0xC0 gives 0.
inline constexpr std::uint16_t OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr std::uint16_t OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr std::uint16_t OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr std::uint16_t OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr std::uint16_t OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr std::uint16_t OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr std::uint16_t OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
// This is uncertain quality 0x40 plus substatus 0x04. The same substatus bits under bad quality
// mean a configuration error, so a substatus has meaning only along with its quality bits.
inline constexpr std::uint16_t OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr std::uint16_t OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr std::uint16_t OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr std::uint16_t OPC_QUALITY_SUB_NORMAL = 0x58;
inline constexpr std::uint16_t OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
inline constexpr std::uint16_t OPC_LIMIT_OK = 0x00;
inline constexpr std::uint16_t OPC_LIMIT_LOW = 0x01;
inline constexpr std::uint16_t OPC_LIMIT_HIGH = 0x02;
// Has both the low and high bits set, so compare the masked limit for equality; testing for
// OPC_LIMIT_LOW by bit would also match a constant.
inline constexpr std::uint16_t OPC_LIMIT_CONST = 0x03;

// Access rights of an item.
inline constexpr std::uint32_t OPC_READABLE = 1;
// Access rights are bit flags: a value of 3 means both readable and writeable.
inline constexpr std::uint32_t OPC_WRITEABLE = 2;

// OPCDATASOURCE
inline constexpr std::uint32_t OPC_DS_CACHE = 1;
inline constexpr std::uint32_t OPC_DS_DEVICE = 2;

// OPCNAMESPACETYPE (the published spelling of HIERARCHIAL)
inline constexpr std::uint32_t OPC_NS_HIERARCHIAL = 1;
inline constexpr std::uint32_t OPC_NS_FLAT = 2;
// OPCBROWSEDIRECTION
inline constexpr std::uint32_t OPC_BROWSE_UP = 1;
inline constexpr std::uint32_t OPC_BROWSE_DOWN = 2;
inline constexpr std::uint32_t OPC_BROWSE_TO = 3;
// OPCBROWSETYPE
inline constexpr std::uint32_t OPC_BRANCH = 1;
inline constexpr std::uint32_t OPC_LEAF = 2;
// An enumeration value and not a set of flags, although 3 equals OPC_BRANCH | OPC_LEAF. It also
// differs from OPC_NS_FLAT, which is 2.
inline constexpr std::uint32_t OPC_FLAT = 3;
// OPCEUTYPE
inline constexpr std::uint32_t OPC_NOENUM = 0;
inline constexpr std::uint32_t OPC_ANALOG = 1;
inline constexpr std::uint32_t OPC_ENUMERATED = 2;
// OPCSERVERSTATE
inline constexpr std::uint32_t OPC_STATUS_RUNNING = 1;
inline constexpr std::uint32_t OPC_STATUS_FAILED = 2;
inline constexpr std::uint32_t OPC_STATUS_NOCONFIG = 3;
inline constexpr std::uint32_t OPC_STATUS_SUSPENDED = 4;
inline constexpr std::uint32_t OPC_STATUS_TEST = 5;
// OPCENUMSCOPE
inline constexpr std::uint32_t OPC_ENUM_PRIVATE_CONNECTIONS = 1;
inline constexpr std::uint32_t OPC_ENUM_PUBLIC_CONNECTIONS = 2;
inline constexpr std::uint32_t OPC_ENUM_ALL_CONNECTIONS = 3;
inline constexpr std::uint32_t OPC_ENUM_PRIVATE = 4;
inline constexpr std::uint32_t OPC_ENUM_PUBLIC = 5;
inline constexpr std::uint32_t OPC_ENUM_ALL = 6;

// Item property ids
inline constexpr std::uint32_t OPC_PROP_CDT = 1;
inline constexpr std::uint32_t OPC_PROP_VALUE = 2;
inline constexpr std::uint32_t OPC_PROP_QUALITY = 3;
inline constexpr std::uint32_t OPC_PROP_TIME = 4;
inline constexpr std::uint32_t OPC_PROP_RIGHTS = 5;
inline constexpr std::uint32_t OPC_PROP_SCANRATE = 6;
// Property ids are sparse, jumping from 6 to 100, so they cannot serve as array indexes.
inline constexpr std::uint32_t OPC_PROP_UNIT = 100;
inline constexpr std::uint32_t OPC_PROP_DESC = 101;
inline constexpr std::uint32_t OPC_PROP_HIEU = 102;
inline constexpr std::uint32_t OPC_PROP_LOEU = 103;

// Data transfer: storage medium kinds, aspects, advise flags.
inline constexpr std::uint32_t TYMED_NULL = 0;
// Medium kinds are single bits, so one request can accept several: TYMED_HGLOBAL | TYMED_ISTREAM
// is 5. A medium actually delivered holds one kind.
inline constexpr std::uint32_t TYMED_HGLOBAL = 1;
inline constexpr std::uint32_t TYMED_FILE = 2;
inline constexpr std::uint32_t TYMED_ISTREAM = 4;
inline constexpr std::uint32_t TYMED_ISTORAGE = 8;
inline constexpr std::uint32_t DVASPECT_CONTENT = 1;
inline constexpr std::uint32_t ADVF_NODATA = 1;
inline constexpr std::uint32_t ADVF_PRIMEFIRST = 2;
// Advise flags combine by OR, for example ADVF_PRIMEFIRST | ADVF_ONLYONCE is 6.
inline constexpr std::uint32_t ADVF_ONLYONCE = 4;

// The locale ids the server speaks of.
inline constexpr std::uint32_t LOCALE_SYSTEM_DEFAULT = 0x0800;
// Decimal 1033 is 0x0409; the default above is written in hexadecimal and equals 2048.
inline constexpr std::uint32_t LOCALE_ENGLISH_US = 1033;

}  // namespace loomcan::com
