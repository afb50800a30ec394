/*
 * Drives the board driver through its public calls on two simulated boards whose ports share
 * virtual buses, and checks result codes, status flags and received frames. The fixture holds the
 * device model source beside the driver, so a test can swap the model in mid-run to unplug a
 * board, refuse a configuration or force bus-off. bringUp takes a port through the full start
 * sequence, and waitFor polls until frames have arrived. Where a test expects silence it sleeps a
 * few milliseconds first, since there is no event to wait for.
 */
#include "board_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim::drivers {
namespace {

// The steady clock in microseconds, to be compared directly with the receive timestamps of the
// driver.
std::uint64_t monotonicMicroseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Board 0: two ports on bus "a"; board 1: four ports, 1-2 on "a", 3-4 on "b".
DeviceModel twoBoards() {
    DeviceModel model;
    SimBoard b0;
    b0.vendorId = 0x10B5;
    b0.deviceId = 0x9030;
    b0.subsystemVendorId = 0x1234;
    b0.subsystemId = 0xC210;
    b0.ports = {{"a", "b0/1"}, {"a", "b0/2"}};
    // Copied from board 0, so the two differ in subsystem id and ports alone.
    SimBoard b1 = b0;
    b1.subsystemId = 0xC410;
    b1.ports = {{"a", "b1/1"}, {"a", "b1/2"}, {"b", "b1/3"}, {"b", "b1/4"}};
    model.boards = {b0, b1};
    return model;
}

// The defaults let every frame through: a mask bit of 1 means the code bit is ignored. Code and
// mask are laid out lowest byte first, so 0x00006024 is stored as 24 60 00 00, the order in which
// config reads them back.
CorvinaConfig configFor(std::uint8_t index, std::uint32_t code = 0, std::uint32_t mask = 0xFFFFFFFF) {
    CorvinaConfig c{};
    for (int i = 0; i < 4; ++i) {
        c.acceptanceCode[i] = static_cast<std::uint8_t>(code >> (8 * i));
        c.acceptanceMask[i] = static_cast<std::uint8_t>(mask >> (8 * i));
    }
    c.bitRateIndex = index;
    return c;
}

CorvinaCanMessage message(std::uint32_t id, std::uint8_t length, std::uint8_t mode = 0, std::uint8_t rtr = 0) {
    CorvinaCanMessage m{};
    m.id = id;
    m.mode = mode;
    m.rtr = rtr;
    m.length = length;
    // The eight data bytes are filled whatever the length, so a receiver that gets bytes past the
    // length would show values from 0xA0 up instead of zeros.
    for (int i = 0; i < 8; ++i) m.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    return m;
}

// The source is declared before the driver because the driver is built from it. Every test gets a
// fresh driver with no board active.
class BoardDriverTest : public ::testing::Test {
protected:
    std::shared_ptr<FixedModelSource> source = std::make_shared<FixedModelSource>(twoBoards());
    BoardDriver driver{source};

    // The engine's sequence for one port.
    void bringUp(std::uint8_t board, std::uint8_t port, std::uint8_t index = 8, std::uint32_t code = 0,
                 std::uint32_t mask = 0xFFFFFFFF) {
        // Activating a board twice does no harm, so this can be called for several ports of one
        // board.
        ASSERT_EQ(driver.activeBoard(board), CORVINA_OK);
        ASSERT_EQ(driver.reset(board, port), CORVINA_OK);
        ASSERT_EQ(driver.init(board, port), CORVINA_OK);
        const CorvinaConfig c = configFor(index, code, mask);
        ASSERT_EQ(driver.config(board, port, &c), CORVINA_OK);
        // Has to follow init, which switches the port's receive interrupt off.
        ASSERT_EQ(driver.enableRxIrq(board, port), CORVINA_OK);
        ASSERT_EQ(driver.installIrq(board), CORVINA_OK);
    }

