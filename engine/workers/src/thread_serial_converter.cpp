#include "loomcan/engine/thread_serial_converter.h"

#include <cstdio>
#include <cstring>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/loomcan_uart.h"

namespace loomcan::engine {

// The converters take only a bit rate ("P1B<code>"): they have no acceptance filter.
const SerialConverterKind TThread_Dunlin::kKind{{"Dunlin", 500, 600, 1, false}, 921600, ".  Dunlin (COM_"};
const SerialConverterKind TThread_Plover::kKind{{"Plover", 900, 800, 10, false}, 115200, ".  Plover (COM : "};

TThread_Dunlin::~TThread_Dunlin() {
    terminate();
    waitFor();
}

TThread_Plover::~TThread_Plover() {
    terminate();
    waitFor();
}

std::string serialMessageLine(bool received, std::uint32_t number, std::uint32_t identifier, std::uint8_t mode,
                              std::uint8_t rtr, std::uint8_t length, const std::uint8_t* data) {
    char text[192];
    const char* head = received ? "(35) %03u. " : "%03u.  ";
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, head, number);
    if (rtr != 0)
        std::snprintf(text, sizeof text, "%sID(%4X) Mode(%d) RTR(%d) Len(%d)", prefix, identifier, mode, rtr, length);
    else
        std::snprintf(text, sizeof text,
                      "%sID(%4X) Mode(%d) RTR(%d) Len(%d) Data: %X , %X , %X , %X , %X , %X , %X ,%X", prefix,
                      identifier, mode, rtr, length, data[0], data[1], data[2], data[3], data[4], data[5], data[6],
                      data[7]);
    return text;
}

TThread_SerialConverter::TThread_SerialConverter(EngineContext& context, const SerialConverterKind& kind)
    : TWorkerBase(context, kind.family), m_kind(kind) {}

TThread_SerialConverter::~TThread_SerialConverter() {
    terminate();
    waitFor();
    if (m_opened) Close_Com(m_comPort);
}

void TThread_SerialConverter::BuildPortPanel(std::uint8_t port, std::uint32_t comPort, std::shared_ptr<PortView> view) {
    m_comPort = comPort;
    TWorkerBase::BuildPortPanel(port, pageCaption(m_kind, port, comPort), std::move(view));
}

std::string TThread_SerialConverter::pageCaption(const SerialConverterKind& kind, std::uint8_t port,
                                                 std::uint32_t comPort) {
    return std::to_string(port) + kind.captionPrefix + std::to_string(comPort) + " )";
}

void TThread_SerialConverter::setStatus(std::int32_t status) {
    m_status = status;
    writeStatus(status);
}

void TThread_SerialConverter::execute() {
    TWorkerBase::execute();
    // The port is released when the thread ends, so a later search or worker finds it free;
    // only by the worker that opened it (another worker on the same COM port may hold it).
    if (m_opened) Close_Com(m_comPort);
    m_opened = false;
}

void TThread_SerialConverter::step() {
    switch (state()) {
        case 10: stepOpen(); break;
        case 20: stepConfigure(); break;
        case 30: stepReceive(); break;
        case 35: stepDeliver(); break;
        case 40: stepSend(); break;
        default: setState(10); break;
    }
}

void TThread_SerialConverter::stepOpen() {
    m_accumulator.clear();
    if (!readPortSetting()) {
        setStatus(kStatusNoSetting);
        settingWait();
        return;
    }
    setState(20);
    std::uint16_t e = 0;
    {
        std::lock_guard guard(m_context.serialLock);
        e = Open_Com(m_comPort, m_kind.baudRate, 8, 0, 0);
    }
    if (e != 0) {
        setState(10);
        setStatus(kStatusSerialBase + e);
    } else {
        m_opened = true;
        setStatus(kStatusWorking);
        ShowPortActive();
    }
    sleepMs(1);
}

void TThread_SerialConverter::stepConfigure() {
    char command[16];
    std::snprintf(command, sizeof command, "P1B%d", m_baudRateCode);
    std::uint16_t e = 0;
    {
        std::lock_guard guard(m_context.serialLock);
        e = Send_Cmd(m_comPort, command, 0);
    }
    if (e != 0) {
        setStatus(kStatusSerialBase + e);
        return;
    }
    setStatus(kStatusWorking);
    sleepMs(100);
    setState(30);
}

