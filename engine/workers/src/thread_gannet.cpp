#include "loomcan/engine/thread_gannet.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"

namespace loomcan::engine {

using std::chrono::milliseconds;

const WorkerFamily TThread_Gannet::kFamily{"Gannet", 400, 200, 10, true, 40};

std::string gannetMessageLine(std::uint32_t number, std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr,
                              std::uint8_t length, const std::uint8_t* data) {
    char text[160];
    if (rtr != 0)
        std::snprintf(text, sizeof text, "%03u. ID(%4X) Mode(%d) RTR(%d) Len(%d)", number, identifier, mode, rtr, length);
    else
        std::snprintf(text, sizeof text, "%03u. ID(%4X) Mode(%d) RTR(%d) Len(%d) Data: %X , %X , %X , %X , %X , %X , %X ,%X",
                      number, identifier, mode, rtr, length, data[0], data[1], data[2], data[3], data[4], data[5],
                      data[6], data[7]);
    return text;
}

TThread_Gannet::TThread_Gannet(EngineContext& context) : TWorkerBase(context, kFamily) {
    // Every wait on a connection ends soon after the engine asks the worker to stop.
    m_config.setCancel([this] { return terminated(); });
    m_data.setCancel([this] { return terminated(); });
}

TThread_Gannet::~TThread_Gannet() {
    terminate();
    waitFor();
    if (m_bellRelay.joinable()) m_bellRelay.join();
}

void TThread_Gannet::startBellRelay() {
    m_bellFd = platform::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!m_bellFd.valid()) return;
    const int fd = m_bellFd.get();
    const std::uint8_t p = port();
    m_bellRelay = std::thread([this, fd, p] {
        std::uint32_t seen = 0;
        BOBN_BellSequence(p, BOBN_BELL_CANOUT, &seen);
        while (!terminated()) {
            if (BOBN_WaitBell(p, BOBN_BELL_CANOUT, seen, 1'000'000) != BOBN_OK) continue;
            BOBN_BellSequence(p, BOBN_BELL_CANOUT, &seen);
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        }
    });
}

TThread_Gannet::Woken TThread_Gannet::waitDataOrCanOut() {
    if (pollingMode() || !m_data.connected()) {
        auto readable = m_data.waitReadable(milliseconds(kReadTimeoutMs));
        return readable && *readable ? Woken::Data : Woken::Silence;
    }
    if (!m_bellRelay.joinable()) startBellRelay();
    // What is left of the second of silence, measured from the converter's last data on the
    // tick clock, then waited out in real time.
    const std::uint32_t silent = m_context.tickMs() - m_silenceStartMs;
    const auto deadline = std::chrono::steady_clock::now() +
                          milliseconds(silent >= kReadTimeoutMs ? 0 : kReadTimeoutMs - silent);
    while (!terminated()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return Woken::Silence;
        pollfd fds[2] = {{m_data.nativeHandle(), POLLIN, 0}, {m_bellFd.get(), POLLIN, 0}};
        const int slice = static_cast<int>(std::min<long long>(left, 50));
        const int ready = platform::sysRetry([&] { return ::poll(fds, m_bellFd.valid() ? 2 : 1, slice); });
        if (ready < 0) return Woken::Silence;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return Woken::Data;
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(m_bellFd.get(), &value, sizeof value);
        }
        if (canOutWaiting()) return Woken::CanOut;
    }
    return Woken::Silence;
}

void TThread_Gannet::BuildPortPanel(std::uint8_t port, std::uint32_t address, std::shared_ptr<PortView> view) {
    m_address = address;
    m_host = NumberToIpText(address);
    TWorkerBase::BuildPortPanel(port, pageCaption(port, address), std::move(view));
}

std::string TThread_Gannet::pageCaption(std::uint8_t port, std::uint32_t address) {
    return std::to_string(port) + ".  Gannet (" + NumberToIpText(address) + ")";
}

std::string TThread_Gannet::configCommand(std::uint8_t baudRateCode, std::uint32_t code, std::uint32_t mask) {
    char text[64];
    std::snprintf(text, sizeof text, "99$P114%d%d%08X%08X11", 0, baudRateCode, code, mask);
    return text;
}

void TThread_Gannet::setStatus(std::int32_t status) {
    m_status = status;
    writeStatus(status);
}

void TThread_Gannet::debug(const std::string& line) {
    m_lastDebug = line;
    TraceDebugLine(line);
}

