/*
 * Drives PCI CAN boards through a driver library that is loaded at run time. A search thread loads
 * the library, probes the boards by number and publishes a list of names and port counts behind a
 * done flag. A port worker then runs a state machine: 10 reads the settings and activates the
 * board, 20 configures the port, 30 moves received frames to CAN In, and 40 sends what waits in
 * CAN Out. States 30 and 40 alternate while the port is healthy, and a failed set-up call or a
 * board problem leads back to 10. Driver errors reach the port status as kStatusBoardBase plus the
 * driver's result.
 */
#include "loomcan/engine/thread_corvina.h"

#include <cstdio>

#include "loomcan/bobbin.h"
#include "loomcan/engine/thread_serial_converter.h"

namespace loomcan::engine {

namespace {
// CAN_Status results that report loss and bus errors.
constexpr std::int32_t kCorvinaBusError = 8;
constexpr std::int32_t kCorvinaOverrun = 9;
}  // namespace

namespace {

// Both numbers form the key: the same device id appears with several subsystem ids, so neither
// identifies a board alone.
struct BoardName {
    std::uint32_t device, subsystem;
    const char* name;
};
constexpr BoardName kBoardTable[] = {
    {0x9030, 0xC210, "Corvina-B2"}, {0x9030, 0xC250, "Skelda-2"}, {0x9030, 0xC410, "Corvina-B4"},
    {0x9030, 0xC450, "Skelda-4"},   {0x9050, 0xC200, "Corvina-A2"}, {0x9050, 0xC280, "Nuvik-2"},
    {0x9050, 0xC400, "Corvina-A4"}, {0x9050, 0xC480, "Nuvik-4"},
};

// Baud-rate code to (bit-rate index, timing bytes); code 3 (100 kbit/s) has no index of its
// own and is given by its bus timing.
struct RateRow {
    std::uint8_t index, timing0, timing1;
};
// The position in the table is the baud-rate code, so the order of the rows must not change. Code
// 6 gives index 6 because the row without an index shifts the later ones: code 4 gives index 4,
// code 2 gives index 3.
constexpr RateRow kRateTable[9] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 0x04, 0x1C}, {4, 0, 0},
                                   {5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {8, 0, 0}};

// The replacement below works by position: it expects the received prefix to be exactly five
// characters long, so a change of that prefix in serialMessageLine must be followed here.
std::string formatLine(bool received, std::uint32_t number, const CanMessageStruct& m) {
    std::string line = serialMessageLine(received, number, m.identifier, m.mode, m.rtr, m.length, m.data);
    // The serial families' received prefix is "(35) "; boards print "(30) ".
    if (received) line.replace(0, 5, "(30) ");
    return line;
}

}  // namespace

// An unknown pair gives an empty name, not an error. The search still lists such a board, as long
// as its vendor ids match.
std::string corvinaBoardName(std::uint32_t deviceId, std::uint32_t subsystemId) {
    for (const auto& row : kBoardTable)
        if (row.device == deviceId && row.subsystem == subsystemId) return row.name;
    return "";
}

// Splits both 32-bit filter values into bytes, lowest first, whatever the byte order of the host:
// an acceptance code of 0x12345678 becomes 78 56 34 12.
CorvinaConfigRecord corvinaConfigRecord(std::uint8_t baudRateCode, std::uint32_t acceptanceCode,
                                        std::uint32_t acceptanceMask) {
    CorvinaConfigRecord record{};
    for (int i = 0; i < 4; ++i) {
        record.acceptanceCode[i] = static_cast<std::uint8_t>(acceptanceCode >> (8 * i));
        record.acceptanceMask[i] = static_cast<std::uint8_t>(acceptanceMask >> (8 * i));
    }
    // Codes above 8 use the last row, which keeps the lookup inside the nine entries: code 200 is
    // treated as code 8.
    const RateRow& row = kRateTable[baudRateCode > 8 ? 8 : baudRateCode];
    record.bitRateIndex = row.index;
    record.timing0 = row.timing0;
    record.timing1 = row.timing1;
    return record;
}

