#pragma once
// A simulated Plover (RS-232, 115200 baud) or Dunlin (USB, 921600 baud) converter on a
// pseudo-terminal, reached through the link "<COM dir>/COM<n>" to the pty's slave.
//
// Line: 8 data bits, no parity, 1 stop bit at the model's speed; the converter reads the
// line settings the host gave the port and takes nothing (and sends nothing) while they do
// not match, as a UART at another speed would. Bytes both ways take 10 bit times each.
// Nothing goes to the host while it does not have the port open; those bytes are lost.
//
// Commands (each ended by CR; a zero byte, CR or LF between items is ignored):
//   "S"       -> "!Plover 2.10" CR (or "!Dunlin 2.10" CR)
//   "P1B<n>"  -> n 0-8 sets the CAN bit rate (10, 20, 50, 100, 125, 250, 500, 800, 1000 kbit/s)
//                with no reply; any other n, or a refusal, is answered "?" CR
//   "RA"      -> reset: the CAN port leaves the bus (unconfigured, bus-off cleared), no reply
//   frame texts -> sent on the bus in order (paced by the bus); a frame that cannot be sent
//                (no bit rate, bus-off) is answered "?" CR
//   anything else -> "?" CR
// Frames from the bus go to the host as frame texts; when the line cannot keep up, the
// converter's buffer of 256 texts overflows and further frames are lost.
//
// Unplugging closes the pty (its /dev/pts node goes away) and removes the link; plugging in
// again makes a new pty and points the link at it atomically.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "loomcan/sim/sim_device.h"

namespace loomcan::sim {

enum class SerialModel { Plover, Dunlin };

inline constexpr unsigned kPloverBaud = 115200;
inline constexpr unsigned kDunlinBaud = 921600;

struct SerialOptions {
    std::string name;
    SerialModel model = SerialModel::Plover;
    unsigned com = 0;    // COM port number, 1-254
    std::string comDir;  // must exist
    std::string busName;
};

class SerialConverter final : public SimDevice {
public:
    explicit SerialConverter(SerialOptions options);
    ~SerialConverter() override;

    const std::string& name() const override { return m_options.name; }
    platform::Status plugIn() override;
    void unplug() override;
    bool pluggedIn() const override;
    void setBusOff(bool busOff) override;
    std::string describe() const override;

    std::string linkPath() const;  // "<COM dir>/COM<n>"
    std::string ptyPath() const;   // the slave the link points at; empty while unplugged
    unsigned baud() const;
    // The CAN bit rate it was configured for; 0 while unconfigured.
    std::uint32_t bitRate() const;
    // Frame texts lost because the line to the host could not keep up.
    std::uint64_t lostToHost() const;
    // Reset commands ("RA") taken since it was last plugged in.
    std::uint64_t resets() const;

    struct Running;

private:
    SerialOptions m_options;
    mutable std::mutex m_mutex;
    std::unique_ptr<Running> m_running;  // guarded by m_mutex
};

}  // namespace loomcan::sim
