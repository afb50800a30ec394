// Command exchange exports: framed text commands, replies up to their end, binary blocks
// and Modbus-CRC blocks.
#include <chrono>
#include <span>
#include <thread>

#include "command_frame.h"
#include "export_support.h"
#include "modbus_crc.h"
#include "port_table.h"
#include "receive_loop.h"
#include "serial_device.h"

namespace loomcan::uart {

namespace {

using Clock = std::chrono::steady_clock;
// Used both by Send_Cmd and as the default terminator of Exchange, so an exchange that names no
// terminator sends one CR.
const std::uint8_t kCrTerminator[] = {kCr};

// Only the low byte of the caller's argument picks the entry. Null means the port is not open, and
// the exports turn that into kNotOpen before they look at their other arguments.
Port* openPort(std::uint32_t portArgument) {
    Port* port = portEntry(lowByte(portArgument));
    return port->openFlag != 0 ? port : nullptr;
}

std::span<const std::uint8_t> bytesOf(const char* text, std::size_t length) {
    return {reinterpret_cast<const std::uint8_t*>(text), length};
}

// Cuts the caller's text, builds the frame in the send buffer, discards both queues and
// writes the frame. 0; kLowArgument when the frame would not fit (the text is left as it
// was); kLowSystem when discarding failed; kWriteFailed when the write failed.
std::uint16_t sendCommand(Port& port, char* text, TextCut cut, bool checksum,
                          std::span<const std::uint8_t> terminator) {
    // The room is what the frame leaves for text after the terminator and, if asked for, two
    // checksum digits. With CR and a checksum that is 1020 characters. No value means the
    // terminator alone is already too long.
    const auto room = textRoom(checksum, terminator.size());
    if (!room) return kLowArgument;
    // Nothing has been changed or sent up to here, so both refusals leave the caller's text and
    // the line as they were.
    const auto length = cutLength(text, cut, *room);
    if (!length) return kLowArgument;
    // The store is skipped when the text already ends there, so a command that needs no cut is
    // never written to.
    if (text[*length] != '\0') text[*length] = '\0';
    // The checksum covers the cut text only: "!01" adds up to 0x21 + 0x30 + 0x31 = 0x82, which
    // gives "!0182" and then the terminator.
    const std::size_t frameBytes = buildFrame(port.sendBuffer, bytesOf(text, *length), checksum, terminator);
    const int fd = port.device.get();
    // This has to come before the write. Input still waiting from earlier would otherwise be read
    // as the start of the reply to this command.
    if (!device::discard(fd, device::Queue::Both)) return kLowSystem;
    port.marks.reset();  // a mark cut short by the discard
    return device::writeAll(fd, port.sendBuffer.data(), frameBytes) ? kOk : kWriteFailed;
}

// The buffer must hold count + 1 bytes, because a zero byte is put behind the block. It is stored
// before the write and so is there even when the write fails. Unlike sendCommand, this discards no
// queue.
std::uint16_t sendBinary(Port& port, std::uint8_t* buffer, std::size_t count) {
    buffer[count] = 0;
    return device::writeAll(port.device.get(), buffer, count) ? kOk : kWriteFailed;
}

// The wait count is optional and is stored for every outcome, time-outs included. Callers that
// refuse their arguments return before this point and leave it untouched.
std::uint16_t receive(Port& port, std::uint8_t* reply, std::uint16_t timeoutMs, const ReplyRule& rule,
                      std::uint16_t* waitCount) {
    const ReplyOutcome outcome = receiveReply(port, reply, timeoutMs, rule);
    if (waitCount != nullptr) *waitCount = outcome.waitCount;
    return outcome.code;
}

// Shared body of the two send-only exports. The port is checked first, so a closed port gives
// kNotOpen even with a null command. Any nonzero flag asks for the checksum.
std::uint16_t sendCommandExport(std::uint32_t portArgument, char* command, std::uint32_t checksumFlag,
                                std::span<const std::uint8_t> terminator) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);
        if (port == nullptr) return kNotOpen;
        if (command == nullptr) return kLowArgument;
        return sendCommand(*port, command, TextCut::AtFirstSpace, checksumFlag != 0, terminator);
    });
}

