// Port management through pseudo-terminals: the test holds the master side, the library
// opens <scratch>/COM<n>, a symlink to the slave.
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "loomcan/loomcan_uart.h"
#include "pty_peer.h"
#include "test_support.h"

namespace loomcan::uart::testing {
namespace {

// Small enough to fit in one byte, so adding a multiple of 256 gives another number with the same
// low byte.
constexpr uint32_t kPort = 7;

// Gives each test its own pseudo-terminal as COM7. Tests check a call twice over where they can:
// by its result code, and by the line settings the kernel reports on the master side through
// peer.kernelLine().
class PortManagement : public UartTest {
protected:
    void SetUp() override {
        UartTest::SetUp();
        ASSERT_TRUE(peer.ok());
    }
    // The port still exchanges bytes both ways.
    void expectWorking() {
        char text[] = "S";
        EXPECT_EQ(Send_Cmd(kPort, text, 0), LOOMCAN_UART_OK);
        // Send_Cmd adds the carriage return, so one character becomes two bytes on the wire. In
        // the other direction the reply loses its terminator: "OK\r" is sent and "OK" is handed
        // out.
        EXPECT_EQ(peer.receive(2), "S\r");
        ASSERT_TRUE(peer.send("OK\r"));
        char reply[1023];
        EXPECT_EQ(Receive_Cmd(kPort, reply, 1000, 0, nullptr), LOOMCAN_UART_OK);
        EXPECT_STREQ(reply, "OK");
    }
    PtyPeer peer{kPort};
};

TEST_F(PortManagement, OpensRawWithTheRateAndLinesAsked) {
    ASSERT_EQ(Open_Com(kPort, 921600, 8, 0, 0), LOOMCAN_UART_OK);
    EXPECT_EQ(Get_Com_Status_MOS(kPort), 1);
    const auto line = peer.kernelLine();
    EXPECT_EQ(line.speed, 921600u);
    // The mask names the flags that must be off as well as those that must be on: one stop bit and
    // no RTS/CTS flow control, with the receiver enabled and modem control lines ignored.
    EXPECT_EQ(line.cflag & (CSTOPB | CRTSCTS | CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    // No software flow control, no translation of carriage return to newline, and no parity check,
    // since the port is opened with parity 0.
    EXPECT_EQ(line.iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(line.lflag & (ICANON | ECHO), 0u);
    // DTR and RTS on, no flow control of any kind.
    const uint16_t expected[] = {0, 1, 0, 1, 0, 0};
    for (uint32_t type = 0; type < 6; ++type) EXPECT_EQ(Get_FlowControl(kPort, type), expected[type]) << type;
    expectWorking();
}

TEST_F(PortManagement, FormatReachesTheDevice) {
    // A pty keeps the rate, stop bits, parity kind and parity check (it forces 8 bits and
    // clears the parity enable bit itself; the encoding of those is tested without a device).
    struct Case {
        uint32_t rate, dataBits, parity, stopBits;
        tcflag_t cflag;  // CSTOPB | PARODD | CMSPAR
        bool parityCheck;
    };
    // Parity 1 is odd, 2 even, 3 mark and 4 space. Linux expresses mark as CMSPAR with PARODD and
    // space as CMSPAR alone. Even parity sets neither, so in the 921600 case it shows up through
    // the parity check alone. Stop bit codes 1 and 2 both end up as CSTOPB.
    const Case cases[] = {
        {7200, 7, 1, 1, CSTOPB | PARODD, true},     {50, 5, 3, 2, CSTOPB | CMSPAR | PARODD, true},
        {9600, 8, 4, 0, CMSPAR, true},              {115200, 8, 0, 0, 0, false},
        {921600, 6, 2, 2, CSTOPB, true},            {1800, 8, 0, 1, CSTOPB, false},
    };
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    // The port stays open across the cases, so each one also has to clear what the one before it
    // set: 9600 with space parity follows 50 with mark parity and must drop both CSTOPB and
    // PARODD.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " " << c.dataBits << "/" << c.parity << "/" << c.stopBits);
        ASSERT_EQ(Change_Config(kPort, c.rate, c.dataBits, c.parity, c.stopBits), LOOMCAN_UART_OK);
        const auto line = peer.kernelLine();
        EXPECT_EQ(line.speed, c.rate);
        EXPECT_EQ(line.cflag & (CSTOPB | PARODD | CMSPAR), c.cflag);
        EXPECT_EQ((line.iflag & INPCK) != 0, c.parityCheck);
    }
}

TEST_F(PortManagement, OpenTwiceIsRefusedAndKeepsTheEarlierSettings) {
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    // The open flag is tested before the arguments and the device, so the second call's rate of
    // 115200 does not reach the line and 9600 stays in force.
    EXPECT_EQ(Open_Com(kPort, 115200, 7, 2, 1), LOOMCAN_UART_ALREADY_OPEN);
    EXPECT_EQ(peer.kernelLine().speed, 9600u);
    EXPECT_EQ(Get_Com_Status_MOS(kPort), 1);
    expectWorking();
}

TEST_F(PortManagement, MaskedPortNumbersNameTheSamePort) {
    // 7 + 256 is 263, whose low byte is 7, so this opens COM7. The calls below reach the same
    // entry through 0x7707 and 519.
    ASSERT_EQ(Open_Com(kPort + 256, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    EXPECT_EQ(Get_Com_Status_MOS(kPort), 1);
    EXPECT_EQ(Get_Com_Status_MOS(kPort + 0x7700), 1);
    // RTS is plainly on after opening, hence 1; a number that led to another entry would give the
    // code for a port that is not open.
    EXPECT_EQ(Get_FlowControl(kPort + 256, 1), 1);
    expectWorking();
    EXPECT_EQ(Close_Com(kPort + 512), LOOMCAN_UART_OK);
    EXPECT_EQ(Get_Com_Status_MOS(kPort), 0);
}

TEST_F(PortManagement, UnmaskedPortNumbersNeverReachPastTheTable) {
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    // 256 is the table's last entry and is never open; numbers above it are not entries.
    for (uint32_t port : {256u, kPort + 256, 257u, 4096u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(port);
        // The size calls tell the two cases apart: 256 has an entry that is closed, while a larger
        // number has none. The line calls below go through a lookup that returns null for both, so
        // they give one code for either.
        const uint16_t size = port == 256 ? LOOMCAN_UART_NOT_OPEN : LOOMCAN_UART_LL_PORT_RANGE;
        EXPECT_EQ(DataSizeInCom(port), size);
        EXPECT_EQ(DataSizeOutCom(port), size);
        EXPECT_EQ(SetLineStatus(port, 3, 0), LOOMCAN_UART_NOT_OPEN);
        EXPECT_EQ(GetLineStatus(port, 0), LOOMCAN_UART_NOT_OPEN);
    }
    EXPECT_EQ(Get_FlowControl(kPort, 3), 1) << "port 7 untouched by the unmasked calls";
}

TEST_F(PortManagement, DevicesThatCannotBeOpened) {
    const std::string dir = useScratchComDirectory();
    // COM21 exists as a link whose target does not, so the name is found but opening it fails.
    ASSERT_EQ(::symlink((dir + "/nothing-here").c_str(), (dir + "/COM21").c_str()), 0);
    // COM22 is an ordinary empty file: it can be opened and locked like a device, but it is no
    // terminal.
    const int plain = ::open((dir + "/COM22").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(plain, 0);
    ::close(plain);
    PtyPeer held(23);
    ASSERT_TRUE(held.ok());
    const int holder = ::open(held.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // A flock belongs to the open file description, not to the process, so this lock stands in the
    // library's way just as one held by another program would, although both descriptors live in
    // this test.
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    struct Case {
        const char* name;
        uint32_t port;
        uint16_t open;
        uint16_t status;
    };
    // The plain file is the case where the two calls disagree. Get_Com_Status just opens it and
    // reports 0, while Open_Com goes on to probe the line and refuses it with the configuration
    // code.
    const Case cases[] = {
        {"no such device", 20, LOOMCAN_UART_OPEN_FAILED, 1},
        {"dangling link", 21, LOOMCAN_UART_OPEN_FAILED, 1},
        {"held by another program", 23, LOOMCAN_UART_OPEN_FAILED, 1},
        {"not a serial line", 22, LOOMCAN_UART_CONFIG_OR_TOO_LONG, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Get_Com_Status(c.port), c.status);
        EXPECT_EQ(Open_Com(c.port, 9600, 8, 0, 0), c.open);
        EXPECT_EQ(Get_Com_Status_MOS(c.port), 0) << "the port stays closed";
        // A refused opening must leave the table entry closed, which the size call shows by its
        // own check of the open flag.
        EXPECT_EQ(DataSizeInCom(c.port), LOOMCAN_UART_NOT_OPEN);
    }
    ::close(holder);
    // The holder's descriptor was the last one for its open file, so closing it released the lock.
    EXPECT_EQ(Get_Com_Status(23), 0) << "free once the holder let go";
}

TEST_F(PortManagement, ComStatusSeesOurOwnOpenPortAsInUse) {
    EXPECT_EQ(Get_Com_Status(kPort), 0);
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    // The status call opens the device a second time and fails against the exclusive hold of the
    // library's own descriptor, hence 1 for a port in use.
    EXPECT_EQ(Get_Com_Status(kPort), 1);
    expectWorking();  // the probe left the open port alone
    EXPECT_EQ(Close_Com(kPort), LOOMCAN_UART_OK);
    EXPECT_EQ(Get_Com_Status(kPort), 0);
    EXPECT_EQ(Close_Com(kPort), LOOMCAN_UART_OK) << "closing a closed port";
    // Closing has to release the device as well as clear the flag: with the flag still set this
    // would report an open port, and with the device still held the exclusive opening would fail.
    ASSERT_EQ(Open_Com(kPort, 19200, 8, 0, 0), LOOMCAN_UART_OK) << "opens again by path";
    EXPECT_EQ(peer.kernelLine().speed, 19200u);
}

TEST_F(PortManagement, BadFormatIsRefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        uint32_t rate, dataBits, parity, stopBits;
    };
    // 264 data bits and 256 stop bits have the low bytes 8 and 0, both valid values, so these
    // cases fail if an argument is cut to a byte before it is checked. Port numbers are masked
    // that way, format arguments are not.
    const Case cases[] = {
        {"rate not in the table", 9601, 8, 0, 0}, {"rate 0", 0, 8, 0, 0},         {"rate 128000", 128000, 8, 0, 0},
        {"4 data bits", 9600, 4, 0, 0},           {"9 data bits", 9600, 9, 0, 0}, {"264 data bits", 9600, 264, 0, 0},
        {"parity 5", 9600, 8, 5, 0},              {"parity -1", 9600, 8, 0xFFFFFFFF, 0},
        {"stop bits 3", 9600, 8, 0, 3},           {"stop bits 256", 9600, 8, 0, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Open_Com(kPort, c.rate, c.dataBits, c.parity, c.stopBits), LOOMCAN_UART_LL_ARGUMENT);
        EXPECT_EQ(Get_Com_Status_MOS(kPort), 0);
        // A descriptor left behind by the refused opening would hold the device and turn this 0
        // into 1.
        EXPECT_EQ(Get_Com_Status(kPort), 0) << "the device was not kept open";
    }
    // The starting format differs from the 9600 and 8 data bits that most cases carry, so a case
    // applied in part would show up in the comparison below.
    ASSERT_EQ(Open_Com(kPort, 19200, 7, 1, 1), LOOMCAN_UART_OK);
    const auto before = peer.kernelLine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same table runs again on an open port, where a refusal must leave the line as it is
        // instead of leaving the port closed.
        EXPECT_EQ(Change_Config(kPort, c.rate, c.dataBits, c.parity, c.stopBits), LOOMCAN_UART_LL_ARGUMENT);
        const auto after = peer.kernelLine();
        EXPECT_EQ(after.speed, before.speed);
        EXPECT_EQ(after.cflag, before.cflag);
        EXPECT_EQ(after.iflag, before.iflag);
    }
    expectWorking();
}

TEST_F(PortManagement, AnyRateAboveZeroThroughChangeBaudrate) {
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    // The standard Linux rate constants have no 250000, so the rate has to reach the kernel as a
    // plain number.
    EXPECT_EQ(Change_Baudrate(kPort, 250000), LOOMCAN_UART_OK);
    EXPECT_EQ(peer.kernelLine().speed, 250000u);
    EXPECT_EQ(Change_Baudrate(kPort, 0), LOOMCAN_UART_LL_ARGUMENT) << "rate 0 would hang the line up";
    EXPECT_EQ(peer.kernelLine().speed, 250000u);
    // Both calls hand the complete settings to the device again, the unusual rate included, and
    // the port must still carry bytes afterwards.
    EXPECT_EQ(Change_ParityErrorCheck(kPort, 1, '#'), LOOMCAN_UART_OK);
    EXPECT_EQ(Change_ParityErrorCheck(kPort, 0, 0), LOOMCAN_UART_OK);
    expectWorking();
}

// With the parity check on, the kernel marks errored bytes and doubles every intact \377
// (a pty cannot make a parity error; the decoding of errored bytes is tested on its own):
// what the library hands out is each received byte once, through the byte-at-a-time reads
// of a command reply and the bulk reads alike, whatever the replacement mode.
TEST_F(PortManagement, ParityCheckHandsOutEveryReceivedByteOnce) {
    struct Step {
        const char* name;
        std::function<uint16_t()> change;
        bool marked;  // INPCK | PARMRK on the device
    };
    // The steps build on each other. Even parity from the first stays in force while the
    // replacement is switched on and off, so marking is expected until the last step removes the
    // parity.
    const Step steps[] = {
        {"even parity", [] { return Change_Config(kPort, 9600, 8, 2, 0); }, true},
        {"replacement with '#'", [] { return Change_ParityErrorCheck(kPort, 1, '#'); }, true},
        {"replacement off", [] { return Change_ParityErrorCheck(kPort, 0, 0); }, true},
        {"no parity", [] { return Change_Config(kPort, 9600, 8, 0, 0); }, false},
    };
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_EQ(step.change(), LOOMCAN_UART_OK);
        EXPECT_EQ(peer.kernelLine().iflag & (INPCK | PARMRK), step.marked ? tcflag_t{INPCK | PARMRK} : 0u);

        // With marking on, the three \377 are doubled, so these six bytes reach the library as
        // nine. The reply must still come out as five characters, without the carriage return.
        ASSERT_TRUE(peer.send("a\377\377b\377\r"));
        char reply[1023];
        ASSERT_EQ(Receive_Cmd(kPort, reply, 1000, 0, nullptr), LOOMCAN_UART_OK);
        EXPECT_EQ(std::string(reply), "a\377\377b\377");

        // The length is given because the data contains a NUL. An intact \377 followed by a NUL
        // resembles a mark: the kernel sends \377 \377 \0, and the decoder has to see the doubled
        // \377 first and leave the NUL as data.
        ASSERT_TRUE(peer.send(std::string("\377\0\377c", 4)));
        std::string bulk;
        ASSERT_TRUE(::loomcan::testing::waitUntil([&] {
            // Smaller than the four bytes expected, so the data cannot arrive in one call and the
            // decoder's state has to carry over from read to read.
            uint8_t buffer[3];
            const uint16_t n = Receive_Binary_MOS(kPort, buffer, sizeof buffer);
            bulk.append(reinterpret_cast<const char*>(buffer), n);
            // Waiting for at least four bytes lets a surplus byte, such as a \377 left doubled,
            // end the wait and fail the comparison below instead of running into the timeout.
            return bulk.size() >= 4;
        }, 2s));
        EXPECT_EQ(bulk, std::string("\377\0\377c", 4));
    }
}

TEST_F(PortManagement, FlowControlRoundTrips) {
    struct Step {
        uint32_t type, mode;
        uint16_t readBack;     // Get_FlowControl(type)
        // Linux has one flag for both directions, so CTS output flow and RTS handshake each set
        // CRTSCTS on their own. RTS toggle, DSR flow and DTR handshake have no flag checked here
        // and are seen through the read-back value.
        tcflag_t crtscts;      // what the kernel was told
        // IXON covers output and IXOFF input. Type 5 with mode 9 expects both, because any
        // non-zero mode is on and IXON remains from the step before; type 4 with mode 0 then
        // removes IXON alone.
        tcflag_t xonXoff;
    };
    // One port, steps in order: each starts from the state the previous one left.
    const Step steps[] = {
        {0, 1, 1, CRTSCTS, 0}, {0, 0, 0, 0, 0},
        {1, 2, 2, CRTSCTS, 0},  // RTS handshake
        {1, 3, 3, 0, 0},        // RTS toggle (kept, reported back)
        {1, 1, 1, 0, 0},        // plain line, on
        {1, 0, 0, 0, 0},        // plain line, off
        {1, 7, 0, 0, 0},        // any other mode: plain line, off
        {2, 1, 1, 0, 0},        {2, 0, 0, 0, 0},  // DSR (kept, reported back)
        {3, 2, 2, 0, 0},        // DTR handshake (kept, reported back)
        {3, 1, 1, 0, 0},        {3, 0, 0, 0, 0},
        {4, 1, 1, 0, IXON},     {5, 9, 1, 0, IXON | IXOFF},
        {4, 0, 0, 0, IXOFF},    {5, 0, 0, 0, 0},
    };
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "type " << s.type << " mode " << s.mode);
        ASSERT_EQ(Set_FlowControl(kPort, s.type, s.mode), LOOMCAN_UART_OK);
        EXPECT_EQ(Get_FlowControl(kPort, s.type), s.readBack);
        const auto line = peer.kernelLine();
        EXPECT_EQ(line.cflag & CRTSCTS, s.crtscts);
        EXPECT_EQ(line.iflag & (IXON | IXOFF), s.xonXoff);
    }
    // 5 is the highest type. For an unknown one, setting and reading give the same code.
    EXPECT_EQ(Set_FlowControl(kPort, 6, 1), LOOMCAN_UART_FLOW_TYPE);
    EXPECT_EQ(Get_FlowControl(kPort, 6), LOOMCAN_UART_FLOW_TYPE);
    EXPECT_EQ(Get_FlowControl(kPort, 0xFFFFFFFF), LOOMCAN_UART_FLOW_TYPE);
}

TEST_F(PortManagement, LineStateRoundTripsAndHandshakeLinesAreLeftAlone) {
    struct Step {
        uint32_t line, state;
        uint16_t dtrMode, rtsMode;  // Get_FlowControl types 3 and 1 afterwards
    };
    const Step steps[] = {
        {1, 0, 0, 1}, {2, 0, 0, 0}, {3, 5, 1, 1},  // line 3: any non-zero is on
        {3, 0, 0, 0}, {1, 1, 1, 0}, {2, 1, 1, 1},
        {1, 2, 1, 1},  // a state other than 0/1 for one line: nothing
        {4, 0, 1, 1},  // no such line: nothing
    };
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    for (const auto& s : steps) {
        SCOPED_TRACE(::testing::Message() << "line " << s.line << " state " << s.state);
        EXPECT_EQ(SetLineStatus(kPort, s.line, s.state), LOOMCAN_UART_OK);
        EXPECT_EQ(Get_FlowControl(kPort, 3), s.dtrMode);
        EXPECT_EQ(Get_FlowControl(kPort, 1), s.rtsMode);
    }
    ASSERT_EQ(Set_FlowControl(kPort, 1, 3), LOOMCAN_UART_OK);  // RTS toggle
    ASSERT_EQ(Set_FlowControl(kPort, 3, 2), LOOMCAN_UART_OK);  // DTR handshake
    // Both lines are under control now, so the request to turn them off changes neither mode, yet
    // the call still reports success.
    EXPECT_EQ(SetLineStatus(kPort, 3, 0), LOOMCAN_UART_OK);
    EXPECT_EQ(Get_FlowControl(kPort, 1), 3);
    EXPECT_EQ(Get_FlowControl(kPort, 3), 2);
    // A pty has no modem lines: every input reads off.
    for (uint32_t input = 0; input < 5; ++input) EXPECT_EQ(GetLineStatus(kPort, input), 0) << input;
}

TEST_F(PortManagement, BreakOnAnOpenPortOnly) {
    // Set_Break looks at the device and not at the open flag, so a port never opened gives the
    // system error and not the code for a port that is not open.
    EXPECT_EQ(Set_Break(kPort, 1), LOOMCAN_UART_LL_SYSTEM);
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    EXPECT_EQ(Set_Break(kPort, 1), LOOMCAN_UART_OK);
    EXPECT_EQ(Set_Break(kPort, 0), LOOMCAN_UART_OK);
    // The break has ended by now, so ordinary traffic must pass again in both directions.
    expectWorking();
}

TEST_F(PortManagement, QueueSizesAndDiscard) {
    ASSERT_EQ(Open_Com(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    EXPECT_EQ(DataSizeInCom(kPort), 0);
    ASSERT_TRUE(peer.send("12345"));
    // Bytes written on the master side may take a moment to show up on the slave, so the count is
    // polled.
    EXPECT_TRUE(loomcan::testing::waitUntil([] { return DataSizeInCom(kPort) == 5; }, 2s));
    EXPECT_EQ(DataSizeOutCom(kPort), 0);
    EXPECT_EQ(ClearInCom(kPort), LOOMCAN_UART_OK);
    EXPECT_EQ(DataSizeInCom(kPort), 0);
    EXPECT_EQ(ClearOutCom(kPort), LOOMCAN_UART_OK);
    // Input that survived the discard would stand in front of the reply here, giving "12345OK"
    // instead of "OK".
    expectWorking();
}

// Every export on a port that was never opened.
TEST_F(PortManagement, EveryExportOnAPortNeverOpened) {
    constexpr uint32_t p = 9;  // COM9 exists (a pty) but nobody opened it
    PtyPeer com9(p);
    ASSERT_TRUE(com9.ok());
    char text[16] = "S";
    char reply[1023];
    uint8_t replyBytes[1023];
    // Three data bytes are followed by two filler bytes, which reveal a call that appends
    // something to the caller's buffer before it notices that the port is closed.
    uint8_t bytes[64] = {1, 2, 3, 0xEE, 0xEE};
    uint16_t wait = 0xEEEE;
    uint32_t elapsed = 0;
    const uint8_t crlf[] = {'\r', '\n'};
    struct Case {
        const char* name;
        std::function<uint16_t()> call;
        uint16_t expected;
    };
    // The results fall into groups. Closing and clearing succeed because there is nothing to do,
    // the parity and break calls report a system error because they test the device, and
    // Get_Com_Status gives 0 because the pty is free. The other calls, apart from the flag query,
    // report a port that is not open.
    const Case cases[] = {
        {"Close_Com", [&] { return Close_Com(p); }, LOOMCAN_UART_OK},
        {"Change_Config", [&] { return Change_Config(p, 9600, 8, 0, 0); }, LOOMCAN_UART_NOT_OPEN},
        {"Change_Baudrate", [&] { return Change_Baudrate(p, 9600); }, LOOMCAN_UART_NOT_OPEN},
        {"Change_ParityErrorCheck", [&] { return Change_ParityErrorCheck(p, 1, '?'); }, LOOMCAN_UART_LL_SYSTEM},
        {"Get_Com_Status", [&] { return Get_Com_Status(p); }, 0},
        {"Get_Com_Status_MOS", [&] { return Get_Com_Status_MOS(p); }, 0},
        {"DataSizeInCom", [&] { return DataSizeInCom(p); }, LOOMCAN_UART_NOT_OPEN},
        {"DataSizeOutCom", [&] { return DataSizeOutCom(p); }, LOOMCAN_UART_NOT_OPEN},
        {"ClearInCom", [&] { return ClearInCom(p); }, LOOMCAN_UART_OK},
        {"ClearOutCom", [&] { return ClearOutCom(p); }, LOOMCAN_UART_OK},
        {"SetLineStatus", [&] { return SetLineStatus(p, 3, 1); }, LOOMCAN_UART_NOT_OPEN},
        {"GetLineStatus", [&] { return GetLineStatus(p, 0); }, LOOMCAN_UART_NOT_OPEN},
        {"Set_FlowControl", [&] { return Set_FlowControl(p, 0, 1); }, LOOMCAN_UART_NOT_OPEN},
        {"Get_FlowControl", [&] { return Get_FlowControl(p, 0); }, LOOMCAN_UART_NOT_OPEN},
        {"Set_Break", [&] { return Set_Break(p, 1); }, LOOMCAN_UART_LL_SYSTEM},
        {"Send_Cmd", [&] { return Send_Cmd(p, text, 1); }, LOOMCAN_UART_NOT_OPEN},
        {"Send_Cmd_WithChar", [&] { return Send_Cmd_WithChar(p, text, 1, '#'); }, LOOMCAN_UART_NOT_OPEN},
        {"Send_Binary", [&] { return Send_Binary(p, bytes, 3); }, LOOMCAN_UART_NOT_OPEN},
        {"Receive_Cmd", [&] { return Receive_Cmd(p, reply, 10, 0, &wait); }, LOOMCAN_UART_NOT_OPEN},
        {"Receive_Cmd_WithChar", [&] { return Receive_Cmd_WithChar(p, reply, 10, 0, &wait, '#'); },
         LOOMCAN_UART_NOT_OPEN},
        {"Receive_Binary", [&] { return Receive_Binary(p, bytes, 10, 3, &wait); }, LOOMCAN_UART_NOT_OPEN},
        {"Receive_Binary_MOS", [&] { return Receive_Binary_MOS(p, bytes, 3); }, LOOMCAN_UART_NOT_OPEN},
        {"ReadComn", [&] { return ReadComn(p, bytes, 3, &elapsed); }, LOOMCAN_UART_NOT_OPEN},
        {"Send_Receive_Cmd", [&] { return Send_Receive_Cmd(p, text, reply, 10, 0, &wait); }, LOOMCAN_UART_NOT_OPEN},
        {"Send_Receive_Cmd_WithChar", [&] { return Send_Receive_Cmd_WithChar(p, text, reply, 10, 0, &wait, '#'); },
         LOOMCAN_UART_NOT_OPEN},
        {"Send_Receive_Cmd_Length", [&] { return Send_Receive_Cmd_Length(p, text, reply, 10, 0, &wait, 100); },
         LOOMCAN_UART_NOT_OPEN},
        {"Send_Receive_UserCmd", [&] { return Send_Receive_UserCmd(p, text, reply, 10, 0, &wait, crlf, 2); },
         LOOMCAN_UART_NOT_OPEN},
        {"Send_Receive_Binary", [&] { return Send_Receive_Binary(p, bytes, 3, replyBytes, 3, 10); },
         LOOMCAN_UART_NOT_OPEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(Get_Uart_Version(), 535);
    // Checked after all the calls, so a byte sent by one of them would still be waiting on the
    // master side.
    EXPECT_EQ(com9.receiveUntilQuiet(20ms), "") << "nothing was sent";
    EXPECT_STREQ(text, "S");
    EXPECT_EQ(bytes[3], 0xEE) << "no zero byte or CRC written into the data";
    EXPECT_EQ(bytes[4], 0xEE);
    // The filler value is still there, so the refused receive calls did not write to the caller's
    // wait variable.
    EXPECT_EQ(wait, 0xEEEE);
}

}  // namespace
}  // namespace loomcan::uart::testing
