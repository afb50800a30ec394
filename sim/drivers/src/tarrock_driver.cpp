/*
 * Carries out module and port calls against a device model that can change between calls. Port
 * operations go through onPort, which finds the port under m_mutex, lets that lock go and runs the
 * operation under the port's own mutex; open, close, moduleInfo and resetModule work under m_mutex
 * instead. A port carries frames after open has given it a nonzero bit rate, and stays stopped
 * until then. Filters live in Port and are copied into the controller, while frames wait in the
 * controller until pump and take bring them out.
 */
#include "tarrock_driver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "bit_timing.h"
#include "loomcan/drivers/tvora_can.h"
#include "loomcan/platform/file_lock.h"
#include "loomcan/platform/paths.h"

namespace loomcan::sim::drivers {

TarrockDriver::TarrockDriver(std::shared_ptr<DeviceModelSource> source) : m_source(std::move(source)) {}

// Shared entry for port operations. The shared_ptr copy keeps the port alive after m_mutex is
// released, so close can drop the module while op still runs. Errors are ranked: no open module
// first, then a lost device, then a bad port number, and last whatever op itself returns.
template <typename Op>
std::int32_t TarrockDriver::onPort(std::uint8_t canPort, Op&& op) {
    std::shared_ptr<Port> port;
    bool busOffFault = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_module) return TVORA_ERR_NOT_OPEN;
        const auto model = m_source->current();
        const SimTarrock* spec = model->tarrockAt(m_module->comPort);
        // The lost flag is sticky: once a call has seen the module missing or unplugged, later
        // calls fail even if the model shows it again, until open replaces the handle.
        if (spec == nullptr || spec->unplugged) m_module->lost = true;
        if (m_module->lost) return TVORA_ERR_DEVICE;
        // CAN ports are numbered from 1, so 0 is refused here before canPort - 1 can wrap around
        // in the index below.
        if (canPort == 0 || canPort > m_module->ports.size()) return TVORA_ERR_PORT;
        port = m_module->ports[canPort - 1];
        // The model may have been replaced since open and list fewer ports than the module has, so
        // the index is checked against spec as well. A port absent from the model counts as free
        // of faults.
        busOffFault = canPort - 1u < spec->ports.size() && spec->ports[canPort - 1].busOff;
    }
    std::lock_guard lock(port->mutex);
    // Applied before op so that a fault newly set in the model already shows in this call, for
    // example as TVORA_ERR_BUS_OFF from send.
    port->controller->applyFault(busOffFault);
    return op(*port, busOffFault);
}

void TarrockDriver::applyFilter(Port& port) {
    // Frames that arrived under the old filter are taken in before the new one applies.
    port.controller->pump(true);
    // The lambda holds its own copy of the filter, so changing port.filter has no effect on the
    // controller until this runs again.
    port.controller->setFilter([filter = port.filter](const CanFrame& f) { return filter.passes(f); });
}

// Restarts a port from a clean state; the caller holds port.mutex. The stored filter is handed
// over again rather than reset, so one set earlier survives a new open with another bit rate.
void TarrockDriver::startPort(Port& port, std::uint32_t bitRate, bool busOffFault) {
    ControllerPort& c = *port.controller;
    c.stop();
    c.clearAll();
    c.recover(busOffFault);
    c.start(bitRate, [filter = port.filter](const CanFrame& f) { return filter.passes(f); });
}