std::string TThread_Gannet::readErrorLine(const std::string& message) const {
    char text[256];
    if (message.find("Read Timeout") != std::string::npos)
        std::snprintf(text, sizeof text, "(20)LoomCAN_%d : ConfigCAN Read Timeout", port());
    else if (message.find("Socket Error") != std::string::npos)
        std::snprintf(text, sizeof text, "(20)LoomCAN_%d : ConfigCAN %s", port(), message.c_str());
    else
        std::snprintf(text, sizeof text, "(20)%s", message.c_str());
    return text;
}

void TThread_Gannet::step() {
    switch (state()) {
        case 10: stepSettings(); break;
        case 20: stepConfigure(); break;
        case 30: stepOpenData(); break;
        case 40: stepWaitData(); break;
        case 50: stepDeliver(); break;
        case 100: stepSend(); break;
        case 200: stepKeepAlive(); break;
        default: setState(10); break;
    }
}

void TThread_Gannet::stepSettings() {
    if (readPortSetting()) {
        setStatus(kStatusWorking);
        setState(20);
    } else {
        setStatus(kStatusNoSetting);
        settingWait();
        return;
    }
    sleepMs(1);
}

void TThread_Gannet::stepConfigure() {
    // A connect attempt takes its whole time-out even when it fails at once (nothing
    // listening answers a connect with a refusal straight away): the rest is waited out
    // here, at most kPaceSliceMs per cycle, so reset requests and the stop are still seen.
    const std::uint32_t now = m_context.tickMs();
    if (m_connectFailed && now - m_connectStartMs < kConnectTimeoutMs) {
        sleepMs(static_cast<int>(std::clamp<std::uint32_t>(kConnectTimeoutMs - (now - m_connectStartMs), 2, kPaceSliceMs)));
        return;
    }
    m_connectFailed = false;
    m_connectStartMs = now;
    if (auto connected = m_config.connect(m_host, kConfigPort, milliseconds(kConnectTimeoutMs)); !connected) {
        m_config.disconnect();
        m_connectFailed = true;
        if (terminated()) return;
        char text[256];
        std::snprintf(text, sizeof text, "(20)LoomCAN_%d : 1.Exception %s", port(), connected.error().what.c_str());
        debug(text);
        setStatus(kStatusTcpFailure);
        return;
    }
    m_config.write(configCommand(m_baudRateCode, m_acceptanceCode, m_acceptanceMask));
    sleepMs(500);
    auto reply = m_config.readCurrent(milliseconds(kReadTimeoutMs));
    if (!reply) {
        m_config.disconnect();
        if (terminated()) return;
        debug(readErrorLine(reply.error().what));
        setStatus(kStatusConfigReply);
        return;
    }
    if (reply->find("OK") != std::string::npos) {
        setState(30);
        ShowPortActive();
        setStatus(kStatusWorking);
    } else {
        setState(10);
    }
}

void TThread_Gannet::stepOpenData() {
    m_data.disconnect();
    sleepMs(100);
    if (auto connected = m_data.connect(m_host, kDataPort, milliseconds(5)); !connected) {
        char text[256];
        std::snprintf(text, sizeof text, "(30)LoomCAN_%d : 1.Re-Connect Exception %s", port(),
                      connected.error().what.c_str());
        debug(text);
        m_data.disconnect();
        setStatus(kStatusTcpFailure);
        return;
    }
    m_accumulator.clear();
    // The first keep-alive goes out 20 s after the data connection opens.
    m_lastKeepAlive = m_context.tickMs();
    m_silenceStartMs = m_lastKeepAlive;
    setState(40);
}

bool TThread_Gannet::linkAlive() {
    m_config.write("99#PM");
    (void)m_config.waitReadable(milliseconds(kReadTimeoutMs));
    // The wait above was the read's time-out: a converter that has said nothing by now
    // gives "Read Timeout".
    auto reply = m_config.readCurrent(milliseconds(0));
    if (!reply) {
        m_config.disconnect();
        if (!terminated()) debug(readErrorLine(reply.error().what));
        return false;
    }
    return reply->find("Gannet") != std::string::npos;
}

