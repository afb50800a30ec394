// Port management exports: open, configure, inspect and close numbered COM ports.
#include <algorithm>

#include "export_support.h"
#include "line_settings.h"
#include "port_table.h"
#include "serial_device.h"

namespace loomcan::uart {

namespace {

constexpr std::uint16_t kDataSizeLimit = 0x7FFF;  // keeps sizes apart from the negative codes

// A number outside the table and a port that is not open both give null, so callers answer
// kNotOpen to either. The number is used as given; a caller that wants 263 to mean port 7 passes
// it through lowByte first.
Port* openPort(std::uint32_t number) {
    Port* port = portEntry(number);
    return port != nullptr && port->openFlag != 0 ? port : nullptr;
}

// Hands `next` to the device. When the system refuses it, the settings in force are
// applied once more and stay the record.
std::uint16_t applyOrKeep(Port& port, const LineSettings& next) {
    if (device::applyLineSettings(port.device.get(), next)) {
        // Has to run before the assignment below, while port.settings still holds the old
        // settings. When marking goes on or off, a half-read mark belongs to the old stream
        // format, and keeping it would make the decoder misread the first byte that arrives under
        // the new settings.
        if (marksParityErrors(next) != marksParityErrors(port.settings)) port.marks.reset();
        port.settings = next;
        return kOk;
    }
    // This result is not looked at: the caller gets kLowSystem whether or not the old settings
    // could be put back.
    device::applyLineSettings(port.device.get(), port.settings);
    return kLowSystem;
}

// DTR or RTS as a plain line: recorded in the line state and the settings, then driven.
// Under handshake (or, for RTS, toggle) control the line is left alone.
std::uint16_t setPlainLine(Port& port, device::ModemOutput line, bool on) {
    const bool dtr = line == device::ModemOutput::Dtr;
    if (dtr && port.settings.dtr == DtrControl::Handshake) return LOOMCAN_UART_LL_DTR_CONTROLLED;
    if (!dtr && (port.settings.rts == RtsControl::Handshake || port.settings.rts == RtsControl::Toggle))
        return LOOMCAN_UART_LL_RTS_CONTROLLED;
    const std::uint8_t bit = dtr ? kLineDtr : kLineRts;
    // The new state is recorded first because applyFlowWord later passes lineState on together
    // with the flow word. The cast is there because the bit operations on a uint8_t yield an int.
    port.lineState = static_cast<std::uint8_t>(on ? (port.lineState | bit) : (port.lineState & ~bit));
    if (dtr)
        port.settings.dtr = on ? DtrControl::Enable : DtrControl::Disable;
    else
        port.settings.rts = on ? RtsControl::Enable : RtsControl::Disable;
    return device::setModemOutput(port.device.get(), line, on) ? kOk : kLowSystem;
}

// Works on a copy, so a word above the limit or a refusal by the device leaves port.settings as it
// was; applyOrKeep stores the copy once the device has taken it. The line state goes along so that
// DTR and RTS keep their on or off state when they are not under handshake.
std::uint16_t applyFlowWord(Port& port, std::uint8_t word) {
    if (word > kFlowWordLimit) return kLowArgument;
    LineSettings next = port.settings;
    applyFlowControlWord(next, word, port.lineState);
    return applyOrKeep(port, next);
}

std::uint16_t dataSize(std::uint32_t portArgument, device::Queue queue) {
    return guarded([&]() -> std::uint16_t {
        const Port* entry = portEntry(portArgument);  // not masked: the number as given
        if (entry == nullptr) return kLowPortRange;
        if (entry->openFlag == 0) return kNotOpen;
        const auto count = device::queuedBytes(entry->device.get(), queue);
        if (!count) return kLowSystem;
        // The clamp comes before the cast: 40000 waiting bytes are reported as 32767, whereas
        // 65541 cast directly would come out as 5.
        return static_cast<std::uint16_t>(std::clamp(count.value(), 0, static_cast<int>(kDataSizeLimit)));
    });
}

std::uint16_t clearQueue(std::uint32_t portArgument, device::Queue queue) {
    return guarded([&]() -> std::uint16_t {
        Port* port = portEntry(lowByte(portArgument));
        if (!port->device.valid()) return kOk;  // nothing waits on a device that is not open
        // The discarded input may hold the rest of a mark. If \377 \0 had been read and the state
        // were kept, the next byte to arrive would be taken for the errored one. Clearing the
        // output alone leaves the decoder as it is, since received bytes still wait.
        if (queue != device::Queue::Output) port->marks.reset();
        return device::discard(port->device.get(), queue) ? kOk : kLowSystem;
    });
}

}  // namespace

}  // namespace loomcan::uart