std::int32_t TarrockDriver::open(std::uint32_t comPort, std::uint8_t canPortCount, std::uint32_t bitRate1,
                                 std::uint32_t bitRate2) {
    // Arguments are judged before the model is consulted, so a bad bit rate gives
    // TVORA_ERR_ARGUMENT even when no such module exists.
    if (comPort == 0 || comPort > kMaxComPort || (canPortCount != 1 && canPortCount != 2)) return TVORA_ERR_ARGUMENT;
    if (bitRate1 != 0 && !tarrockBitRateSupported(bitRate1)) return TVORA_ERR_ARGUMENT;
    if (bitRate2 != 0 && (canPortCount == 1 || !tarrockBitRateSupported(bitRate2))) return TVORA_ERR_ARGUMENT;

    const auto model = m_source->current();
    const SimTarrock* spec = model->tarrockAt(comPort);
    std::lock_guard lock(m_mutex);
    const bool holdsThis = m_module && m_module->comPort == comPort;
    if (spec == nullptr || spec->unplugged) {
        // A failed reopen also kills the handle already held, so port calls keep failing after the
        // module returns until an open succeeds.
        if (holdsThis) m_module->lost = true;
        return TVORA_ERR_NO_MODULE;
    }
    if (m_module && !holdsThis) return TVORA_ERR_BUSY;
    // Both count mismatches return before anything is opened or restarted. A caller can therefore
    // probe with one port and rates of 0, and learn from this code that it must ask for two.
    if (spec->ports.size() == 2 && canPortCount == 1) return TVORA_TWO_PORT_MODULE;
    if (spec->ports.size() == 1 && canPortCount == 2) return TVORA_ERR_ONE_PORT_MODULE;
    // A refusing module still opens when both rates are 0, since nothing is configured then.
    if ((bitRate1 != 0 || bitRate2 != 0) && spec->refuseConfig) return TVORA_ERR_REFUSED;
    // A module that was unplugged and is back: the dead handle goes, a fresh one opens.
    if (holdsThis && m_module->lost) m_module.reset();

    // The module is built in a local and stored in m_module once complete. An early return on the
    // way destroys it, which gives back the lock and the ports attached so far.
    if (!m_module) {
        auto module = std::make_shared<Module>();
        module->comPort = comPort;
        module->serialNumber = spec->serialNumber;
        auto dir = platform::runtimeDirectory();
        if (!dir) return TVORA_ERR_DEVICE;
        auto hold = platform::openLockFile(*dir + "/tarrock-COM" + std::to_string(comPort) + ".lock");
        if (!hold) return TVORA_ERR_DEVICE;
        // Does not wait for another holder: a lock that is taken is reported as TVORA_ERR_BUSY.
        if (!platform::tryLockFile(hold->get(), platform::FileLock::Exclusive)) return TVORA_ERR_BUSY;
        module->hold = std::move(hold.value());
        for (std::size_t i = 0; i < spec->ports.size(); ++i) {
            auto controller = ControllerPort::attach(spec->ports[i].bus, spec->ports[i].label, 0,
                                                     TVORA_RX_BUFFER_MESSAGES);
            if (!controller) return TVORA_ERR_DEVICE;
            auto port = std::make_shared<Port>();
            port->controller = std::move(controller.value());
            module->ports.push_back(std::move(port));
        }
        m_module = std::move(module);
    }

    const std::uint32_t bitRates[2] = {bitRate1, bitRate2};
    for (std::size_t i = 0; i < m_module->ports.size(); ++i) {
        // A rate of 0 leaves that port as it is. Opening with 500000 and 0, then with 0 and
        // 1000000, ends with both ports running and the first one not restarted.
        if (bitRates[i] == 0) continue;
        Port& port = *m_module->ports[i];
        std::lock_guard portLock(port.mutex);
        startPort(port, bitRates[i], i < spec->ports.size() && spec->ports[i].busOff);
    }
    return TVORA_OK;
}

std::int32_t TarrockDriver::close(std::uint32_t comPort) {
    std::lock_guard lock(m_mutex);
    // The model is not consulted, so a module that has been unplugged can still be closed.
    if (!m_module || m_module->comPort != comPort) return TVORA_ERR_NOT_OPEN;
    // The ports leave the bus once the last operation still running on them ends; the
    // module's lock goes now.
    m_module.reset();
    return TVORA_OK;
}