std::uint16_t receiveExport(std::uint32_t portArgument, std::uint8_t* reply, std::uint16_t timeoutMs,
                            const ReplyRule& rule, std::uint16_t* waitCount) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);
        if (port == nullptr) return kNotOpen;
        if (reply == nullptr) return kLowArgument;
        return receive(*port, reply, timeoutMs, rule, waitCount);
    });
}

// Waits, 1 ms at a time, until more than the line time of `bitCount` bits at the port's
// rate plus 10 ms have passed since `start`.
void waitLineTime(const Port& port, std::uint32_t bitCount, Clock::time_point start) {
    const std::uint64_t rate = port.settings.baudRate;  // never 0: Change_Baudrate refuses it
    // Widened to 64 bits before multiplying, since bitCount * 1000 passes 32 bits from 4294968
    // bits on. The division rounds down: 1920 bits at 9600 give 200 ms, while 10 bits at 115200
    // give 0 and leave just the fixed 10 ms.
    const std::uint64_t lineMs = rate == 0 ? 0 : static_cast<std::uint64_t>(bitCount) * 1000u / rate;
    const auto limit = std::chrono::milliseconds(lineMs + 10);
    while (Clock::now() - start <= limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// What sets one send-and-receive export apart from another. The terminator is a view, so the bytes
// behind it must live until the call returns. The checksum setting of the rule is filled in later
// by sendReceiveExport from the caller's flag.
struct Exchange {
    std::span<const std::uint8_t> terminator = kCrTerminator;
    ReplyRule rule;
    bool waitForBits = false;
    std::uint32_t bitCount = 0;
};

std::uint16_t sendReceiveExport(std::uint32_t portArgument, char* command, char* reply, std::uint16_t timeoutMs,
                                std::uint32_t checksumFlag, std::uint16_t* waitCount, Exchange exchange) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);
        if (port == nullptr) return kNotOpen;
        if (command == nullptr || reply == nullptr) return kLowArgument;
        // Checked before anything is sent. Send_Receive_UserCmd passes a null terminator on as an
        // empty one, so without this test the command would go out with no end. Null with length 0
        // gets past this check.
        if (exchange.rule.rule == EndRule::Terminator && exchange.rule.terminator == nullptr &&
            exchange.rule.terminatorLength != 0)
            return kLowArgument;
        // Unlike the send-only exports, this one does not cut at the first space but at the length
        // limit: 2000 characters without a checksum go out as 1022 and a CR.
        const std::uint16_t sent =
            sendCommand(*port, command, TextCut::AtLimit, checksumFlag != 0, exchange.terminator);
        // A failed write is not an answer of its own: the receive that follows times out.
        if (sent != kOk && sent != kWriteFailed) return sent;
        // The start time is taken after sendCommand has returned, so the line time is counted from
        // the end of the write and not from the start of the call.
        if (exchange.waitForBits) waitLineTime(*port, exchange.bitCount, Clock::now());
        // One flag governs both directions: the digits added to the command and the check of the
        // reply. The exchange was passed by value, so the change stays local.
        exchange.rule.checksum = checksumFlag != 0;
        return receive(*port, reinterpret_cast<std::uint8_t*>(reply), timeoutMs, exchange.rule, waitCount);
    });
}

}  // namespace

}  // namespace loomcan::uart

using namespace loomcan::uart;

LOOMCAN_UART_EXPORT uint16_t Send_Cmd(uint32_t port, char* command, uint32_t checksumFlag) {
    return sendCommandExport(port, command, checksumFlag, kCrTerminator);
}

LOOMCAN_UART_EXPORT uint16_t Send_Cmd_WithChar(uint32_t port, char* command, uint32_t checksumFlag, uint8_t endChar) {
    // The array lives in this frame until the return, which is as long as the view of it is in
    // use.
    const std::uint8_t terminator[] = {endChar};
    return sendCommandExport(port, command, checksumFlag, terminator);
}

// The buffer needs one byte more than count for the zero byte that sendBinary stores. A count of 0
// is accepted and still sets buffer[0].
LOOMCAN_UART_EXPORT uint16_t Send_Binary(uint32_t portArgument, uint8_t* buffer, uint16_t count) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);
        if (port == nullptr) return kNotOpen;
        if (buffer == nullptr) return kLowArgument;
        return sendBinary(*port, buffer, count);
    });
}