// ---- search ------------------------------------------------------------------------------

Thread_Search_CORVINA::Thread_Search_CORVINA(EngineContext& context) : m_context(context) {}

// The thread writes to members of this object, so it must have ended before they are destroyed.
Thread_Search_CORVINA::~Thread_Search_CORVINA() {
    terminate();
    waitFor();
}

// Filtered lines go out under trace setting 1800; unfiltered ones need only an active trace. The
// failed activation is the one message here that passes false.
void Thread_Search_CORVINA::trace(const std::string& text, bool filtered) {
    if (!m_context.trace.active()) return;
    if (filtered)
        m_context.trace.sendIfEnabled(1800, text.c_str(), 1);
    else
        m_context.trace.send(text.c_str(), 1);
}

// Activates one board, reads its ids and adds it to the list if they match. Each way out closes
// the board again, so the search leaves none open for the workers that activate it later.
void Thread_Search_CORVINA::probe(const CorvinaApi& api, std::uint8_t board) {
    std::uint32_t vendor = 0, device = 0, subVendor = 0, subsystem = 0, aux = 0, unused = 0;
    const std::int32_t activated = api.CAN_ActiveBoard(board);
    // Starts as a failure value, so a board that could not be activated is never taken for one
    // whose information was read.
    std::int32_t info = -1;
    if (activated != 0) {
        trace("ActiveBoard Error", false);
    } else {
        trace("ActiveBoard OK");
        info = api.CAN_GetBoardInf(board, &vendor, &device, &subVendor, &subsystem, &aux, &unused);
    }
    if (activated != 0 || info != 0) {
        trace("GetBoardInfo Error");
        api.CAN_CloseBoard(board);
        return;
    }
    char text[160];
    std::snprintf(text, sizeof text, "dwVID(0x%08X) dwDID(0x%08X) dwSVID(0x%08X) dwSDID(0x%08X) dwAuxID(0x%08X)", vendor,
                  device, subVendor, subsystem, aux);
    trace(text);
    if (vendor != kBoardVendorId || subVendor != BoardSubsystemVendorId) {
        api.CAN_CloseBoard(board);
        return;
    }
    // The result of the call is not checked: the count stays 0 if the library writes nothing.
    std::uint8_t ports = 0;
    api.CAN_GetCardPortNum(board, &ports);
    if (m_count < kMaxBoards) m_boards[m_count++] = {corvinaBoardName(device, subsystem), board, ports};
    api.CAN_CloseBoard(board);
    std::snprintf(text, sizeof text, "Add %s Board(%d) PortNo(%d)", corvinaBoardName(device, subsystem).c_str(), board,
                  ports);
    trace(text);
}

// Runs the search once. The progress ends at 100 and the done flag is set even when the library
// cannot be loaded, so whoever waits for the search is not left hanging.
void Thread_Search_CORVINA::execute() {
    trace("CORVINA State(0)");
    auto& loader = TLoadCorvinaAPI::instance();
    if (loader.load() != 0) {
        trace("No Corvina Series board exists");
    } else {
        sleepMs(100);
        trace("CORVINA State(1)");
        const auto& api = loader.api();
        const std::int32_t n = api.CAN_TotalBoard();
        trace("TotalBoards(" + std::to_string(n) + ")");
        m_count = 0;
        for (std::int32_t i = 0; i < n && i < static_cast<std::int32_t>(kMaxBoards) && !terminated(); ++i) {
            // A single board goes straight to 100, since n - 1 would divide by zero. With four
            // boards the steps are 0, 33, 66 and 100, each set before its board is probed.
            m_progress = static_cast<std::uint8_t>(n == 1 ? 100 : i * 100 / (n - 1));
            probe(api, static_cast<std::uint8_t>(i));
        }
    }
    sleepMs(100);
    trace("CORVINA State(10)");
    m_progress = 100;
    // The release store comes after the last write to the list: a thread that sees the flag
    // through an acquire load also sees the complete list. The loop below only reads it.
    m_done.store(true, std::memory_order_release);
    for (std::uint8_t i = 0; i < m_count; ++i) {
        char text[160];
        std::snprintf(text, sizeof text, "TotalCORVINACount(%d), Name(%s) , BoardID(%d) , TotalPorts(%d)", m_count,
                      m_boards[i].name.c_str(), m_boards[i].boardNumber, m_boards[i].ports);
        trace(text);
    }
}

