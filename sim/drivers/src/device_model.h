#pragma once
// What the stand-in driver libraries drive: the simulated boards and Tarrock modules of
// the plant, each CAN port named by the virtual bus it sits on, and the faults injected
// into them. The libraries ask a DeviceModelSource for the current model on every
// operation, so a fault switched on or off in the plant shows at the next call.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loomcan::sim::drivers {

struct SimPort {
    std::string bus;      // virtual bus name
    std::string label;    // the port's label on the bus, which fault injection names
    bool busOff = false;  // fault: the port's controller goes bus-off
};

struct SimBoard {
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint32_t subsystemVendorId = 0;
    std::uint32_t subsystemId = 0;
    std::uint32_t auxId = 0;
    std::vector<SimPort> ports;  // CAN port 1 first
    bool unplugged = false;      // fault: the board does not answer
    bool refuseConfig = false;   // fault: the controllers do not take a configuration
};

struct SimTarrock {
    std::uint32_t comPort = 0;
    std::uint32_t serialNumber = 0;  // reported by Tvora_Get_MODInfo_NoStruct
    std::vector<SimPort> ports;  // one or two; CAN port 1 first
    bool unplugged = false;
    bool refuseConfig = false;
};

struct DeviceModel {
    std::vector<SimBoard> boards;  // board number = index
    std::vector<SimTarrock> tarrocks;

    const SimTarrock* tarrockAt(std::uint32_t comPort) const;
};

class DeviceModelSource {
public:
    virtual ~DeviceModelSource() = default;
    // The model as it stands now; cheap enough to call on every operation. Never null.
    virtual std::shared_ptr<const DeviceModel> current() = 0;
};

// A model set by its owner (tests).
class FixedModelSource final : public DeviceModelSource {
public:
    explicit FixedModelSource(DeviceModel model = {});
    std::shared_ptr<const DeviceModel> current() override;
    void set(DeviceModel model);

private:
    std::mutex m_mutex;
    std::shared_ptr<const DeviceModel> m_model;  // guarded by m_mutex
};

// The boards and Tarrock modules of the plant file named by LOOMCAN_SIM_PLANT, with the
// untimed faults in force there. An unset variable or an unreadable first read gives an
// empty plant. The file is read again at most every 20 ms and parsed when its text has
// changed; a text that does not parse leaves the last good model in place (and is
// reported once on standard error).
std::shared_ptr<DeviceModelSource> plantModelSource();

// The serial number a Tarrock module reports: 0x54A00000 plus its COM number.
std::uint32_t tarrockSerialNumber(unsigned comPort);

}  // namespace loomcan::sim::drivers
