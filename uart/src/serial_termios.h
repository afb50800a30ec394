#pragma once
// How the library's line settings become the kernel's serial settings (termios2, so any
// rate is set as a number, 7200 and custom rates included). Raw mode always: no echo, no
// line editing, no CR/LF translation, VMIN=1/VTIME=0 on a non-blocking descriptor, so an
// empty read is EAGAIN and never a hang-up.
//
// What Linux lacks is kept only in the library's record: DSR output flow control, DTR
// handshake, RTS toggle, the XON/XOFF limits, the error, end-of-file and event characters
// (a character with a parity error reads as NUL while the check is on). CTS output flow
// control and RTS handshake both mean CRTSCTS.
#include <asm/termbits.h>

#include "line_settings.h"

namespace loomcan::uart {

// Rewrites the fields of `t` that the record decides and leaves the others as they were.
void encodeLineSettings(const LineSettings& settings, struct termios2& t);

}  // namespace loomcan::uart