// ---- worker ------------------------------------------------------------------------------

const WorkerFamily TThread_CORVINA::kFamily{"Corvina", 1000, 900, 1, true};

TThread_CORVINA::TThread_CORVINA(EngineContext& context) : TWorkerBase(context, kFamily) {}

// The worker thread runs this class's own steps, so it is stopped here, while the derived part
// still exists, and not left to the base destructor.
TThread_CORVINA::~TThread_CORVINA() {
    terminate();
    waitFor();
}

// The board fields are filled in before the base class takes over, so they are in place once the
// port is set up.
void TThread_CORVINA::BuildPortPanel(std::uint8_t port, const std::string& boardName, std::uint32_t boardNumber,
                                     std::uint8_t boardPorts, std::uint8_t localPort, std::shared_ptr<PortView> view) {
    m_boardName = boardName;
    m_board = boardNumber;
    m_boardPorts = boardPorts;
    m_localPort = localPort;
    TWorkerBase::BuildPortPanel(port, pageCaption(port, boardName, localPort), std::move(view));
}

// Port 3 on local port 1 of a Corvina-B2 reads "3. Corvina-B2(LocalPort_1 )"; the space before the
// bracket is part of the text.
std::string TThread_CORVINA::pageCaption(std::uint8_t port, const std::string& boardName, std::uint8_t localPort) {
    return std::to_string(port) + ". " + boardName + "(LocalPort_" + std::to_string(localPort) + " )";
}

void TThread_CORVINA::setStatus(std::int32_t status) {
    m_status = status;
    writeStatus(status);
}

void TThread_CORVINA::step() {
    // Only state 10 runs without the library: every other state is reached through it once
    // the library is loaded, and it is never unloaded.
    if (state() != 10 && !TLoadCorvinaAPI::instance().loaded()) setState(10);
    switch (state()) {
        case 10: stepActivate(); break;
        case 20: stepConfigure(); break;
        case 30: stepReceive(); break;
        case 40: stepSend(); break;
        default: setState(10); break;
    }
}

// The settings are read again on every pass through state 10, so a port that falls back here after
// an error picks up changed settings when it restarts.
void TThread_CORVINA::stepActivate() {
    const std::uint32_t r = BOBN_ReadLoomCANSetting(port(), &m_baudRateCode, &m_acceptanceCode, &m_acceptanceMask);
    if (r != BOBN_OK) {
        setStatus(kStatusBoardBase + static_cast<std::int32_t>(r));
        settingWait();
        return;
    }
    // The PCI search loads the library, but an engine that starts from the searched-device
    // file runs no search: the worker then loads it itself. A library that cannot be loaded
    // is never called into; the port reports 1997500 + the load result and tries again
    // after a pause.
    if (const int loaded = TLoadCorvinaAPI::instance().load(); loaded != 0) {
        setStatus(kStatusBoardBase + loaded);
        sleepMs(kLoadRetryMs);
        return;
    }
    ShowPortReset();
    ShowPortActive();
    setState(20);
    std::int32_t activated = 0;
    {
        // Workers on the same board number get the same lock, so their activations take turns. The
        // modulo keeps the index in range; two boards that share a lock merely wait for each
        // other.
        std::lock_guard guard(m_context.boardLocks[m_board % m_context.boardLocks.size()]);
        activated = TLoadCorvinaAPI::instance().api().CAN_ActiveBoard(static_cast<std::uint8_t>(m_board));
    }
    if (activated != 0) {
        setState(10);
        setStatus(kStatusBoardBase + activated);
    } else {
        setStatus(kStatusWorking);
    }
}

