#pragma once
// The board driver library libCORVINA.so, loaded by full path from the driver directory
// when a PCI search starts (or by the first board worker of an engine that ran none) and
// kept loaded for the whole engine run: every PCI worker calls into the same copy. It counts
// as loaded only with all 25 operations bound. load() returns 0, -100 when the library
// cannot be loaded, or -1 to -25 for the first of the 25 operations (in their fixed order)
// that is missing; a board worker reports 1997500 + that result.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "loomcan/engine/globals.h"
#include "loomcan/platform/dynamic_library.h"

namespace loomcan::engine {

// The configuration record of CAN_Config: acceptance code and mask, least significant byte
// first; the bit-rate index; two bus-timing bytes that count only with index 0.
struct CorvinaConfigRecord {
    std::uint8_t acceptanceCode[4];
    std::uint8_t acceptanceMask[4];
    std::uint8_t bitRateIndex;
    std::uint8_t timing0;
    std::uint8_t timing1;
};
static_assert(sizeof(CorvinaConfigRecord) == 11);

// The PCI subsystem vendor id that the board maker's boards carry.
inline constexpr std::uint32_t BoardSubsystemVendorId = 0x4F52;
inline constexpr std::uint32_t kBoardVendorId = 0x10B5;

struct CorvinaApi {
    std::int32_t (*CAN_TotalBoard)();
    std::int32_t (*CAN_ActiveBoard)(std::uint8_t board);
    std::int32_t (*CAN_GetBoardInf)(std::uint8_t board, std::uint32_t* vendor, std::uint32_t* device,
                                    std::uint32_t* subVendor, std::uint32_t* subsystem, std::uint32_t* aux,
                                    std::uint32_t* unused);
    std::int32_t (*CAN_GetCardPortNum)(std::uint8_t board, std::uint8_t* ports);
    std::int32_t (*CAN_CloseBoard)(std::uint8_t board);
    std::int32_t (*CAN_Reset)(std::uint8_t board, std::uint8_t port);
    std::int32_t (*CAN_Init)(std::uint8_t board, std::uint8_t port);
    std::int32_t (*CAN_Config)(std::uint8_t board, std::uint8_t port, const CorvinaConfigRecord* record);
    std::int32_t (*CAN_EnableRxIrq)(std::uint8_t board, std::uint8_t port);
    std::int32_t (*CAN_InstallIrq)(std::uint8_t board);
    std::uint16_t (*CAN_RxMsgCount)(std::uint8_t board, std::uint8_t port);
    std::int32_t (*CAN_Status)(std::uint8_t board, std::uint8_t port, std::uint8_t* status);
    std::int32_t (*CAN_ReceiveMsg)(std::uint8_t board, std::uint8_t port, CanMessageStruct* message);
    std::int32_t (*CAN_SendMsg)(std::uint8_t board, std::uint8_t port, const CanMessageStruct* message);
    std::int32_t (*CAN_ClearDataOverrun)(std::uint8_t board, std::uint8_t port);
    // Optional, null where the library lacks it (it is none of the 25): 0 when no running
    // port of any active board has a received frame waiting or coming, else 1. The
    // hardware watcher asks it once a round instead of every quiet port's count.
    std::int32_t (*CAN_RxPendingAny)();
};

class TLoadCorvinaAPI {
public:
    static constexpr int kOperationCount = 25;
    static const char* const kOperationNames[kOperationCount];

    // The engine's one instance.
    static TLoadCorvinaAPI& instance();

    static constexpr int kLoadFailed = -100;

    // Loads the library unless it is loaded: 0 when loaded with all 25 operations, else the
    // result above (nothing stays loaded then, and a later call tries again).
    int load();
    // Lock-free: every board worker asks on every step.
    bool loaded() const { return m_loaded.load(std::memory_order_acquire); }
    // The bound operations; only valid while loaded() (the library is never unloaded).
    const CorvinaApi& api() const { return m_api; }

private:
    std::mutex m_lock;  // serialises load()
    platform::DynamicLibrary m_library;
    CorvinaApi m_api{};  // written once, before m_loaded turns true
    std::atomic<bool> m_loaded{false};
};

}  // namespace loomcan::engine