    // Waits for a message on the port (a frame sent in this process arrives at once, but
    // the bus may still be finishing it).
    bool waitFor(std::uint8_t board, std::uint8_t port, std::size_t count) {
        // Gives up after 200 looks, about 200 ms or more. The count call itself takes frames off
        // the bus, so polling is what moves them; a wrong board or port counts 0 and ends in
        // false.
        for (int i = 0; i < 200; ++i) {
            if (driver.rxMsgCount(board, port) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

// Runs the same refusals over a table of port calls, so the order of the checks (board number,
// activation, port number) is held for each of them.
TEST_F(BoardDriverTest, PortOperationsRefuseUnknownBoardInactiveBoardAndBadPort) {
    std::uint8_t byte = 0;
    CorvinaCanMessage m = message(0x100, 1);
    const CorvinaConfig c = configFor(8);
    struct Op {
        const char* name;
        std::function<std::int32_t(std::uint8_t, std::uint8_t)> call;
    };
    const Op ops[] = {
        {"CAN_Reset", [&](auto b, auto p) { return driver.reset(b, p); }},
        {"CAN_Init", [&](auto b, auto p) { return driver.init(b, p); }},
        {"CAN_Config", [&](auto b, auto p) { return driver.config(b, p, &c); }},
        {"CAN_Status", [&](auto b, auto p) { return driver.status(b, p, &byte); }},
        {"CAN_SendMsg", [&](auto b, auto p) { return driver.sendMsg(b, p, &m); }},
        {"CAN_ReceiveMsg", [&](auto b, auto p) { return driver.receiveMsg(b, p, &m); }},
        {"CAN_ClearSoftBuffer", [&](auto b, auto p) { return driver.clearSoftBuffer(b, p); }},
        {"CAN_ClearDataOverrun", [&](auto b, auto p) { return driver.clearDataOverrun(b, p); }},
        {"CAN_OutputByte", [&](auto b, auto p) { return driver.outputByte(b, p, 0, 1); }},
        {"CAN_InputByte", [&](auto b, auto p) { return driver.inputByte(b, p, 0, &byte); }},
        {"CAN_EnableRxIrq", [&](auto b, auto p) { return driver.enableRxIrq(b, p); }},
        {"CAN_DisableRxIrq", [&](auto b, auto p) { return driver.disableRxIrq(b, p); }},
        {"CAN_RxIrqStatus", [&](auto b, auto p) { return driver.rxIrqStatus(b, p, &byte); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // The model has boards 0 and 1: 2 is the first number past the end and 255 the largest
        // that fits.
        EXPECT_EQ(op.call(2, 1), CORVINA_ERR_NO_BOARD);
        EXPECT_EQ(op.call(255, 1), CORVINA_ERR_NO_BOARD);
        // Board 0 exists but has not been activated yet.
        EXPECT_EQ(op.call(0, 1), CORVINA_ERR_NOT_ACTIVE);
    }
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        // Ports count from 1 and board 0 has two, so 0 and 3 lie just outside on either side.
        EXPECT_EQ(op.call(0, 0), CORVINA_ERR_PORT);
        EXPECT_EQ(op.call(0, 3), CORVINA_ERR_PORT);
    }
    // The count has no error codes; a bad port or board reads as an empty buffer.
    EXPECT_EQ(driver.rxMsgCount(0, 3), 0);
    EXPECT_EQ(driver.rxMsgCount(7, 1), 0);
}

TEST_F(BoardDriverTest, BoardOperationsNeedTheBoardActive) {
    std::uint32_t ids[6] = {};
    std::uint8_t byte = 0;
    struct Op {
        const char* name;
        std::function<std::int32_t(std::uint8_t)> call;
    };
    const Op ops[] = {
        {"CAN_GetBoardInf", [&](auto b) { return driver.getBoardInf(b, &ids[0], &ids[1], &ids[2], &ids[3], &ids[4], &ids[5]); }},
        {"CAN_GetCardPortNum", [&](auto b) { return driver.getCardPortNum(b, &byte); }},
        {"CAN_InstallIrq", [&](auto b) { return driver.installIrq(b); }},
        {"CAN_RemoveIrq", [&](auto b) { return driver.removeIrq(b); }},
        {"CAN_IrqStatus", [&](auto b) { return driver.irqStatus(b, &byte); }},
        {"CAN_GetSystemFreq", [&](auto b) { return driver.getSystemFreq(b, &ids[0]); }},
        {"CAN_CloseBoard", [&](auto b) { return driver.closeBoard(b); }},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(2), CORVINA_ERR_NO_BOARD);
        EXPECT_EQ(op.call(1), CORVINA_ERR_NOT_ACTIVE);
        // Activated anew for each entry, because the loop closes the board at the end and the last
        // entry closes it by itself.
        ASSERT_EQ(driver.activeBoard(1), CORVINA_OK);
        EXPECT_EQ(op.call(1), CORVINA_OK);
        // The result is ignored: after the close entry the board is already inactive.
        driver.closeBoard(1);
    }
    EXPECT_EQ(driver.activeBoard(2), CORVINA_ERR_NO_BOARD);
    EXPECT_EQ(driver.boardIsActive(2), 0);
}

// The port is active but not initialised, so these cases also show that a null pointer is reported
// ahead of the wrong state.
TEST_F(BoardDriverTest, NullPointersAreRefused) {
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    std::uint32_t v = 0;
    struct Case {
        const char* name;
        std::function<std::int32_t()> call;
    };
    // For the six outputs of the board information the first and the last pointer are tried.
    const Case cases[] = {
        {"CAN_GetBoardInf first", [&] { return driver.getBoardInf(0, nullptr, &v, &v, &v, &v, &v); }},
        {"CAN_GetBoardInf last", [&] { return driver.getBoardInf(0, &v, &v, &v, &v, &v, nullptr); }},
        {"CAN_GetCardPortNum", [&] { return driver.getCardPortNum(0, nullptr); }},
        {"CAN_Config", [&] { return driver.config(0, 1, nullptr); }},
        {"CAN_Status", [&] { return driver.status(0, 1, nullptr); }},
        {"CAN_SendMsg", [&] { return driver.sendMsg(0, 1, nullptr); }},
        {"CAN_ReceiveMsg", [&] { return driver.receiveMsg(0, 1, nullptr); }},
        {"CAN_InputByte", [&] { return driver.inputByte(0, 1, 0, nullptr); }},
        {"CAN_RxIrqStatus", [&] { return driver.rxIrqStatus(0, 1, nullptr); }},
        {"CAN_IrqStatus", [&] { return driver.irqStatus(0, nullptr); }},
        {"CAN_GetSystemFreq", [&] { return driver.getSystemFreq(0, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), CORVINA_ERR_ARGUMENT);
    }
}

// Walks one port through its states in order: fresh, initialised, running, reconfigured while
// running, and reset.
TEST_F(BoardDriverTest, PortMustBeInitialisedBeforeConfigAndConfiguredBeforeSending) {
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    const CorvinaConfig c = configFor(8);
    const CorvinaCanMessage m = message(0x100, 2);
    std::uint8_t status = 0;
    EXPECT_EQ(driver.config(0, 1, &c), CORVINA_ERR_STATE) << "freshly activated";
    EXPECT_EQ(driver.sendMsg(0, 1, &m), CORVINA_ERR_STATE);
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_STATE);
    EXPECT_EQ(driver.init(0, 1), CORVINA_OK);
    EXPECT_EQ(driver.sendMsg(0, 1, &m), CORVINA_ERR_STATE) << "initialised, not configured";
    EXPECT_EQ(driver.config(0, 1, &c), CORVINA_OK);
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_OK);
    // An idle running port shows the two transmit bits and nothing else.
    EXPECT_EQ(status, CORVINA_STATUS_TX_FREE | CORVINA_STATUS_TX_DONE);
    EXPECT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    EXPECT_EQ(driver.config(0, 1, &c), CORVINA_OK) << "reconfiguring a running port";
    EXPECT_EQ(driver.reset(0, 1), CORVINA_OK);
    EXPECT_EQ(driver.sendMsg(0, 1, &m), CORVINA_ERR_STATE) << "reset takes it off the bus";
    EXPECT_EQ(driver.config(0, 1, &c), CORVINA_ERR_STATE) << "reset needs init again";
}

TEST_F(BoardDriverTest, ConfigAndSendRefuseOutOfRangeFields) {
    bringUp(0, 1);
    const CorvinaConfig badIndex = configFor(9);
    // The refusal leaves the port running, which the accepted cases below depend on.
    EXPECT_EQ(driver.config(0, 1, &badIndex), CORVINA_ERR_ARGUMENT);
    struct Case {
        const char* what;
        CorvinaCanMessage m;
        std::int32_t result;
    };
    // Each limit is tried on both sides: 0x7FF and 0x800 for 11-bit identifiers, 0x1FFFFFFF and
    // 0x20000000 for 29-bit ones. For a remote frame the length 8 is legal although no data is
    // sent.
    const Case cases[] = {
        {"standard 0x7FF", message(0x7FF, 8), CORVINA_OK},
        {"standard 0x800", message(0x800, 0), CORVINA_ERR_ARGUMENT},
        {"extended 0x1FFFFFFF", message(0x1FFFFFFF, 0, 1), CORVINA_OK},
        {"extended 0x20000000", message(0x20000000, 0, 1), CORVINA_ERR_ARGUMENT},
        {"length 9", message(0x100, 9), CORVINA_ERR_ARGUMENT},
        {"mode 2", message(0x100, 1, 2), CORVINA_ERR_ARGUMENT},
        {"rtr 2", message(0x100, 1, 0, 2), CORVINA_ERR_ARGUMENT},
        {"remote frame length 8", message(0x100, 8, 0, 1), CORVINA_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(driver.sendMsg(0, 1, &c.m), c.result);
    }
}

// The sender is board 0 port 1. Board 0 port 2 and board 1 port 1 share its bus, so delivery is
// checked within a board and across boards.
TEST_F(BoardDriverTest, FrameReachesOtherPortsOfItsBusWithTimestampNeverTheSender) {
    bringUp(0, 1);
    bringUp(0, 2);
    bringUp(1, 1);
    bringUp(1, 3);  // bus "b"
    // Taken right before and after the send, so the timestamp must fall between the two.
    const std::uint64_t before = monotonicMicroseconds();
    const CorvinaCanMessage sent = message(0x123, 3);
    ASSERT_EQ(driver.sendMsg(0, 1, &sent), CORVINA_OK);
    const std::uint64_t after = monotonicMicroseconds();

    for (auto [board, port] : {std::pair{0, 2}, std::pair{1, 1}}) {
        SCOPED_TRACE("board " + std::to_string(board) + " port " + std::to_string(port));
        ASSERT_TRUE(waitFor(board, port, 1));
        CorvinaCanMessage got{};
        // Filled with a pattern first, so the zeros checked below must have been written by the
        // driver.
        std::memset(&got, 0x5A, sizeof got);
        ASSERT_EQ(driver.receiveMsg(board, port, &got), CORVINA_OK);
        EXPECT_EQ(got.id, 0x123u);
        EXPECT_EQ(got.mode, 0);
        EXPECT_EQ(got.rtr, 0);
        EXPECT_EQ(got.length, 3);
        const std::uint8_t data[8] = {0xA0, 0xA1, 0xA2, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(got.data, data, 8), 0) << "bytes past the length are zero";
        // The reserved bytes are joined with OR, so one nonzero byte is enough to fail.
        EXPECT_EQ(got.reserved1[0] | got.reserved1[1] | got.reserved1[2] | got.reserved2[0] | got.reserved2[1], 0);
        const std::uint64_t stamp = (std::uint64_t{got.timestampHigh} << 32) | got.timestampLow;
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        // An empty buffer after one read shows that the frame was delivered once.
        EXPECT_EQ(driver.receiveMsg(board, port, &got), CORVINA_ERR_EMPTY);
    }
    // Gives a wrongly delivered frame time to arrive before the counts of 0 are trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver.rxMsgCount(0, 1), 0) << "the sender hears nothing of its own frame";
    EXPECT_EQ(driver.rxMsgCount(1, 3), 0) << "another bus hears nothing";
}

TEST_F(BoardDriverTest, RxPendingAnyIsZeroOnlyWhileNoRunningPortHasAFrameComing) {
    EXPECT_EQ(driver.rxPendingAny(), 0) << "no board active";
    bringUp(0, 1);
    bringUp(0, 2);
    bringUp(1, 3);                          // bus "b"
    // 0x7FF is stored as FF E0: the upper eight identifier bits fill the first byte, the lower
    // three the top of the second. The mask bytes 00 1F compare just those eleven bits.
    bringUp(1, 1, 8, 0x0000E0FF, 0xFFFF1F00);  // on bus "a", accepting only identifier 0x7FF
    EXPECT_EQ(driver.rxPendingAny(), 0);
    const CorvinaCanMessage sent = message(0x123, 3);
    ASSERT_EQ(driver.sendMsg(0, 1, &sent), CORVINA_OK);
    EXPECT_EQ(driver.rxPendingAny(), 1) << "on its way to board 0 port 2, or there";
    ASSERT_TRUE(waitFor(0, 2, 1));
    EXPECT_EQ(driver.rxPendingAny(), 1);
    CorvinaCanMessage got{};
    ASSERT_EQ(driver.receiveMsg(0, 2, &got), CORVINA_OK);
    // Board 1 port 1 rejects the frame, but only its own look takes it off its bus queue.
    EXPECT_EQ(driver.rxMsgCount(1, 1), 0);
    // Both ports that were sent the frame have now looked at it. The sender and the port on bus
    // "b" had nothing coming.
    EXPECT_EQ(driver.rxPendingAny(), 0);
}

TEST_F(BoardDriverTest, ExtendedAndRemoteFramesKeepTheirKind) {
    bringUp(0, 1);
    bringUp(0, 2);
    // The extended frame with identifier 0x10 would fit in 11 bits, so its kind has to come from
    // the mode field and not from the size of the identifier.
    const CorvinaCanMessage sent[] = {message(0x1ABCDEF0, 8, 1, 0), message(0x7FF, 4, 0, 1), message(0x10, 0, 1, 1)};
    for (const auto& m : sent) ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    ASSERT_TRUE(waitFor(0, 2, 3));
    // Reads in sending order, so this also checks that frames keep their order.
    for (const auto& m : sent) {
        SCOPED_TRACE(m.id);
        CorvinaCanMessage got{};
        ASSERT_EQ(driver.receiveMsg(0, 2, &got), CORVINA_OK);
        EXPECT_EQ(got.id, m.id);
        EXPECT_EQ(got.mode, m.mode);
        EXPECT_EQ(got.rtr, m.rtr);
        EXPECT_EQ(got.length, m.length);
        if (m.rtr == 1) {
            EXPECT_EQ(got.data[0], 0) << "a remote frame carries no data";
        }
    }
}

TEST_F(BoardDriverTest, AcceptanceFilterOfTheConfigApplies) {
    bringUp(0, 1);
    // Only standard data frames with identifier 0x123 pass.
    bringUp(0, 2, 8, 0x00006024, 0xFFFF0000);
    // 0x123 is stored as 24 60. 0x122 gives 24 40 and 0x223 gives 44 60, so each rejected frame
    // differs in one of the two compared bytes.
    for (std::uint32_t id : {0x122u, 0x123u, 0x223u}) {
        const CorvinaCanMessage m = message(id, 1);
        ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    }
    ASSERT_TRUE(waitFor(0, 2, 1));
    // 0x223 was sent after the frame that passes, so it gets time to arrive before the count is
    // taken as final.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver.rxMsgCount(0, 2), 1);
    CorvinaCanMessage got{};
    ASSERT_EQ(driver.receiveMsg(0, 2, &got), CORVINA_OK);
    EXPECT_EQ(got.id, 0x123u);
}

TEST_F(BoardDriverTest, MessagesReachTheBufferOnlyWithReceiveInterruptEnabledAndInstalled) {
    bringUp(0, 1);
    // Started by hand instead of with bringUp, which would switch on both interrupt flags.
    ASSERT_EQ(driver.activeBoard(1), CORVINA_OK);
    ASSERT_EQ(driver.init(1, 1), CORVINA_OK);
    const CorvinaConfig c = configFor(8);
    ASSERT_EQ(driver.config(1, 1, &c), CORVINA_OK);
    std::uint8_t status = 0;

    // Six frames are two more than the controller holds with its interrupt off, so the last two
    // are lost and the overrun is set.
    for (int i = 0; i < 6; ++i) {
        const CorvinaCanMessage m = message(0x100 + i, 1);
        ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver.rxMsgCount(1, 1), 0) << "receive interrupt off";
    EXPECT_EQ(driver.status(1, 1, &status), CORVINA_ERR_OVERRUN) << "the controller holds only 4";
    EXPECT_TRUE(status & CORVINA_STATUS_RX_WAITING);
    EXPECT_TRUE(status & CORVINA_STATUS_OVERRUN);

    ASSERT_EQ(driver.enableRxIrq(1, 1), CORVINA_OK);
    // Both flags are needed: with the port's alone, the frames stay in the controller.
    EXPECT_EQ(driver.rxMsgCount(1, 1), 0) << "interrupt handling not installed";
    ASSERT_EQ(driver.installIrq(1), CORVINA_OK);
    // The pump of this count moves the four held frames to the buffer.
    EXPECT_EQ(driver.rxMsgCount(1, 1), kBoardHoldingFrames);
    CorvinaCanMessage got{};
    ASSERT_EQ(driver.receiveMsg(1, 1, &got), CORVINA_OK);
    EXPECT_EQ(got.id, 0x100u) << "the oldest held frames survive";

    ASSERT_EQ(driver.clearDataOverrun(1, 1), CORVINA_OK);
    // Three messages are still unread; waiting messages set a status bit but are no error.
    EXPECT_EQ(driver.status(1, 1, &status), CORVINA_OK);
    ASSERT_EQ(driver.clearSoftBuffer(1, 1), CORVINA_OK);
    EXPECT_EQ(driver.rxMsgCount(1, 1), 0);
}

// The sender runs at 1 Mbit/s and the receiver at 500 kbit/s, so the frame turns into a bus error
// on the receiving port instead of a message.
TEST_F(BoardDriverTest, AnotherBitRateHearsNothingAndReportsBusErrorsUntilInit) {
    bringUp(0, 1, 8);
    bringUp(0, 2, 6);  // 500 kbit/s
    const CorvinaCanMessage m = message(0x100, 1);
    ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::uint8_t status = 0;
    EXPECT_EQ(driver.rxMsgCount(0, 2), 0);
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_ERR_BUS_ERROR);
    EXPECT_TRUE(status & CORVINA_STATUS_ERROR);
    // Goes straight to init without a reset, which stops the port and clears the error as well.
    ASSERT_EQ(driver.init(0, 2), CORVINA_OK);
    const CorvinaConfig c = configFor(8);
    ASSERT_EQ(driver.config(0, 2, &c), CORVINA_OK);
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_OK);
}

TEST_F(BoardDriverTest, TimingBytesGiveTheBitRateWithIndexZero) {
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    CorvinaConfig c = configFor(0);
    // Prescaler 5 gives 10 clocks per quantum and 16 quanta make a bit: 16 MHz / 160 is 100
    // kbit/s.
    c.timing0 = 0x04;
    c.timing1 = 0x1C;  // 100 kbit/s
    for (std::uint8_t port : {1, 2}) {
        ASSERT_EQ(driver.init(0, port), CORVINA_OK);
        ASSERT_EQ(driver.config(0, port, &c), CORVINA_OK);
        ASSERT_EQ(driver.enableRxIrq(0, port), CORVINA_OK);
    }
    ASSERT_EQ(driver.installIrq(0), CORVINA_OK);
    const CorvinaCanMessage m = message(0x100, 1);
    ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    EXPECT_TRUE(waitFor(0, 2, 1));

    // The same timing bytes with index 4 mean 125 kbit/s: no longer the sender's rate.
    c.bitRateIndex = 4;
    // Reconfigures a running port. Its receive interrupt stays on, so a missing message below is
    // due to the bit rate.
    ASSERT_EQ(driver.config(0, 2, &c), CORVINA_OK);
    // Drops the first message if it is still there, since the final count has to be 0.
    ASSERT_EQ(driver.clearSoftBuffer(0, 2), CORVINA_OK);
    ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(driver.rxMsgCount(0, 2), 0);
}

// Bus-off can come from two places, the device model and the bus itself. Either way it outlasts
// its cause and ends with an init made after the cause is gone.
TEST_F(BoardDriverTest, BusOffFromTheModelOrTheBusUntilReinitialisedWithoutFault) {
    bringUp(0, 1);
    bringUp(0, 2);
    std::uint8_t status = 0;
    const CorvinaCanMessage m = message(0x100, 1);

    DeviceModel faulty = twoBoards();
    faulty.boards[0].ports[0].busOff = true;
    source->set(faulty);
    // The driver picks up the new model at the next port call; no activation is needed.
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_BUS_OFF);
    EXPECT_TRUE(status & CORVINA_STATUS_BUS_OFF);
    EXPECT_EQ(driver.sendMsg(0, 1, &m), CORVINA_ERR_BUS_OFF);
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_OK) << "only the faulty port";

