/*
 * Checks the flags that encodeLineSettings() produces, without opening a device. Both tests walk a
 * table: each case starts from openingSettings(), applies one configuration or flow control word,
 * and encodes into a record from cooked(), which is filled with settings that raw mode has to
 * undo.
 */
#include "serial_termios.h"

#include <gtest/gtest.h>

namespace loomcan::uart {
namespace {

struct termios2 cooked() {
    struct termios2 t {};
    t.c_iflag = ICRNL | IXON | IGNPAR | PARMRK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    // HUPCL is in none of the encoder's masks and must survive, while CS7 and PARENB must not leak
    // into a case such as 8N1.
    t.c_cflag = B9600 | CS7 | PARENB | HUPCL | CREAD;
    return t;
}

TEST(SerialTermios, RawModeWithRateAndFormat) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint32_t dataBits, parity, stopBits;
        tcflag_t cflag;  // CSIZE, CSTOPB and parity bits
        tcflag_t iflag;  // INPCK, PARMRK
    };
    constexpr tcflag_t kCheck = INPCK | PARMRK;  // errored bytes marked, not read as NUL
    // Stop codes 1 and 2 both expect CSTOPB, since the encoder sets it for anything but one stop
    // bit.
    const Case cases[] = {
        {"921600 8N1", 921600, 8, 0, 0, CS8, 0},
        {"7200 7O2", 7200, 7, 1, 1, CS7 | CSTOPB | PARENB | PARODD, kCheck},
        {"9600 6E1", 9600, 6, 2, 0, CS6 | PARENB, kCheck},
        {"50 5M1.5", 50, 5, 3, 2, CS5 | CSTOPB | PARENB | CMSPAR | PARODD, kCheck},
        {"115200 8S1", 115200, 8, 4, 0, CS8 | PARENB | CMSPAR, kCheck},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineSettings s = openingSettings();
        s.baudRate = c.rate;
        // configurationWord() has to yield a value for each row, since its result is dereferenced
        // here.
        applyConfigurationWord(s, *configurationWord(c.dataBits, c.parity, c.stopBits));
        struct termios2 t = cooked();
        encodeLineSettings(s, t);
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.cflag);
        EXPECT_EQ(t.c_cflag & CBAUD, tcflag_t{BOTHER});
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL | HUPCL), tcflag_t{CREAD | CLOCAL | HUPCL});
        EXPECT_EQ(t.c_ospeed, c.rate);
        EXPECT_EQ(t.c_ispeed, c.rate);
        // Compared whole, without a mask: the encoder clears every input flag that cooked() sets,
        // so only the parity check bits may remain.
        EXPECT_EQ(t.c_iflag, c.iflag) << "no translation, no flow control, marks only with the check";
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
}

TEST(SerialTermios, FlowControl) {
    struct Case {
        const char* name;
        std::uint8_t word;
        tcflag_t cflag;  // CRTSCTS
        tcflag_t iflag;  // IXON, IXOFF
    };
    // The rows marked as kept only expect no flag: these modes live in the library's record and
    // have no termios bit.
    const Case cases[] = {
        {"none", 0, 0, 0},
        {"CTS", kFlowCtsOut, CRTSCTS, 0},
        {"RTS handshake", kFlowRtsHandshake, CRTSCTS, 0},
        {"RTS toggle (kept only)", kFlowRtsToggle, 0, 0},
        {"DSR (kept only)", kFlowDsrOut, 0, 0},
        {"DTR handshake (kept only)", kFlowDtrHandshake, 0, 0},
        {"XON/XOFF out", kFlowXonXoffOut, 0, IXON},
        {"XON/XOFF in", kFlowXonXoffIn, 0, IXOFF},
        {"everything", 0x7F, CRTSCTS, IXON | IXOFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineSettings s = openingSettings();
        applyFlowControlWord(s, c.word, kLineDtr | kLineRts);
        struct termios2 t = cooked();
        encodeLineSettings(s, t);
        EXPECT_EQ(t.c_cflag & CRTSCTS, c.cflag);
        // cooked() starts with IXON set, so the rows that expect 0 would fail if the encoder only
        // added flags.
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflag);
        // The encoder stores both characters whether or not XON/XOFF is on, so each row expects
        // them.
        EXPECT_EQ(t.c_cc[VSTART], 0x11);
        EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    }
}

}  // namespace
}  // namespace loomcan::uart