std::int32_t TarrockDriver::setFilter(std::uint8_t canPort, std::uint8_t mode, std::uint32_t id,
                                      std::uint32_t mask) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        const TarrockFilter filter{mode, id, mask};
        // Checked before it is stored, so a refused filter leaves the previous one in force.
        if (!filter.valid()) return TVORA_ERR_ARGUMENT;
        port.filter = filter;
        applyFilter(port);
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::getFilter(std::uint8_t canPort, std::uint8_t* mode, std::uint32_t* id,
                                      std::uint32_t* mask) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        if (!mode || !id || !mask) return TVORA_ERR_ARGUMENT;
        *mode = port.filter.mode;
        *id = port.filter.id;
        *mask = port.filter.mask;
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::setFilterAllPass(std::uint8_t canPort) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        port.filter = TarrockFilter{};
        applyFilter(port);
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::status(std::uint8_t canPort, std::uint8_t* busState, std::uint8_t* overflow,
                                   std::uint32_t* busErrors) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        if (!busState || !overflow || !busErrors) return TVORA_ERR_ARGUMENT;
        ControllerPort& c = *port.controller;
        // Takes in arrived frames first, so the overflow flag covers them too. Unlike receive and
        // rxCount, this works on a stopped port and reports it as TVORA_BUS_STOPPED with zero
        // errors.
        c.pump(true);
        const std::uint32_t errors = c.running() ? c.busErrors() : 0;
        *busState = !c.running() ? TVORA_BUS_STOPPED
                    : c.busOff() ? TVORA_BUS_OFF
                    : errors > 0 ? TVORA_BUS_PASSIVE
                                 : TVORA_BUS_ACTIVE;
        *overflow = c.overrun() ? 1 : 0;
        *busErrors = errors;
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::clearOverflow(std::uint8_t canPort) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        // Pumping before the clear keeps frames that had already arrived from raising the flag
        // again at the next pump.
        port.controller->pump(true);
        port.controller->clearOverrun();
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::moduleInfo(std::uint8_t* canPortCount, std::uint32_t* firmwareVersion,
                                       std::uint32_t* serialNumber) {
    std::lock_guard lock(m_mutex);
    if (!m_module) return TVORA_ERR_NOT_OPEN;
    if (!canPortCount || !firmwareVersion || !serialNumber) return TVORA_ERR_ARGUMENT;
    const auto model = m_source->current();
    const SimTarrock* spec = model->tarrockAt(m_module->comPort);
    if (spec == nullptr || spec->unplugged) m_module->lost = true;
    if (m_module->lost) return TVORA_ERR_DEVICE;
    *canPortCount = static_cast<std::uint8_t>(m_module->ports.size());
    *firmwareVersion = kTarrockFirmwareVersion;
    *serialNumber = m_module->serialNumber;
    return TVORA_OK;
}

std::int32_t TarrockDriver::resetModule(std::uint32_t comPort) {
    std::lock_guard lock(m_mutex);
    if (!m_module || m_module->comPort != comPort) return TVORA_ERR_NOT_OPEN;
    const auto model = m_source->current();
    const SimTarrock* spec = model->tarrockAt(comPort);
    if (spec == nullptr || spec->unplugged) m_module->lost = true;
    if (m_module->lost) return TVORA_ERR_DEVICE;
    // Ports are stopped and emptied and lose their filters, but m_module and its lock file stay,
    // so no other copy can take the module. An open with a bit rate is needed to run a port again.
    for (std::size_t i = 0; i < m_module->ports.size(); ++i) {
        Port& port = *m_module->ports[i];
        std::lock_guard portLock(port.mutex);
        ControllerPort& c = *port.controller;
        c.stop();
        c.clearAll();
        c.clearOverrun();
        c.recover(i < spec->ports.size() && spec->ports[i].busOff);
        port.filter = TarrockFilter{};
        c.setFilter([filter = port.filter](const CanFrame& f) { return filter.passes(f); });
    }
    return TVORA_OK;
}