    // While the fault is in the model, the whole start sequence succeeds and the port is still
    // bus-off afterwards.
    ASSERT_EQ(driver.reset(0, 1), CORVINA_OK);
    ASSERT_EQ(driver.init(0, 1), CORVINA_OK);
    const CorvinaConfig c = configFor(8);
    ASSERT_EQ(driver.config(0, 1, &c), CORVINA_OK);
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_BUS_OFF) << "the fault still holds";

    // Removes the fault from the model, which by itself does not bring the port back.
    source->set(twoBoards());
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_BUS_OFF) << "bus-off stays until the port is reinitialised";
    ASSERT_EQ(driver.reset(0, 1), CORVINA_OK);
    ASSERT_EQ(driver.init(0, 1), CORVINA_OK);
    ASSERT_EQ(driver.config(0, 1, &c), CORVINA_OK);
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_OK);
    EXPECT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);

    // Fault injection on the bus by the port's label.
    auto changed = setPortBusOff("a", "b0/2", true);
    ASSERT_TRUE(changed.ok()) << changed.error().text();
    // One port carries that label, so one is reported as changed.
    EXPECT_EQ(*changed, 1u);
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_ERR_BUS_OFF);
    ASSERT_TRUE(setPortBusOff("a", "b0/2", false).ok());
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_ERR_BUS_OFF);
    // Init alone is enough to recover, without a reset before it.
    ASSERT_EQ(driver.init(0, 2), CORVINA_OK);
    ASSERT_EQ(driver.config(0, 2, &c), CORVINA_OK);
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_OK);
}

