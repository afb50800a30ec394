/*
 * Rewrites a termios2 record in place from the library's line settings. Each flag group is first
 * cleared of the bits decided here and then given the wanted ones, so those bits do not depend on
 * how the device was set before, while bits outside the masks pass through.
 */
#include "serial_termios.h"

namespace loomcan::uart {

void encodeLineSettings(const LineSettings& s, struct termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    // With the check on, the kernel marks errored bytes instead of reading them as NUL;
    // the library decodes the marks (parity_marks.h).
    if (s.parityCheck) t.c_iflag |= INPCK | PARMRK;
    if (s.xonXoffOut) t.c_iflag |= IXON;
    if (s.xonXoffIn) t.c_iflag |= IXOFF;

    // With OPOST off the other output flags, such as ONLCR, have no effect and may stay set.
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | ECHOCTL | ECHOKE);

    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    // BOTHER makes the kernel take the rate as a number from c_ospeed; CLOCAL makes it ignore
    // carrier.
    t.c_cflag |= BOTHER | CREAD | CLOCAL;
    switch (s.dataBits) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    if (s.stopBits != StopBits::One) t.c_cflag |= CSTOPB;  // with CS5 the UART sends 1.5
    switch (s.parity) {
        case Parity::None: break;
        case Parity::Odd: t.c_cflag |= PARENB | PARODD; break;
        case Parity::Even: t.c_cflag |= PARENB; break;
        // CMSPAR fixes the parity bit: 1 with PARODD, 0 without.
        case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    if (s.ctsOutFlow || s.rts == RtsControl::Handshake) t.c_cflag |= CRTSCTS;
    t.c_ispeed = s.baudRate;
    t.c_ospeed = s.baudRate;

    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = s.xonChar;
    t.c_cc[VSTOP] = s.xoffChar;
}

}  // namespace loomcan::uart
