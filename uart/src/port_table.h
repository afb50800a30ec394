#pragma once
// The process-local table of COM ports 0-256. No locking: a port is used by one thread
// at a time (the engine serialises its calls); different ports are independent.
#include <array>
#include <cstddef>
#include <cstdint>

#include "command_frame.h"
#include "line_settings.h"
#include "loomcan/platform/sys_call.h"
#include "parity_marks.h"

namespace loomcan::uart {

inline constexpr std::size_t kPortEntries = 257;

struct Port {
    // 1 after a successful open, 0 after close. The exchanges refuse a port at 0.
    std::uint32_t openFlag = 0;
    // Non-blocking and exclusively flocked while open: every read returns at once with
    // what is waiting and every write is completed with poll(), so the port needs no read
    // or write context and no time-out record of its own.
    platform::UniqueFd device;
    LineSettings settings;
    std::uint8_t lineState = 0;  // kLineDtr | kLineRts as last set through the library
    std::array<std::uint8_t, kSendBufferBytes> sendBuffer{};  // the last command frame
    std::uint32_t receivePosition = 0;  // reply bytes stored by the last receive
    // While the parity check is on the kernel marks errored bytes (see parity_marks.h);
    // every read of received bytes goes through readReceived(), which decodes the marks.
    ParityMarkDecoder marks;
};

// The kernel marks received bytes with a parity error while the check is on.
inline bool marksParityErrors(const LineSettings& settings) { return settings.parityCheck; }

// One read of received bytes without waiting, as device::readNow (the byte count, 0 when
// nothing is waiting, -1 when the read failed), with parity marks decoded: at most `size`
// bytes, each a received byte, an errored one replaced by the error character while the
// replacement is on. A read that ends inside a mark reads the rest of the mark at once.

// The entry of port `number`, or nullptr when the number is outside 0-256.
Port* portEntry(std::uint32_t number);

long readReceived(Port& port, std::uint8_t* buffer, std::size_t size);

// The port number most exports use: the low 8 bits of their argument.
inline std::uint32_t lowByte(std::uint32_t portArgument) { return portArgument & 0xFFu; }

}  // namespace loomcan::uart