TEST_F(BoardDriverTest, ClosingTheBoardStopsEveryPortUntilActivatedAndConfiguredAgain) {
    bringUp(0, 1);
    bringUp(0, 2);
    std::uint8_t status = 0;
    ASSERT_EQ(driver.closeBoard(0), CORVINA_OK);
    EXPECT_EQ(driver.boardIsActive(0), 0);
    // Port 2 was not named in the close but goes with its board.
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_ERR_NOT_ACTIVE);
    EXPECT_EQ(driver.closeBoard(0), CORVINA_ERR_NOT_ACTIVE);
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    EXPECT_EQ(driver.boardIsActive(0), 1);
    // The new activation has fresh ports that are off the bus; nothing of the old configuration is
    // left.
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_ERR_STATE);
    // Starts at 1, so the 0 below must have been written by the driver.
    std::uint8_t installed = 1;
    ASSERT_EQ(driver.irqStatus(0, &installed), CORVINA_OK);
    EXPECT_EQ(installed, 0);
}

TEST_F(BoardDriverTest, ActivatingAnActiveBoardLeavesItsRunningPortsAlone) {
    bringUp(0, 1);
    bringUp(0, 2);
    // The repeated activation returns success without replacing the entry, so port 2 stays
    // configured and goes on receiving.
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    std::uint8_t status = 0;
    EXPECT_EQ(driver.status(0, 2, &status), CORVINA_OK);
    const CorvinaCanMessage m = message(0x100, 1);
    ASSERT_EQ(driver.sendMsg(0, 1, &m), CORVINA_OK);
    EXPECT_TRUE(waitFor(0, 2, 1));
}