using namespace loomcan::uart;

LOOMCAN_UART_EXPORT uint16_t Get_Uart_Version(void) { return LOOMCAN_UART_VERSION; }

// Works in two stages: the device first gets the base settings with both lines on and no flow
// control, then, once the port is entered in the table, the rate and format asked for. The
// arguments are checked before the device is opened, so a bad format leaves it untouched.
LOOMCAN_UART_EXPORT uint16_t Open_Com(uint32_t portArgument, uint32_t baudRate, uint32_t dataBits, uint32_t parity,
                                      uint32_t stopBits) {
    return guarded([&]() -> std::uint16_t {
        const std::uint32_t number = lowByte(portArgument);
        Port* port = portEntry(number);
        if (port == nullptr) return kPortRange;
        if (port->openFlag != 0) return kAlreadyOpen;
        const auto rate = baudRateIndex(baudRate);
        const auto word = configurationWord(dataBits, parity, stopBits);
        // The order of these tests matters: word is dereferenced after it is known to hold a
        // value.
        if (!rate || !word || *word > kConfigWordLimit) return kLowArgument;

        auto device = device::openExclusive(device::comPath(number));
        if (!device) return kOpenFailed;
        const int fd = device->get();
        if (!device::probeLine(fd)) return kConfigRefused;  // the descriptor closes on return
        const std::uint8_t lineState = kLineDtr | kLineRts;
        LineSettings base = openingSettings();
        applyFlowControlWord(base, 0, lineState);
        if (!device::applyLineSettings(fd, base)) return kConfigRefused;

        // Ownership of the descriptor passes to the table here. Close_Com leaves the settings,
        // receive position and decoder state of an earlier opening behind, so they are all set
        // anew, and the flag goes up last, once the entry is complete.
        port->device = std::move(*device);
        port->settings = base;
        port->lineState = lineState;
        port->receivePosition = 0;
        port->marks.reset();
        port->openFlag = 1;
        // port->settings already holds the base at this point, which is what applyOrKeep falls
        // back to if the format is refused.
        LineSettings formatted = base;
        formatted.baudRate = kBaudRates[*rate];
        applyConfigurationWord(formatted, *word);
        // A refusal leaves the port open with the base settings: the caller still closes it.
        return applyOrKeep(*port, formatted) == kOk ? kOk : kConfigRefused;
    });
}

// A port that is already closed also gives kOk, so callers need not check before closing.
LOOMCAN_UART_EXPORT uint16_t Close_Com(uint32_t portArgument) {
    return guarded([&]() -> std::uint16_t {
        Port* port = portEntry(lowByte(portArgument));
        if (port->openFlag != 0) {
            port->device.reset();
            port->openFlag = 0;
        }
        return kOk;
    });
}

LOOMCAN_UART_EXPORT uint16_t Change_Config(uint32_t portArgument, uint32_t baudRate, uint32_t dataBits,
                                           uint32_t parity, uint32_t stopBits) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(lowByte(portArgument));
        if (port == nullptr) return kNotOpen;
        const auto rate = baudRateIndex(baudRate);
        const auto word = configurationWord(dataBits, parity, stopBits);
        if (!rate || !word || *word > kConfigWordLimit) return kLowArgument;
        // Starting from a copy of the settings in force carries over what the rate and format do
        // not cover, such as flow control.
        LineSettings next = port->settings;
        next.baudRate = kBaudRates[*rate];
        applyConfigurationWord(next, *word);
        return applyOrKeep(*port, next);
    });
}