void TThread_SerialConverter::stepReceive() {
    const std::uint16_t size = DataSizeInCom(m_comPort);
    debugf("(30) Size(%d)", size);
    if (size == LOOMCAN_UART_LL_SYSTEM) {
        // The open port no longer answers the system (a converter that was pulled out hangs
        // its line up): it is closed and opened afresh from state 10, tried every cycle until
        // the converter is back. What waits in CAN Out stays there meanwhile.
        Close_Com(m_comPort);
        m_opened = false;
        setStatus(kStatusSerialBase + size);
        setState(10);
        return;
    }
    // 0xFFFF is a failure of the query too, not a byte count.
    if (size == 0 || size >= 0xFFFE) {
        setState(35);
        return;
    }
    const std::uint16_t wanted = size > 1022 ? 1022 : size;
    std::uint16_t waits = 0;
    std::uint16_t r = 0;
    std::memset(m_receive, 0, wanted + 1u);
    {
        std::lock_guard guard(m_context.serialLock);
        r = Receive_Binary(m_comPort, m_receive, 20, wanted, &waits);
    }
    setStatus(r == 0 ? kStatusWorking : kStatusSerialBase + r);
    debugf("(30) Receive_Binary Ret(%d)", r);
    // What arrived is kept even when the receive ended early (the buffer was zeroed, so
    // unreceived bytes read as zero). Zero bytes are dropped: the converters send one after
    // every frame text, and a frame text never contains one.
    std::string bytes;
    bytes.reserve(wanted);
    for (std::uint16_t i = 0; i < wanted; ++i)
        if (m_receive[i] != 0) bytes.push_back(static_cast<char>(m_receive[i]));
    m_accumulator.append(bytes);
    setState(35);
}

void TThread_SerialConverter::stepDeliver() {
    debugf("(35) Len(%d)", static_cast<int>(m_accumulator.size()));
    if (m_accumulator.empty()) {
        setState(40);
        idleWait(kIdleSleepUs);
        return;
    }
    debugf("(35) CR_Index(%d)", static_cast<int>(m_accumulator.crIndex()));
    if (!m_accumulator.hasLine()) {
        setState(40);
        return;
    }
    // A line longer than the accumulator's limit comes out once, cut short, and is traced
    // like any other text that is not a frame.
    const auto [line, overlong] = m_accumulator.takeLine();
    if (overlong || line.find('?') != std::string::npos || !IsFrameText(line)) {
        debugf("(35) Error CAN Msg(%s)", line.c_str());
        BOBN_AddDroppedLines(port(), 1);
        return;
    }
    std::uint32_t id = 0;
    std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
    {
        std::lock_guard guard(m_context.decodeLock);
        ParseFrameText(line.data(), line.size(), id, mode, rtr, length, data);
    }
    deliverToCanIn(id, mode, rtr, length, data, 0,
                   [&] { return serialMessageLine(true, nextCanInNumber(), id, mode, rtr, length, data); });
}

void TThread_SerialConverter::stepSend() {
    std::uint16_t waiting = 0;
    BOBN_GetCAN_Out_TotalCount(port(), &waiting);
    if (waiting == 0) {
        setState(30);
        idleWait(kIdleSleepUs);
        return;
    }
    debugf("(40) %s Port(%u) %d Ready Send CANMsg", m_kind.family.name, m_comPort, waiting);
    sendFromCanOut(
        [this](const CanMessageStruct& m) {
            return serialMessageLine(false, nextCanOutNumber(), m.identifier, m.mode, m.rtr, m.length, m.data);
        },
        [this](const CanMessageStruct& m) {
            // The frame text, its zero byte (sent too), and room for the zero byte the
            // library writes behind what it sends.
            std::uint8_t buffer[kFrameTextBufferBytes + 1];
            std::uint16_t count = 0;
            BuildFrameText(reinterpret_cast<char*>(buffer), count, m.identifier, m.mode, m.rtr, m.length, m.data);
            std::uint16_t r = 0;
            {
                std::lock_guard guard(m_context.serialLock);
                r = Send_Binary(m_comPort, buffer, count);
            }
            debugf("(40) Send_Binary(%u) Ret(%d)", m_comPort, r);
            if (r != 0) {
                if (m_context.trace.active()) m_context.trace.sendf(1, "CAN_Send Error(%d)", r);
                setStatus(kStatusSerialBase + r);
            } else {
                setStatus(kStatusWorking);
            }
            return true;
        });
    setState(30);
}

void TThread_SerialConverter::hardwareClose() {
    // A worker that never got its COM port (a converter that answered the search twice is
    // mapped to two ports; the second worker finds the port open) neither resets the
    // converter nor closes the port: both belong to the worker that opened it.
    if (!m_opened) return;
    char command[] = "RA";
    {
        std::lock_guard guard(m_context.serialLock);
        Send_Cmd(m_comPort, command, 0);
    }
    Close_Com(m_comPort);
    m_opened = false;
}

}  // namespace loomcan::engine