// Nothing is discarded first, so a reply already waiting is found. The CR is not stored, and bytes
// behind it stay queued for the next call.
LOOMCAN_UART_EXPORT uint16_t Receive_Cmd(uint32_t port, char* reply, uint16_t timeoutMs, uint32_t checksumFlag,
                                         uint16_t* waitCount) {
    ReplyRule rule{.rule = EndRule::Cr, .checksum = checksumFlag != 0};
    return receiveExport(port, reinterpret_cast<std::uint8_t*>(reply), timeoutMs, rule, waitCount);
}

// Here the end character is stored with the reply, and the checksum digits are the two before it:
// "!0182#" passes and comes back whole.
LOOMCAN_UART_EXPORT uint16_t Receive_Cmd_WithChar(uint32_t port, char* reply, uint16_t timeoutMs,
                                                  uint32_t checksumFlag, uint16_t* waitCount, uint8_t endChar) {
    ReplyRule rule{.rule = EndRule::EndChar, .checksum = checksumFlag != 0, .endChar = endChar};
    return receiveExport(port, reinterpret_cast<std::uint8_t*>(reply), timeoutMs, rule, waitCount);
}

// A count of 0 is refused without touching the buffer. Otherwise a zero byte follows the stored
// bytes, so the buffer needs count + 1. The 1022-byte reply limit holds here too, whatever count
// asks for.
LOOMCAN_UART_EXPORT uint16_t Receive_Binary(uint32_t portArgument, uint8_t* buffer, uint16_t timeoutMs, uint16_t count,
                                            uint16_t* waitCount) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);
        if (port == nullptr) return kNotOpen;
        if (buffer == nullptr || count == 0) return kLowArgument;
        return receive(*port, buffer, timeoutMs, ReplyRule{.rule = EndRule::ByteCount, .byteCount = count},
                       waitCount);
    });
}

// A single read with no loop and no time-out. No zero byte is added, so the return value alone
// tells how much of the buffer is valid.
LOOMCAN_UART_EXPORT uint16_t Receive_Binary_MOS(uint32_t portArgument, uint8_t* buffer, uint16_t maximum) {
    return guarded(
        [&]() -> std::uint16_t {
            Port* port = openPort(portArgument);
            if (port == nullptr) return kNotOpen;
            if (buffer == nullptr || maximum == 0) return 0;
            const long n = readReceived(*port, buffer, maximum);
            // A negative result has to become 0 before the cast; -1 would otherwise come out as
            // 65535 bytes.
            return static_cast<std::uint16_t>(n > 0 ? n : 0);
        },
        0);
}

// Like Receive_Binary_MOS this reads once, but it ends the data with a zero byte, so the buffer
// needs maximum + 1 bytes. On a closed port neither the buffer nor the elapsed time is written.
LOOMCAN_UART_EXPORT uint16_t ReadComn(uint32_t portArgument, uint8_t* buffer, uint16_t maximum, uint32_t* elapsedMs) {
    return guarded(
        [&]() -> std::uint16_t {
            const auto start = Clock::now();
            Port* port = openPort(portArgument);
            if (port == nullptr) return kNotOpen;
            long n = 0;
            if (buffer != nullptr) {
                n = maximum == 0 ? 0 : readReceived(*port, buffer, maximum);
                // A failed read counts as no data. The index in the next line relies on this, as a
                // negative n would write in front of the buffer.
                if (n < 0) n = 0;
                buffer[n] = 0;
            }
            if (elapsedMs != nullptr)
                *elapsedMs = static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
            return static_cast<std::uint16_t>(n);
        },
        0);
}

// Differs from Receive_Cmd in what happens behind the CR: bytes that came in the same read are
// dropped, not kept for a later call.
LOOMCAN_UART_EXPORT uint16_t Send_Receive_Cmd(uint32_t port, char* command, char* reply, uint16_t timeoutMs,
                                              uint32_t checksumFlag, uint16_t* waitCount) {
    return sendReceiveExport(port, command, reply, timeoutMs, checksumFlag, waitCount,
                             Exchange{.rule = {.rule = EndRule::CrInAttempt}});
}