// Skips the table lookup that Change_Config does: a rate of 9601, refused there, is handed to the
// device here.
LOOMCAN_UART_EXPORT uint16_t Change_Baudrate(uint32_t portArgument, uint32_t baudRate) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(lowByte(portArgument));
        if (port == nullptr) return kNotOpen;
        if (baudRate == 0) return kLowArgument;  // rate 0 means "hang up" to a serial line
        LineSettings next = port->settings;
        next.baudRate = baudRate;
        return applyOrKeep(*port, next);
    });
}

LOOMCAN_UART_EXPORT uint16_t Change_ParityErrorCheck(uint32_t portArgument, uint32_t mode, uint8_t character) {
    return guarded([&]() -> std::uint16_t {
        Port* port = portEntry(lowByte(portArgument));
        if (!port->device.valid()) return kLowSystem;  // the open flag is not checked
        LineSettings next = port->settings;
        next.replaceParityErrors = mode != 0;
        // Mode 0 clears the character, mode 1 takes the caller's, and any higher mode uses a
        // question mark: mode 2 with '#' gives '?'.
        next.errorChar = mode == 0 ? 0 : mode == 1 ? character : static_cast<std::uint8_t>('?');
        return applyOrKeep(*port, next);
    });
}

// Finds out whether a port is free by opening it exclusively: 0 means that worked, 1 that it did
// not, be the device missing, held elsewhere or already open through this library. The temporary
// descriptor closes with the return statement. Nothing here probes for a serial line, so a plain
// file also gives 0.
LOOMCAN_UART_EXPORT uint16_t Get_Com_Status(uint32_t portArgument) {
    return guarded(
        [&]() -> std::uint16_t {
            const std::uint32_t number = lowByte(portArgument);
            if (portEntry(number) == nullptr) return 1;
            return device::openExclusive(device::comPath(number)) ? 0 : 1;
        },
        1);
}

// Looks at the table's flag alone and does not touch the device. The sense differs from
// Get_Com_Status: here 1 stands for a port opened through this library.
LOOMCAN_UART_EXPORT uint16_t Get_Com_Status_MOS(uint32_t portArgument) {
    return portEntry(lowByte(portArgument))->openFlag != 0 ? 1 : 0;
}

LOOMCAN_UART_EXPORT uint16_t DataSizeInCom(uint32_t port) { return dataSize(port, device::Queue::Input); }
LOOMCAN_UART_EXPORT uint16_t DataSizeOutCom(uint32_t port) { return dataSize(port, device::Queue::Output); }

LOOMCAN_UART_EXPORT uint16_t ClearInCom(uint32_t port) { return clearQueue(port, device::Queue::Input); }
LOOMCAN_UART_EXPORT uint16_t ClearOutCom(uint32_t port) { return clearQueue(port, device::Queue::Output); }

LOOMCAN_UART_EXPORT uint16_t SetLineStatus(uint32_t portArgument, uint32_t line, uint32_t state) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(portArgument);  // not masked: above 256 is never open
        if (port == nullptr) return kNotOpen;
        // Refusals (a line under handshake or toggle control) stay inside: the result is 0.
        switch (line) {
            case 1:
                if (state <= 1) setPlainLine(*port, device::ModemOutput::Dtr, state == 1);
                break;
            case 2:
                if (state <= 1) setPlainLine(*port, device::ModemOutput::Rts, state == 1);
                break;
            case 3:
                // The two calls are independent: with DTR under handshake and RTS plain, state 0
                // leaves DTR alone and still turns RTS off.
                setPlainLine(*port, device::ModemOutput::Dtr, state != 0);
                setPlainLine(*port, device::ModemOutput::Rts, state != 0);
                break;
            default: break;
        }
        return kOk;
    });
}

LOOMCAN_UART_EXPORT uint16_t GetLineStatus(uint32_t portArgument, uint32_t inputLine) {
    return guarded([&]() -> std::uint16_t {
        const Port* port = openPort(portArgument);  // not masked: above 256 is never open
        if (port == nullptr) return kNotOpen;
        // Tested before the cast below, so that just the values 0 to 3 become a ModemInput.
        if (inputLine > 3) return 0;
        // Lines that cannot be read (a pty has none) read as off.
        const auto on = device::modemInput(port->device.get(), static_cast<device::ModemInput>(inputLine));
        return on && on.value() ? 1 : 0;
    });
}