TEST_F(BoardDriverTest, UnpluggedBoardFailsUntilActivatedAgain) {
    bringUp(0, 1);
    DeviceModel gone = twoBoards();
    gone.boards[0].unplugged = true;
    source->set(gone);
    std::uint8_t status = 0;
    // This call, made while the board is gone, is what marks the active entry as lost.
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_DEVICE);
    // Activation fails while the board is unplugged and leaves the lost entry in place.
    EXPECT_EQ(driver.activeBoard(0), CORVINA_ERR_DEVICE);
    source->set(twoBoards());
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_DEVICE) << "lost until activated again";
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    // Activation has replaced the lost entry, and the new port has not been configured.
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_STATE);
}

TEST_F(BoardDriverTest, RefusedConfiguration) {
    DeviceModel refusing = twoBoards();
    refusing.boards[0].refuseConfig = true;
    // Set before activation here, though config reads the model at each call.
    source->set(refusing);
    ASSERT_EQ(driver.activeBoard(0), CORVINA_OK);
    ASSERT_EQ(driver.init(0, 1), CORVINA_OK);
    const CorvinaConfig c = configFor(8);
    EXPECT_EQ(driver.config(0, 1, &c), CORVINA_ERR_REFUSED);
    std::uint8_t status = 0;
    // The refused port stays initialised and is not on the bus.
    EXPECT_EQ(driver.status(0, 1, &status), CORVINA_ERR_STATE);
}