void TThread_CORVINA::stepConfigure() {
    const auto& api = TLoadCorvinaAPI::instance().api();
    const auto board = static_cast<std::uint8_t>(m_board);
    const CorvinaConfigRecord record = corvinaConfigRecord(m_baudRateCode, m_acceptanceCode, m_acceptanceMask);
    debugf("Code (%02X) (%02X) (%02X) (%02X) Mask (%02X)(%02X)(%02X)(%02X)", record.acceptanceCode[0],
           record.acceptanceCode[1], record.acceptanceCode[2], record.acceptanceCode[3], record.acceptanceMask[0],
           record.acceptanceMask[1], record.acceptanceMask[2], record.acceptanceMask[3]);
    // Returns true when the step must give up: any non-zero result is put in the status and sends
    // the port back to activation, so a half-configured port never reaches state 30.
    auto failed = [&](std::int32_t r) {
        if (r == 0) return false;
        setState(10);
        setStatus(kStatusBoardBase + r);
        return true;
    };
    // The order is reset, init, config, then receive interrupts, so frames are let in only once
    // the filter and bit rate are set. The pauses add up to 320 ms, during which this worker
    // neither receives nor sends.
    sleepMs(100);
    std::int32_t r = api.CAN_Reset(board, canPort());
    debugf("(20-1) BoardID(%u) LocalPort(%d) Ret(%d)", m_board, m_localPort, r);
    if (failed(r)) return;
    sleepMs(100);
    r = api.CAN_Init(board, canPort());
    debugf("(20-2) BoardID(%u) LocalPort(%d) Ret(%d)", m_board, m_localPort, r);
    if (failed(r)) return;
    sleepMs(100);
    r = api.CAN_Config(board, canPort(), &record);
    debugf("(20-3) BoardID(%u) LocalPort(%d) Ret(%d)", m_board, m_localPort, r);
    if (failed(r)) return;
    sleepMs(10);
    if (failed(api.CAN_EnableRxIrq(board, canPort()))) return;
    sleepMs(10);
    if (failed(api.CAN_InstallIrq(board))) return;
    setState(30);
}

// Takes one batch of frames, or checks the board's health when none wait. The status is read only
// on an empty buffer, so waiting frames are fetched before a problem can restart the port.
void TThread_CORVINA::stepReceive() {
    const auto& api = TLoadCorvinaAPI::instance().api();
    const auto board = static_cast<std::uint8_t>(m_board);
    const std::uint16_t count = api.CAN_RxMsgCount(board, canPort());
    debugf("(30) BoardID(%u) LocalPort(%d) Count(%d)", m_board, m_localPort, count);
    if (count == 0) {
        std::uint8_t status = 0;
        std::int32_t problem = api.CAN_Status(board, canPort(), &status);
        // The board reports loss and bus errors only as flags: each report counts once.
        if (problem == kCorvinaOverrun) {
            // Frames were lost while the buffer was full; the port itself is fine. The flag is
            // cleared and the port stays on the bus: setting it up again would hear nothing
            // for a third of a second and lose far more than the overrun did.
            countHardware(1, 0);
            const std::int32_t cleared = api.CAN_ClearDataOverrun(board, canPort());
            debugf("(30) BoardID(%u) LocalPort(%d) ClearDataOverrun Ret(%d)", m_board, m_localPort, cleared);
            // The second status read shows a bus error that the overrun report stood in front of.
            // If the clearing itself fails, its result becomes the problem and the port restarts.
            problem = cleared == 0 ? api.CAN_Status(board, canPort(), &status) : cleared;
            if (problem == kCorvinaOverrun) problem = 0;  // overrun again meanwhile: counted next time
        }
        if (problem == kCorvinaBusError) countHardware(0, 1);
        // An empty buffer still leads to the send step, so outgoing frames do not depend on
        // incoming traffic.
        setState(problem != 0 ? 10 : 40);
        // A port in trouble starts again after the short pause, never after a quiet wait.
        if (problem != 0)
            idleWait(kHardwarePollUs);
        else
            hardwareIdleWait();
        return;
    }
    // The count says how many frames wait: they are taken without asking again, up to the
    // receive batch, and the send step follows.
    const int batch = count < kReceiveBatchLimit ? count : kReceiveBatchLimit;
    // A failed read ends the batch early; the frames already delivered stay delivered, and the
    // next pass asks for a new count.
    for (int i = 0; i < batch; ++i) {
        CanMessageStruct message{};
        const std::int32_t r = api.CAN_ReceiveMsg(board, canPort(), &message);
        debugf("(30) BoardID(%u) LocalPort(%d) ReceiveMsg Ret(%d)", m_board, m_localPort, r);
        if (r != 0) break;
        // The high half is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined. High 1 and low 2 give 4294967298.
        const std::uint64_t timestamp = (static_cast<std::uint64_t>(message.timestampHigh) << 32) | message.timestampLow;
        deliverToCanIn(message.identifier, message.mode, message.rtr, message.length, message.data, timestamp,
                       [&] { return formatLine(true, nextCanInNumber(), message); });
    }
    setState(40);
}

