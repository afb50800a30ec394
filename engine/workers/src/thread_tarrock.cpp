#include "loomcan/engine/thread_tarrock.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "loomcan/bobbin.h"
#include "loomcan/engine/thread_serial_converter.h"

namespace loomcan::engine {

namespace {

// Driver results a worker cannot go on from: the module is not open (any more) in this
// copy, is held elsewhere, was lost, or the port stopped or went bus-off. The worker opens
// its port again from state 10.
constexpr std::int32_t kTvoraNotOpen = 5, kTvoraBusy = 6, kTvoraStopped = 8, kTvoraBusOff = 10, kTvoraDevice = 11;
constexpr std::int32_t kTvoraEmpty = 9;

bool portLost(std::int32_t result) {
    return result == kTvoraNotOpen || result == kTvoraBusy || result == kTvoraStopped || result == kTvoraBusOff ||
           result == kTvoraDevice;
}

// The two workers of a two-port module share one loaded copy of the driver library, and so
// one module: closing it stops both CAN ports. What the workers use of it is kept here, per
// loaded copy (its Tvora_OpenCAN_NoStruct is the copy's identity) and COM port, so a worker
// closes the module only when the other port is not in use, and a worker that opens the
// module afresh starts the other port at that port's own bit rate.
struct TarrockModule {
    std::mutex lock;
    bool open = false;                 // opened by one of the workers and not closed since
    std::uint32_t rates[2] = {0, 0};  // bit rate of each CAN port a worker has opened; 0: not in use
};

TarrockModule& moduleOf(const void* copy, std::uint32_t comPort) {
    static std::mutex registryLock;
    static auto* modules = new std::map<std::pair<const void*, std::uint32_t>, TarrockModule>;  // lives to exit
    std::lock_guard guard(registryLock);
    return (*modules)[{copy, comPort}];
}

constexpr std::uint32_t kBitRates[9] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};

std::string formatLine(bool received, std::uint32_t number, std::uint32_t id, std::uint8_t mode, std::uint8_t rtr,
                       std::uint8_t length, const std::uint8_t* data) {
    std::string line = serialMessageLine(received, number, id, mode, rtr, length, data);
    if (received) line.erase(0, 5);  // received lines carry no step prefix here
    return line;
}

}  // namespace

std::uint32_t tarrockBitRate(std::uint8_t baudRateCode) { return kBitRates[baudRateCode > 8 ? 8 : baudRateCode]; }

// A Tarrock port has no acceptance filter: it is configured by its bit rate alone.
const WorkerFamily TThread_Tarrock::kFamily{"Tarrock", 2000, 900, 1, false};

TThread_Tarrock::TThread_Tarrock(EngineContext& context) : TWorkerBase(context, kFamily) {}

TThread_Tarrock::~TThread_Tarrock() {
    terminate();
    waitFor();
    releasePort();  // a worker that was only stepped, never run as a thread
}

void TThread_Tarrock::releasePort() {
    // This worker's port is no longer in use: a later worker on a copy loaded at the same
    // place finds the module as the other worker left it.
    if (!m_loader.loaded()) return;
    TarrockModule& module = moduleOf(reinterpret_cast<const void*>(m_loader.openCan()), m_comPort);
    std::lock_guard guard(module.lock);
    module.rates[m_localPort & 1] = 0;
    if (module.rates[(m_localPort & 1) ^ 1] == 0) module.open = false;
}

std::string TThread_Tarrock::copyName(std::uint32_t comPort) {
    char name[64];
    std::snprintf(name, sizeof name, "libTvora_CAN_%02u.so", comPort);
    return name;
}

std::string TThread_Tarrock::pageCaption(std::uint8_t port, const std::string& model, std::uint32_t comPort,
                                         std::uint8_t modulePorts, std::uint8_t localPort) {
    std::string caption = std::to_string(port) + ". " + model + "(COM_" + std::to_string(comPort);
    if (modulePorts > 1) caption += " LocalPort_" + std::to_string(localPort);
    return caption + " )";
}

void TThread_Tarrock::BuildPortPanel(std::uint8_t port, const std::string& model, std::uint32_t comPort,
                                     std::uint8_t modulePorts, std::uint8_t localPort, std::shared_ptr<PortView> view) {
    m_model = model;
    m_comPort = comPort;
    m_modulePorts = modulePorts;
    m_localPort = localPort;
    m_loadResult = m_loader.load(copyName(comPort));
    TWorkerBase::BuildPortPanel(port, pageCaption(port, model, comPort, modulePorts, localPort), std::move(view));
}

void TThread_Tarrock::setStatus(std::int32_t status) { writeStatus(status); }

void TThread_Tarrock::execute() {
    TWorkerBase::execute();
    releasePort();
    // Thread end: the copy is unloaded and its file deleted (the module's other worker may
    // still hold the same file loaded; the mapping stays valid).
    m_loader.unload();
    m_loader.removeCopy();
}

void TThread_Tarrock::step() {
    switch (state()) {
        case 10: stepOpen(); break;
        case 20: setState(30); break;
        case 30: stepReceive(); break;
        case 40: stepSend(); break;
        default: setState(10); break;
    }
}

