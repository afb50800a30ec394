#pragma once
// The byte layout of the shared region. Processes built separately map the same bytes, so
// every offset here is an interface: the static_asserts pin them.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace loomcan::hub {

static_assert(std::endian::native == std::endian::little, "the region is little-endian and mapped as is");

inline constexpr std::size_t kPorts = 50;
inline constexpr std::size_t kSlotsPerRing = 1000;
inline constexpr std::size_t kSlotBytes = 50;
inline constexpr std::size_t kTableEntries = 50;
inline constexpr std::size_t kEntryBytes = 12;
inline constexpr std::size_t kMailboxBytes = 1024;
inline constexpr std::size_t kMailboxDataBytes = 1018;
inline constexpr std::size_t kStatusWords = 100;  // 0-49 per port, 50-99 reserved
inline constexpr std::size_t kRegionBytes = 0x4DF000;

inline constexpr std::uint32_t kInitialVersion = 16;
inline constexpr std::uint32_t kInitialStatus = 10000;

// Module info entry: type code (int32 @0), identifier (int32 @4), CAN port count (u8 @8).
// Mapping entry: Name (int32 @0), ID (int32 @4), LocalPort (u8 @8).
// Setting entry: marker (u8 @0, '$' while present), baud-rate code (u8 @1),
//                acceptance code (u32 @4), acceptance mask (u32 @8).
using TableEntry = std::uint8_t[kEntryBytes];
inline constexpr std::uint8_t kSettingPresent = 0x24;  // '$'

// Mailbox: first marker (@0), code (u16 @1), second marker (@3), length (u16 @4), data (@6).
// Markers: '@' '!' waiting, 'O' 'K' request taken, 'R' 'D' response taken, 0 0 never used.
using Mailbox = std::uint8_t[kMailboxBytes];
inline constexpr std::size_t kMailboxCodeAt = 1;
inline constexpr std::size_t kMailboxSecondMarkerAt = 3;
inline constexpr std::size_t kMailboxLengthAt = 4;
inline constexpr std::size_t kMailboxDataAt = 6;

using Slot = std::uint8_t[kSlotBytes];

struct HubRegion {
    std::uint32_t engineVersion;  // no lock: single aligned word
    std::uint32_t engineStatus;   // no lock
    TableEntry moduleInfo[kTableEntries];   // MUTEX_MODULEINFO
    TableEntry mapping[kTableEntries];      // MUTEX_LoomCANMAPPING
    TableEntry settings[kTableEntries];     // MUTEX_LoomCANSETTING
    std::uint8_t moduleInfoCount;           // MUTEX_MODULEINFO
    std::uint8_t mappingCount;              // MUTEX_LoomCANMAPPING
    std::uint8_t reserved[2];
    Slot canInSlots[kPorts][kSlotsPerRing];   // the port's CAN In mutex
    Slot canOutSlots[kPorts][kSlotsPerRing];  // the port's CAN Out mutex
    std::uint16_t canInCount[kPorts];         // CAN In mutex
    std::uint16_t canInHead[kPorts];
    std::uint16_t canInTail[kPorts];
    std::uint16_t canOutCount[kPorts];        // CAN Out mutex
    std::uint16_t canOutHead[kPorts];
    std::uint16_t canOutTail[kPorts];
    Mailbox function[kPorts];                 // the port's function mutex
    Mailbox functionResponse[kPorts];         // the port's function response mutex
    std::int32_t hardwareStatus[kStatusWords];  // the port's status mutex
    Slot lastCanOut[kPorts];                  // the port's CAN Out mutex
};

static_assert(offsetof(HubRegion, engineStatus) == 0x000004);
static_assert(offsetof(HubRegion, moduleInfo) == 0x000008);
static_assert(offsetof(HubRegion, mapping) == 0x000260);
static_assert(offsetof(HubRegion, settings) == 0x0004B8);
static_assert(offsetof(HubRegion, moduleInfoCount) == 0x000710);
static_assert(offsetof(HubRegion, mappingCount) == 0x000711);
static_assert(offsetof(HubRegion, canInSlots) == 0x000714);
static_assert(offsetof(HubRegion, canOutSlots) == 0x262CB4);
static_assert(offsetof(HubRegion, canInCount) == 0x4C5254);
static_assert(offsetof(HubRegion, canInHead) == 0x4C52B8);
static_assert(offsetof(HubRegion, canInTail) == 0x4C531C);
static_assert(offsetof(HubRegion, canOutCount) == 0x4C5380);
static_assert(offsetof(HubRegion, canOutHead) == 0x4C53E4);
static_assert(offsetof(HubRegion, canOutTail) == 0x4C5448);
static_assert(offsetof(HubRegion, function) == 0x4C54AC);
static_assert(offsetof(HubRegion, functionResponse) == 0x4D1CAC);
static_assert(offsetof(HubRegion, hardwareStatus) == 0x4DE4AC);
static_assert(offsetof(HubRegion, lastCanOut) == 0x4DE63C);
static_assert(sizeof(HubRegion) == kRegionBytes);

// Little-endian field access inside byte arrays (entries and mailboxes are unaligned).
inline std::uint16_t loadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t loadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void storeLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The 253 named mutexes, in the order the hub creates them: the three table mutexes, then
// per port CAN In, CAN Out, function, function response and status.
enum class TableMutex : std::size_t { ModuleInfo = 0, Mapping = 1, Setting = 2 };
enum class PortMutex : std::size_t { CanIn = 0, CanOut = 1, Function = 2, FunctionResp = 3, Status = 4 };
inline constexpr std::size_t kPortMutexKinds = 5;
inline constexpr std::size_t kMutexCount = 3 + kPorts * kPortMutexKinds;
static_assert(kMutexCount == 253);

constexpr std::size_t mutexIndex(TableMutex m) { return static_cast<std::size_t>(m); }
constexpr std::size_t mutexIndex(PortMutex m, std::size_t port) {
    return 3 + port * kPortMutexKinds + static_cast<std::size_t>(m);
}

// The system name of mutex `index` ("MUTEX_CANIN_007" and so on).
const char* mutexName(std::size_t index);

}  // namespace loomcan::hub
