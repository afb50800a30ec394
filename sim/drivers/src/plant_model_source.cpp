/*
 * Turns the plant file into the DeviceModel that the drivers work from. A call to current()
 * rereads the file when the last look is old enough, parses it only if the text differs, and swaps
 * in a whole new model. Models already handed out stay unchanged, so a caller sees one consistent
 * state for as long as it keeps its pointer.
 */
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "device_model.h"
#include "loomcan/platform/paths.h"
#include "loomcan/sim/plant.h"

namespace loomcan::sim::drivers {

namespace {

constexpr auto kRecheckInterval = std::chrono::milliseconds(20);

// Ports count from 1 but buses are indexed from 0. The shorter of the two limits wins: a device
// with 2 ports and 1 bus yields port 1 only.
std::vector<SimPort> portsOf(const Plant& plant, const PlantDevice& device) {
    std::vector<SimPort> ports;
    for (unsigned p = 1; p <= device.ports && p <= device.buses.size(); ++p)
        ports.push_back({device.buses[p - 1], portLabel(device, p), plant.faultInForce(device.name, FaultKind::BusOff, p)});
    return ports;
}

DeviceModel modelOf(const Plant& plant) {
    DeviceModel model;
    for (const PlantDevice* d : plant.boards()) {
        SimBoard b;
        b.vendorId = d->vendorId;
        b.deviceId = d->deviceId;
        b.subsystemVendorId = d->subsystemVendorId;
        b.subsystemId = d->subsystemId;
        b.auxId = d->auxId;
        b.ports = portsOf(plant, *d);
        // An unplugged board is flagged but still added, because a board's number is its index and
        // leaving it out would renumber those after it.
        b.unplugged = plant.faultInForce(d->name, FaultKind::Unplugged);
        b.refuseConfig = plant.faultInForce(d->name, FaultKind::RefuseConfig);
        model.boards.push_back(std::move(b));
    }
    for (const PlantDevice& d : plant.devices) {
        if (d.family != DeviceFamily::Tarrock) continue;
        SimTarrock t;
        t.comPort = d.com;
        t.serialNumber = tarrockSerialNumber(d.com);
        t.ports = portsOf(plant, d);
        t.unplugged = plant.faultInForce(d.name, FaultKind::Unplugged);
        t.refuseConfig = plant.faultInForce(d.name, FaultKind::RefuseConfig);
        model.tarrocks.push_back(std::move(t));
    }
    return model;
}

class PlantModelSource final : public DeviceModelSource {
public:
    explicit PlantModelSource(std::string path)
        : m_path(std::move(path)), m_model(std::make_shared<const DeviceModel>()) {}

    std::shared_ptr<const DeviceModel> current() override {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(m_mutex);
        // m_checked forces the first read, when m_lastCheck holds no real time yet. With an empty
        // path the file is never read and the model stays empty.
        if (!m_path.empty() && (!m_checked || now - m_lastCheck >= kRecheckInterval)) {
            m_checked = true;
            m_lastCheck = now;
            refresh();
        }
        return m_model;
    }

private:
    // Caller holds m_mutex.
    void refresh() {
        std::ifstream in(m_path, std::ios::binary);
        // A file that cannot be opened leaves the present model in force.
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str() == m_text) return;
        // Stored before parsing, so a bad text is reported once and not at each recheck. Restoring
        // the earlier good text differs from it and is parsed again.
        m_text = text.str();
        auto plant = parsePlant(m_text, m_path);
        if (!plant) {
            std::fprintf(stderr, "loomcan stand-in driver: %s (keeping the plant read before)\n",
                         plant.error().text().c_str());
            return;
        }
        m_model = std::make_shared<const DeviceModel>(modelOf(*plant));
    }

    const std::string m_path;
    std::mutex m_mutex;
    // All below guarded by m_mutex.
    bool m_checked = false;
    std::chrono::steady_clock::time_point m_lastCheck;
    std::string m_text;  // the text m_model was last parsed from (or failed to parse)
    std::shared_ptr<const DeviceModel> m_model;
};

}  // namespace

// COM 16, for example, gives 0x54A00010.
std::uint32_t tarrockSerialNumber(unsigned comPort) { return 0x54A00000u + comPort; }

std::shared_ptr<DeviceModelSource> plantModelSource() {
    // The variable is read once, here; changing it later does not redirect an existing source.
    return std::make_shared<PlantModelSource>(platform::environmentOr("LOOMCAN_SIM_PLANT", ""));
}

}  // namespace loomcan::sim::drivers
