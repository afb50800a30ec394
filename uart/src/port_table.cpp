#include "port_table.h"

#include "serial_device.h"

namespace loomcan::uart {

Port* portEntry(std::uint32_t number) {
    // Never destroyed: a thread still inside an export while the process exits must not
    // find its port torn down. The system closes the devices at exit.
    static auto* const table = new std::array<Port, kPortEntries>();
    return number < kPortEntries ? &(*table)[number] : nullptr;
}

long readReceived(Port& port, std::uint8_t* buffer, std::size_t size) {
    const int fd = port.device.get();
    if (!marksParityErrors(port.settings)) return device::readNow(fd, buffer, size);
    const bool replace = port.settings.replaceParityErrors;
    const std::uint8_t errorChar = port.settings.errorChar;
    std::size_t decoded = 0;
    std::size_t want = size;
    // A mark is at most three bytes: the rest of one takes at most two more reads of a
    // byte. Each read byte decodes to at most one byte, and a mark pending after the first
    // read holds a byte of its room, so `decoded` never passes `size`.
    for (int reads = 0; reads < 3; ++reads) {
        const long n = device::readNow(fd, buffer + decoded, want);
        if (n < 0) return decoded > 0 ? static_cast<long>(decoded) : -1;
        if (n == 0) break;
        std::uint8_t* const at = buffer + decoded;
        decoded += port.marks.decode(at, static_cast<std::size_t>(n), at, replace, errorChar);
        if (!port.marks.insideMark()) break;
        want = 1;
    }
    return static_cast<long>(decoded);
}

}  // namespace loomcan::uart