std::int32_t TarrockDriver::send(std::uint8_t canPort, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                                 std::uint32_t id, const std::uint8_t* data) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        // The identifier limit follows the mode: 11 bits for standard frames, 29 for extended. A
        // null data pointer is refused even for remote or zero-length frames, and these checks
        // come before the stopped check.
        if (!data || mode > 1 || rtr > 1 || length > 8 || id > (mode == 1 ? 0x1FFFFFFFu : 0x7FFu))
            return TVORA_ERR_ARGUMENT;
        if (!port.controller->running()) return TVORA_ERR_STOPPED;
        CanFrame frame;
        frame.id = id;
        frame.extended = mode == 1;
        frame.remote = rtr == 1;
        frame.length = length;
        // A remote frame keeps its length field but carries no payload, so data is not copied.
        if (!frame.remote) std::memcpy(frame.data, data, length);
        switch (port.controller->send(frame)) {
        case ControllerPort::SendResult::Sent: return TVORA_OK;
        case ControllerPort::SendResult::BusOff: return TVORA_ERR_BUS_OFF;
        case ControllerPort::SendResult::Stopped: break;
        }
        return TVORA_ERR_STOPPED;
    });
}

std::int32_t TarrockDriver::receive(std::uint8_t canPort, std::uint8_t* mode, std::uint8_t* rtr,
                                    std::uint8_t* length, std::uint32_t* id, std::uint32_t* timeLow,
                                    std::uint32_t* timeHigh, std::uint8_t* data) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        if (!mode || !rtr || !length || !id || !timeLow || !timeHigh || !data) return TVORA_ERR_ARGUMENT;
        if (!port.controller->running()) return TVORA_ERR_STOPPED;
        port.controller->pump(true);
        const auto received = port.controller->take();
        if (!received) return TVORA_ERR_EMPTY;
        const CanFrame& f = received->frame;
        *mode = f.extended ? 1 : 0;
        *rtr = f.remote ? 1 : 0;
        *length = f.length;
        *id = f.id;
        // High word first: a caller passing one variable for both keeps the low word.
        *timeHigh = static_cast<std::uint32_t>(received->timestampUs >> 32);
        *timeLow = static_cast<std::uint32_t>(received->timestampUs);
        // The caller's buffer must hold 8 bytes, because all 8 are written whatever the length. A
        // frame of length 3 with bytes 1, 2, 3 arrives as 1, 2, 3 followed by five zeros, and a
        // remote frame as eight zeros.
        std::uint8_t bytes[8] = {};
        if (!f.remote) std::memcpy(bytes, f.data, std::min<std::size_t>(f.length, 8));
        std::memcpy(data, bytes, sizeof bytes);
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::rxCount(std::uint8_t canPort, std::uint32_t* count) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        if (!count) return TVORA_ERR_ARGUMENT;
        *count = 0;
        // The count is zeroed before this check, so a caller that ignores TVORA_ERR_STOPPED reads
        // 0 rather than an old value.
        if (!port.controller->running()) return TVORA_ERR_STOPPED;
        port.controller->pump(true);
        *count = static_cast<std::uint32_t>(port.controller->waiting());
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::rxBufferFull(std::uint8_t canPort, std::uint8_t* full) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        if (!full) return TVORA_ERR_ARGUMENT;
        port.controller->pump(true);
        *full = port.controller->bufferFull() ? 1 : 0;
        return TVORA_OK;
    });
}

std::int32_t TarrockDriver::clearRxBuffer(std::uint8_t canPort) {
    return onPort(canPort, [&](Port& port, bool) -> std::int32_t {
        // Frames that have arrived but are not yet buffered are taken in first, so they are
        // dropped too instead of showing up at the next read.
        port.controller->pump(true);
        port.controller->clearBuffer();
        return TVORA_OK;
    });
}

}  // namespace loomcan::sim::drivers
