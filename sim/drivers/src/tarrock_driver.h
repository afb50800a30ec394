#pragma once
// The simulated Tarrock module behind one loaded copy of libTvora_CAN.so. A copy holds at
// most one module; while it does, an exclusive lock on "<runtime dir>/tarrock-COM<n>.lock"
// keeps every other copy, in this process or another, from opening the same module.
// Operations on the two CAN ports run concurrently; each port has its own lock. The module
// slot's lock is taken before a port's, never while one is held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "acceptance_filter.h"
#include "controller_port.h"
#include "device_model.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::sim::drivers {

inline constexpr std::uint32_t kTarrockFirmwareVersion = 0x0103;
inline constexpr std::uint32_t kMaxComPort = 255;

class TarrockDriver {
public:
    explicit TarrockDriver(std::shared_ptr<DeviceModelSource> source);
    TarrockDriver(const TarrockDriver&) = delete;
    TarrockDriver& operator=(const TarrockDriver&) = delete;

    std::int32_t open(std::uint32_t comPort, std::uint8_t canPortCount, std::uint32_t bitRate1,
                      std::uint32_t bitRate2);
    std::int32_t close(std::uint32_t comPort);
    std::int32_t setFilter(std::uint8_t canPort, std::uint8_t mode, std::uint32_t id, std::uint32_t mask);
    std::int32_t getFilter(std::uint8_t canPort, std::uint8_t* mode, std::uint32_t* id, std::uint32_t* mask);
    std::int32_t setFilterAllPass(std::uint8_t canPort);
    std::int32_t status(std::uint8_t canPort, std::uint8_t* busState, std::uint8_t* overflow,
                        std::uint32_t* busErrors);
    std::int32_t clearOverflow(std::uint8_t canPort);
    std::int32_t moduleInfo(std::uint8_t* canPortCount, std::uint32_t* firmwareVersion, std::uint32_t* serialNumber);
    std::int32_t resetModule(std::uint32_t comPort);
    std::int32_t send(std::uint8_t canPort, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                      std::uint32_t id, const std::uint8_t* data);
    std::int32_t receive(std::uint8_t canPort, std::uint8_t* mode, std::uint8_t* rtr, std::uint8_t* length,
                         std::uint32_t* id, std::uint32_t* timeLow, std::uint32_t* timeHigh, std::uint8_t* data);
    std::int32_t rxCount(std::uint8_t canPort, std::uint32_t* count);
    std::int32_t rxBufferFull(std::uint8_t canPort, std::uint8_t* full);
    std::int32_t clearRxBuffer(std::uint8_t canPort);

private:
    struct Port {
        std::mutex mutex;
        // Guarded by mutex.
        std::unique_ptr<ControllerPort> controller;
        TarrockFilter filter;
    };

    struct Module {
        std::uint32_t comPort = 0;
        std::uint32_t serialNumber = 0;
        platform::UniqueFd hold;                    // the module's exclusive lock
        std::vector<std::shared_ptr<Port>> ports;  // fixed while open
        std::atomic<bool> lost{false};             // unplugged while open: every operation fails until reopened
    };

    template <typename Op>
    std::int32_t onPort(std::uint8_t canPort, Op&& op);
    static void startPort(Port& port, std::uint32_t bitRate, bool busOffFault);
    static void applyFilter(Port& port);

    std::shared_ptr<DeviceModelSource> m_source;
    std::mutex m_mutex;
    std::shared_ptr<Module> m_module;  // guarded by m_mutex
};

}  // namespace loomcan::sim::drivers
