#pragma once
// The serial device under one COM port: the only code of the library that makes system
// calls. Descriptors are non-blocking; "wait until done" is poll().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "line_settings.h"
#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::uart::device {

using platform::Result;
using platform::Status;
using platform::UniqueFd;

// "<COM dir>/COM<port>": the COM dir is LOOMCAN_COM_DIR, default /dev/loomcan. Nothing
// but these paths is ever opened.
std::string comPath(unsigned port);

// Opens the device for reading and writing (non-blocking, never as controlling
// terminal) and takes an exclusive flock on it; fails when it is absent or another
// open description holds the lock (this process's own included).
Result<UniqueFd> openExclusive(const std::string& path);

// Reads the kernel's serial settings: fails on anything that is not a serial line.
Status probeLine(int fd);

// Hands `settings` to the kernel, then drives DTR and RTS as enabled/disabled when they
// are not under handshake or toggle control. Devices without modem lines (ptys) accept
// the settings and keep their lines as they are.
Status applyLineSettings(int fd, const LineSettings& settings);

enum class Queue { Input, Output, Both };
Status discard(int fd, Queue queue);
// Bytes waiting in the input or output queue.
Result<int> queuedBytes(int fd, Queue queue);

enum class ModemOutput { Dtr, Rts };
// Raises or drops DTR or RTS; a device without modem lines (a pty) accepts and ignores it.
Status setModemOutput(int fd, ModemOutput line, bool on);

enum class ModemInput { Cts = 0, Dsr = 1, Ring = 2, CarrierDetect = 3 };
Result<bool> modemInput(int fd, ModemInput line);

Status setBreak(int fd, bool on);

// One read without waiting: the byte count, 0 when nothing is waiting, -1 when the read
// failed (a hung-up line, say).
long readNow(int fd, std::uint8_t* buffer, std::size_t size);

// Writes the whole block, waiting for room as long as it takes. A write that fails part
// way discards the output queue and fails.
Status writeAll(int fd, const std::uint8_t* data, std::size_t size);

// Waits at most `limit` for input. True when input (not an error or hang-up) woke it
// early; after an error or hang-up it sleeps out the limit instead of returning at once.
bool waitForInput(int fd, std::chrono::milliseconds limit);

}  // namespace loomcan::uart::device