TEST_F(BoardDriverTest, RegistersReadBackAndTheStatusRegisterIsLive) {
    bringUp(0, 1);
    std::uint8_t value = 0;
    // Register 20 stands for an ordinary address, where a written byte is kept and read back.
    EXPECT_EQ(driver.outputByte(0, 1, 20, 0x5A), CORVINA_OK);
    EXPECT_EQ(driver.inputByte(0, 1, 20, &value), CORVINA_OK);
    EXPECT_EQ(value, 0x5A);
    // 128 and 255 are expected to lie past the last register, for writing and for reading.
    EXPECT_EQ(driver.outputByte(0, 1, 128, 1), CORVINA_ERR_ARGUMENT);
    EXPECT_EQ(driver.inputByte(0, 1, 255, &value), CORVINA_ERR_ARGUMENT);
    // Nothing was written to this address; the value is worked out from the port's state.
    EXPECT_EQ(driver.inputByte(0, 1, CORVINA_REGISTER_STATUS, &value), CORVINA_OK);
    EXPECT_EQ(value, CORVINA_STATUS_TX_FREE | CORVINA_STATUS_TX_DONE);
    // Port 2 has not been initialised: registers can be read in that state and start at 0.
    EXPECT_EQ(driver.inputByte(0, 2, 20, &value), CORVINA_OK);
    EXPECT_EQ(value, 0) << "registers are per port";
}