// Sends a batch from CAN Out and returns to state 30 either way, so receiving gets its turn again
// after each batch.
void TThread_CORVINA::stepSend() {
    std::uint16_t waiting = 0;
    // The count starts at 0, so a call that leaves it untouched reads as nothing to send.
    BOBN_GetCAN_Out_TotalCount(port(), &waiting);
    if (waiting == 0) {
        setState(30);
        return;
    }
    debugf("(40) BoardID(%u) LocalPort(%d) %d Ready Send CANMsg", m_board, m_localPort, waiting);
    sendFromCanOut([this](const CanMessageStruct& m) { return formatLine(false, nextCanOutNumber(), m); },
                   [this](const CanMessageStruct& m) {
                       const std::int32_t r =
                           TLoadCorvinaAPI::instance().api().CAN_SendMsg(static_cast<std::uint8_t>(m_board), canPort(), &m);
                       debugf("(40) SendMsg(%u,%d) Ret(%d)", m_board, canPort(), r);
                       if (r != 0) {
                           if (m_context.trace.active()) m_context.trace.sendf(1, "CAN_Send Error(%d)", r);
                           setStatus(kStatusBoardBase + r);
                       } else {
                           setStatus(kStatusWorking);
                       }
                       // The callback returns true after a failed send too; the error goes to the
                       // status and the trace. The status follows the latest frame, so a later
                       // success in the batch replaces an earlier error.
                       return true;
                   });
    setState(30);
}

namespace {
// Asks about all boards in one call and needs no worker object, so a plain function pointer can
// stand for it. It calls the entry unchecked: hardwareGroupLook hands it out only after finding
// that entry present.
bool anyBoardFramePending() { return TLoadCorvinaAPI::instance().api().CAN_RxPendingAny() != 0; }
}  // namespace

// Gives a null pointer while the library is not loaded or when it lacks the shared query, which
// leaves the per-port check below.
HardwareWatcher::Port::GroupLook TThread_CORVINA::hardwareGroupLook() {
    const auto& loader = TLoadCorvinaAPI::instance();
    return loader.loaded() && loader.api().CAN_RxPendingAny != nullptr ? anyBoardFramePending : nullptr;
}

// Needs a loaded library, since it calls straight into it. It only looks at the count; the frames
// stay in the board until stepReceive takes them.
bool TThread_CORVINA::hardwareFramesWaiting() {
    return TLoadCorvinaAPI::instance().api().CAN_RxMsgCount(static_cast<std::uint8_t>(m_board), canPort()) > 0;
}

// Closing can be asked for before state 10 has ever loaded the library; then there is nothing to
// call and nothing to close.
void TThread_CORVINA::hardwareClose() {
    if (TLoadCorvinaAPI::instance().loaded())
        TLoadCorvinaAPI::instance().api().CAN_CloseBoard(static_cast<std::uint8_t>(m_board));
}

}  // namespace loomcan::engine
