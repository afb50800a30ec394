#pragma once
// How the library's line settings become the kernel's serial settings (termios2, so any
// rate is set as a number, 7200 and custom rates included). Raw mode always: no echo, no
// line editing, no CR/LF translation, VMIN=1/VTIME=0 on a non-blocking descriptor, so an
// empty read is EAGAIN and never a hang-up.
//
// What Linux lacks is kept only in the library's record: DSR output flow control, DTR
// handshake, RTS toggle, the XON/XOFF limits, the end-of-file and event characters. The
// parity check is INPCK with PARMRK: the kernel marks a byte received with a parity error
// (\377 \0 byte) and doubles an intact \377, and the library's reads decode the marks,
// putting the error character in place of the errored byte while the replacement is on.
// CTS output flow control and RTS handshake both mean CRTSCTS.
#include <asm/termbits.h>

#include "line_settings.h"

namespace loomcan::uart {

// Rewrites the fields of `t` that the record decides and leaves the others as they were.
void encodeLineSettings(const LineSettings& settings, struct termios2& t);

}  // namespace loomcan::uart