// Rebuilds the flow word from the settings in force, changes the bits of one type and applies the
// whole word again, so the other types keep their state. Types 0 to 5 are CTS, RTS, DSR, DTR,
// outgoing XON/XOFF and incoming XON/XOFF.
LOOMCAN_UART_EXPORT uint16_t Set_FlowControl(uint32_t portArgument, uint32_t type, uint32_t mode) {
    return guarded([&]() -> std::uint16_t {
        Port* port = openPort(lowByte(portArgument));
        if (port == nullptr) return kNotOpen;
        std::uint8_t word = flowControlWord(port->settings);
        auto setBit = [&](std::uint8_t bit, bool on) {
            word = static_cast<std::uint8_t>(on ? (word | bit) : (word & ~bit));
        };
        // What the system answers does not change the result.
        switch (type) {
            case 0: setBit(kFlowCtsOut, mode != 0); break;
            case 1:
                if (mode == 3) {
                    // Handshake and toggle exclude each other, so one bit is cleared when the
                    // other is set.
                    setBit(kFlowRtsHandshake, false);
                    setBit(kFlowRtsToggle, true);
                } else if (mode == 2) {
                    setBit(kFlowRtsToggle, false);
                    setBit(kFlowRtsHandshake, true);
                } else {
                    setBit(kFlowRtsHandshake | kFlowRtsToggle, false);
                    // The word without handshake and toggle has to be in force first, because
                    // setPlainLine refuses RTS while the settings still name either. Mode 1 turns
                    // the line on; 0 and anything above 3 turn it off.
                    applyFlowWord(*port, word);
                    setPlainLine(*port, device::ModemOutput::Rts, mode == 1);
                    return kOk;
                }
                break;
            case 2: setBit(kFlowDsrOut, mode != 0); break;
            case 3:
                if (mode == 2) {
                    setBit(kFlowDtrHandshake, true);
                } else {
                    setBit(kFlowDtrHandshake, false);
                    // The order is the same as for RTS: DTR must be out of handshake before
                    // setPlainLine will move it. Mode 3 means toggle for RTS but has no such
                    // meaning here and turns DTR off.
                    applyFlowWord(*port, word);
                    setPlainLine(*port, device::ModemOutput::Dtr, mode == 1);
                    return kOk;
                }
                break;
            case 4: setBit(kFlowXonXoffOut, mode != 0); break;
            case 5: setBit(kFlowXonXoffIn, mode != 0); break;
            default: return kFlowType;
        }
        applyFlowWord(*port, word);
        return kOk;
    });
}

LOOMCAN_UART_EXPORT uint16_t Get_FlowControl(uint32_t portArgument, uint32_t type) {
    return guarded([&]() -> std::uint16_t {
        const Port* port = openPort(lowByte(portArgument));
        if (port == nullptr) return kNotOpen;
        // Answers come from the record, not from the device, so a mode the kernel has no flag for,
        // such as RTS toggle, still reads back as it was set.
        const LineSettings& s = port->settings;
        switch (type) {
            case 0: return s.ctsOutFlow ? 1 : 0;
            // The enum's number is the answer and matches the modes of Set_FlowControl: 0 off, 1
            // on, 2 handshake, 3 toggle.
            case 1: return static_cast<std::uint16_t>(s.rts);
            case 2: return s.dsrOutFlow ? 1 : 0;
            case 3: return static_cast<std::uint16_t>(s.dtr);
            case 4: return s.xonXoffOut ? 1 : 0;
            case 5: return s.xonXoffIn ? 1 : 0;
            default: return kFlowType;
        }
    });
}

// Any non-zero state starts the break and 0 ends it. The break is not recorded in the port, so no
// other export here can report it.
LOOMCAN_UART_EXPORT uint16_t Set_Break(uint32_t portArgument, uint32_t state) {
    return guarded([&]() -> std::uint16_t {
        const Port* port = portEntry(lowByte(portArgument));
        if (!port->device.valid()) return kLowSystem;  // the open flag is not checked
        return device::setBreak(port->device.get(), state != 0) ? kOk : kLowSystem;
    });
}