void TThread_Tarrock::stepOpen() {
    if (!readPortSetting()) {
        settingWait();
        return;
    }
    if (!m_loader.loaded()) {
        setStatus(kStatusUsbBase + m_loadResult);
        sleepMs(100);
        return;
    }
    const auto stateId = static_cast<std::uint16_t>(port() + kFamily.stateTraceBase);
    m_context.traceLocked(stateId, "Here");
    ShowPortReset();
    ShowPortActive();
    setState(20);
    const std::uint32_t rate = tarrockBitRate(m_baudRateCode);
    m_context.traceLocked(stateId, "20");
    std::int32_t r = 0;
    {
        std::lock_guard serial(m_context.serialLock);
        m_context.traceLocked(stateId, "Name = " + m_model);
        TarrockModule& module = moduleOf(reinterpret_cast<const void*>(m_loader.openCan()), m_comPort);
        std::lock_guard guard(module.lock);
        if (m_model == "Tarrock-2") {
            // The module held already: only this port starts (0 leaves the other as it is).
            // Opened afresh: the other port starts too, at its worker's rate, if it is in use.
            const std::uint8_t own = m_localPort & 1, other = own ^ 1;
            std::uint32_t rates[2] = {0, 0};
            rates[own] = rate;
            if (!module.open) rates[other] = module.rates[other];
            r = m_loader.openCan()(m_comPort, 2, rates[0], rates[1]);
        } else {
            r = m_loader.openCan()(m_comPort, 1, rate, 0);
        }
        if (r == 0) {
            module.open = true;
            module.rates[m_localPort & 1] = rate;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "%s Port(%d) Ret(%d)", m_model.c_str(), m_localPort, r);
    m_context.traceLocked(static_cast<std::uint16_t>(port() + 3000), text);
    if (r == 0) {
        setState(20);
        setStatus(kStatusWorking);
    } else {
        setState(10);
        setStatus(kStatusUsbBase + r);
        sleepMs(kReopenPaceMs);  // tried again, at this pace, until the module answers
    }
}

void TThread_Tarrock::portFailed(std::int32_t result) {
    setStatus(kStatusUsbBase + result);
    if (!portLost(result)) return;
    if (result == kTvoraNotOpen || result == kTvoraDevice) {
        TarrockModule& module = moduleOf(reinterpret_cast<const void*>(m_loader.openCan()), m_comPort);
        std::lock_guard guard(module.lock);
        module.open = false;  // opened afresh by whichever worker comes first
    }
    setState(10);
}

void TThread_Tarrock::stepReceive() {
    std::uint32_t count = 0;
    const std::int32_t r = m_loader.rxMsgCount()(canPort(), &count);
    debugf("(30) COMPort(%u) LocalPort(%d) Count(%u) Ret(%d)", m_comPort, m_localPort, count, r);
    if (r != 0) {
        portFailed(r);
        if (state() == 10) return;
        count = 0;
    }
    if (count == 0) {
        setState(40);
        hardwareIdleWait();
        return;
    }
    // The count says how many frames wait: they are taken without asking again, up to the
    // receive batch, and the send step follows.
    const std::uint32_t batch = count < kReceiveBatchLimit ? count : kReceiveBatchLimit;
    for (std::uint32_t i = 0; i < batch; ++i) {
        std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
        std::uint32_t id = 0, timeLow = 0, timeHigh = 0;
        const std::int32_t got = m_loader.recvMsg()(canPort(), &mode, &rtr, &length, &id, &timeLow, &timeHigh, data);
        debugf("(30) COMPort(%u) LocalPort(%d) ReceiveMsg Ret(%d)", m_comPort, m_localPort, got);
        if (got == 0) {
            // The library's receive time (microseconds) becomes the record's timestamp.
            const std::uint64_t timestamp = (static_cast<std::uint64_t>(timeHigh) << 32) | timeLow;
            deliverToCanIn(id, mode, rtr, length, data, timestamp,
                           [&] { return formatLine(true, nextCanInNumber(), id, mode, rtr, length, data); });
            continue;
        }
        if (got != kTvoraEmpty) {
            portFailed(got);
            if (state() == 10) return;
        }
        break;
    }
    setState(40);
}

void TThread_Tarrock::stepSend() {
    std::uint16_t waiting = 0;
    BOBN_GetCAN_Out_TotalCount(port(), &waiting);
    if (waiting == 0) {
        setState(30);
        return;
    }
    debugf("(40) COMPort(%u) LocalPort(%d) %d Ready Send CANMsg", m_comPort, m_localPort, waiting);
    sendFromCanOut(
        [this](const CanMessageStruct& m) {
            return formatLine(false, nextCanOutNumber(), m.identifier, m.mode, m.rtr, m.length, m.data);
        },
        [this](const CanMessageStruct& m) {
            const std::int32_t r = m_loader.sendMsg()(canPort(), m.mode, m.rtr, m.length, m.identifier, m.data);
            debugf("(40) SendMsg(%u,%d) Ret(%d)", m_comPort, canPort(), r);
            if (r != 0) {
                if (m_context.trace.active()) m_context.trace.sendf(1, "CAN_Send Error(%d)", r);
                portFailed(r);
                return state() != 10;  // a lost port takes no more records now
            }
            setStatus(kStatusWorking);
            return true;
        });
    if (state() != 10) setState(30);
}

bool TThread_Tarrock::hardwareFramesWaiting() {
    std::uint32_t count = 0;
    // A failing look wakes the worker too: it finds the failure and opens its port again.
    return m_loader.rxMsgCount()(canPort(), &count) != 0 || count > 0;
}

void TThread_Tarrock::hardwareClose() {
    if (!m_loader.loaded()) return;
    // The module closes only when the other port of a two-port module is not in use; else
    // this port stays started until its worker opens it again (which empties its buffer).
    TarrockModule& module = moduleOf(reinterpret_cast<const void*>(m_loader.openCan()), m_comPort);
    std::lock_guard guard(module.lock);
    module.rates[m_localPort & 1] = 0;
    if (m_model == "Tarrock-2" && module.rates[(m_localPort & 1) ^ 1] != 0 && module.open) return;
    m_loader.closeCan()(m_comPort);
    module.open = false;
}

}  // namespace loomcan::engine