// The same character ends the command and the reply, and it stays in the stored reply.
LOOMCAN_UART_EXPORT uint16_t Send_Receive_Cmd_WithChar(uint32_t port, char* command, char* reply, uint16_t timeoutMs,
                                                       uint32_t checksumFlag, uint16_t* waitCount, uint8_t endChar) {
    const std::uint8_t terminator[] = {endChar};
    return sendReceiveExport(port, command, reply, timeoutMs, checksumFlag, waitCount,
                             Exchange{.terminator = terminator, .rule = {.rule = EndRule::EndChar, .endChar = endChar}});
}

// As Send_Receive_Cmd, but the receive time-out starts only after the line time of bitCount bits,
// so a slow line does not use it up.
LOOMCAN_UART_EXPORT uint16_t Send_Receive_Cmd_Length(uint32_t port, char* command, char* reply, uint16_t timeoutMs,
                                                     uint32_t checksumFlag, uint16_t* waitCount, uint32_t bitCount) {
    return sendReceiveExport(port, command, reply, timeoutMs, checksumFlag, waitCount,
                             Exchange{.rule = {.rule = EndRule::CrInAttempt}, .waitForBits = true, .bitCount = bitCount});
}

LOOMCAN_UART_EXPORT uint16_t Send_Receive_UserCmd(uint32_t port, char* command, char* reply, uint16_t timeoutMs,
                                                  uint32_t checksumFlag, uint16_t* waitCount,
                                                  const uint8_t* terminator, uint16_t terminatorLength) {
    return sendReceiveExport(
        port, command, reply, timeoutMs, checksumFlag, waitCount,
        Exchange{.terminator = {terminator, terminator == nullptr ? std::size_t{0} : terminatorLength},
                 .rule = {.rule = EndRule::Terminator, .terminator = terminator, .terminatorLength = terminatorLength}});
}

// Both buffers must be three bytes longer than their counts: two for the CRC and one for the zero
// byte. With count 6 the CRC goes to data[6] and data[7] and the zero to data[8].
LOOMCAN_UART_EXPORT uint16_t Send_Receive_Binary(uint32_t portArgument, uint8_t* data, uint16_t count, uint8_t* reply,
                                                 uint16_t replyCount, uint16_t timeoutMs) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);
        if (port == nullptr) return kNotOpen;
        if (data == nullptr || reply == nullptr) return kLowArgument;
        const auto crc = modbusCrc({data, count});
        data[count] = crc[0];
        data[count + 1] = crc[1];
        sendBinary(*port, data, std::size_t{count} + 2);  // its outcome shows in the reply
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The sum is done in size_t, because 65535 + 2 would wrap to 1 in 16 bits.
        const std::size_t replyBytes = std::size_t{replyCount} + 2;
        const std::uint16_t received =
            receive(*port, reply, timeoutMs, ReplyRule{.rule = EndRule::ByteCount, .byteCount = replyBytes}, nullptr);
        // A short reply leaves without a CRC check, as the bytes compared below may never have
        // arrived.
        if (received != kOk) return received;
        const auto expected = modbusCrc({reply, replyCount});
        // The reply stays in the caller's buffer when the CRC is wrong; the return code is the
        // only sign.
        return reply[replyCount] == expected[0] && reply[replyCount + 1] == expected[1] ? kOk : kModbusCrcWrong;
    });
}

// The two bytes are stored in the order they go on the wire: 01 03 00 00 00 0A gives C5, then CD.
// Null data is accepted when count is 0.
LOOMCAN_UART_EXPORT uint16_t ModbusGetCRC16(const uint8_t* data, uint8_t* crc, uint16_t count) {
    return guarded([&]() -> std::uint16_t {
        if (crc == nullptr || (data == nullptr && count != 0)) return kLowArgument;
        // Both bytes are worked out before either is stored, so crc may point directly behind the
        // data or even into it.
        const auto value = modbusCrc({data, count});
        crc[0] = value[0];
        crc[1] = value[1];
        return kOk;
    });
}