TEST_F(BoardDriverTest, InterruptFlagsReadBack) {
    bringUp(0, 1);
    std::uint8_t flag = 0;
    ASSERT_EQ(driver.rxIrqStatus(0, 1, &flag), CORVINA_OK);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(driver.disableRxIrq(0, 1), CORVINA_OK);
    ASSERT_EQ(driver.rxIrqStatus(0, 1, &flag), CORVINA_OK);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(driver.irqStatus(0, &flag), CORVINA_OK);
    // Switching off the port's flag has left the board's flag set; the two are independent.
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(driver.installIrq(0), CORVINA_OK) << "installing twice";
    ASSERT_EQ(driver.removeIrq(0), CORVINA_OK);
    ASSERT_EQ(driver.irqStatus(0, &flag), CORVINA_OK);
    EXPECT_EQ(flag, 0);
    std::uint32_t hz = 0;
    ASSERT_EQ(driver.getSystemFreq(0, &hz), CORVINA_OK);
    // The driver keeps its own clock constant, so this ties it to the one in the public header.
    EXPECT_EQ(hz, CORVINA_CONTROLLER_CLOCK_HZ);
}

// Ports 1 and 2 share bus "a", ports 3 and 4 bus "b". One thread sends on each bus, so the two
// never use the same port, while both go through the shared table of active boards.
TEST_F(BoardDriverTest, PortsOfOneBoardWorkFromThreadsOfTheirOwn) {
    bringUp(1, 1);
    bringUp(1, 2);
    bringUp(1, 3);
    bringUp(1, 4);
    // Well below the 1024 messages a port buffers, so no frame may be lost.
    constexpr int kFrames = 50;
    auto sender = [&](std::uint8_t port) {
        for (int i = 0; i < kFrames; ++i) {
            const CorvinaCanMessage m = message(0x200 + port, 1);
            // A failed ASSERT leaves the lambda alone; the thread ends and the counts below fail
            // too.
            ASSERT_EQ(driver.sendMsg(1, port, &m), CORVINA_OK);
        }
    };
    std::thread a(sender, 1), b(sender, 3);
    a.join();
    b.join();
    EXPECT_TRUE(waitFor(1, 2, kFrames));
    EXPECT_TRUE(waitFor(1, 4, kFrames));
    // waitFor accepts more than it was asked for, so the exact count is checked afterwards to
    // catch duplicates.
    EXPECT_EQ(driver.rxMsgCount(1, 2), kFrames);
    EXPECT_EQ(driver.rxMsgCount(1, 4), kFrames);
}

}  // namespace
}  // namespace loomcan::sim::drivers