void TThread_Gannet::stepWaitData() {
    // Nothing more is read while lines of the last read wait: they are taken first, so a
    // converter that sends faster than the worker takes lines (a flood of empty lines,
    // each a trip through the send step) waits in its own connection, not in the engine.
    if (m_accumulator.hasLine()) {
        m_silenceStartMs = m_context.tickMs();
        setState(50);
        return;
    }
    // Records in CAN Out end the wait for converter data at once; the link check still runs
    // only after a whole second without converter data.
    const Woken woken = waitDataOrCanOut();
    if (terminated()) return;
    if (woken == Woken::CanOut) {
        setState(100);
        return;
    }
    if (woken == Woken::Silence) {
        setState(linkAlive() ? 100 : 10);
        m_silenceStartMs = m_context.tickMs();
        idleWait(kIdleSleepUs);
        return;
    }
    m_silenceStartMs = m_context.tickMs();
    auto text = m_data.readAvailable();
    if (!text) {
        if (text.error().what.find("Socket Error") != std::string::npos) {
            char line[256];
            std::snprintf(line, sizeof line, "(40)LoomCAN_%d : %s", port(), text.error().what.c_str());
            debug(line);
            setState(10);
        } else {
            debug(m_lastDebug);  // the previous debug line, traced again
        }
        setStatus(kStatusTcpFailure);
        return;
    }
    if (!text->empty()) {
        m_accumulator.append(*text);
        setState(50);
        setStatus(kStatusWorking);
    }
}

void TThread_Gannet::stepDeliver() {
    if (!m_accumulator.hasLine()) {
        setState(100);
        if (m_accumulator.empty()) idleWait(kIdleSleepUs);
        return;
    }
    // A line longer than the accumulator's limit comes out once, cut short, and is traced
    // like any other text that is not a frame; the stream goes on behind it.
    const auto [lineText, overlong] = m_accumulator.takeLine();
    if (lineText == "\r") {
        setState(100);
        return;
    }
    // A line that is not a frame text is dropped (never delivered as an empty frame) and
    // counted in the port's counters.
    if (overlong || lineText.find('?') != std::string::npos || !IsFrameText(lineText)) {
        debug("(35) Error CAN Msg(" + lineText + ")");
        BOBN_AddDroppedLines(port(), 1);
        return;
    }
    std::uint32_t id = 0;
    std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
    {
        std::lock_guard guard(m_context.decodeLock);
        ParseFrameText(lineText.data(), lineText.size(), id, mode, rtr, length, data);
    }
    deliverToCanIn(id, mode, rtr, length, data, 0,
                   [&] { return gannetMessageLine(nextCanInNumber(), id, mode, rtr, length, data); });
    setStatus(kStatusWorking);
}

void TThread_Gannet::stepSend() {
    std::uint16_t waiting = 0;
    BOBN_GetCAN_Out_TotalCount(port(), &waiting);
    if (waiting == 0) {
        setState(200);
        // Received lines still waiting are work: no idle sleep before they are taken.
        if (!m_accumulator.hasLine()) idleWait(kIdleSleepUs);
        return;
    }
    // Formatted only for the trace: no work per send step otherwise.
    if (m_context.trace.active()) {
        char text[128];
        std::snprintf(text, sizeof text, "(100) Gannet IP(%s) %d Ready Send CANMsg", m_data.host().c_str(), waiting);
        debug(text);
    }
    sendFromCanOut(
        [this](const CanMessageStruct& m) {
            return gannetMessageLine(nextCanOutNumber(), m.identifier, m.mode, m.rtr, m.length, m.data);
        },
        [this](const CanMessageStruct& m) {
            char frame[kFrameTextBufferBytes];
            std::uint16_t count = 0;
            BuildFrameText(frame, count, m.identifier, m.mode, m.rtr, m.length, m.data);
            m_data.write(std::string(frame, count - 1u));  // with its CR, without the zero byte
            writeStatus(m_status);
            return true;
        });
    setState(200);
    setStatus(kStatusWorking);
}

void TThread_Gannet::stepKeepAlive() {
    const std::uint32_t now = m_context.tickMs();
    if (now - m_lastKeepAlive >= kKeepAliveMs) {
        debug("(200)Send Error Message for always online");
        m_data.write("ABCD");
        m_lastKeepAlive = now;
    } else if (!m_accumulator.hasLine()) {
        idleWait(kIdleSleepUs);
    }
    setState(40);
}

void TThread_Gannet::hardwareClose() {
    m_config.write("99RA");
    m_config.disconnect();
}

}  // namespace loomcan::engine
