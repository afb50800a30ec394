#pragma once
// A simulated Gannet Ethernet-to-CAN converter on a loopback address of its own.
//
// - UDP 57188, or the plant's own discovery port (bound to 0.0.0.0 with SO_REUSEADDR, so
//   every converter on that port hears a request sent to 127.255.255.255): the request "ORVANEK2210,00" CR, exactly, is
//   answered with one datagram "ORVANEK2210,01,NAME=Gannet,IP=<address>,MASK=255.0.0.0,
//   GW=0.0.0.0,MAC=02-00-7F-xx-xx-xx," CR, sent from the converter's own address (IP_PKTINFO)
//   to the requester (twice under the answer-twice fault). Anything else is ignored.
// - TCP 10000, configuration: commands come bare, without terminator; the converter takes
//   what arrived before a pause of 5 ms as one burst of commands. Replies are bare too:
//     "99$P114<0><code><8 hex code><8 hex mask>11"  -> "OK", or "ERR" for a code above 8, a
//                                                      channel other than 0, or a refusal
//     "99#PM"                                       -> "Gannet"
//     "99RA"                                        -> no reply; the converter resets: its CAN
//                                                      port leaves the bus (unconfigured, bus-off
//                                                      cleared) and every connection is closed
//     anything else                                 -> "?"
//   Up to 4 configuration connections at once.
// - TCP 10003, data: frame texts both ways. One connection; a new one replaces the old.
//   Frames from the host go out on the bus in order (paced by the bus); what cannot be
//   taken (not a valid frame text, "ABCD" and the like) and frames that cannot be sent (no
//   bit rate, bus-off) are answered with the line "?" CR. Frames from the bus that pass the
//   acceptance filter go to the host as frame texts; without a data connection they are lost.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "loomcan/sim/sim_device.h"

namespace loomcan::sim {

inline constexpr std::uint16_t kGannetDiscoveryPort = 57188;
inline constexpr std::uint16_t kGannetConfigPort = 10000;
inline constexpr std::uint16_t kGannetDataPort = 10003;

struct GannetOptions {
    std::string name;
    // Dotted 127.x.y.z, or "auto": the first 127.0.0.x from 127.0.0.10 up on which nobody
    // serves TCP 10000 and 10003.
    std::string address = "auto";
    std::string busName;
    // Where announcement requests are heard: 57188 as a real converter, or a port of the
    // plant's own so that plants side by side do not answer each other's engines.
    std::uint16_t discoveryPort = kGannetDiscoveryPort;
};

class GannetConverter final : public SimDevice {
public:
    explicit GannetConverter(GannetOptions options);
    ~GannetConverter() override;

    const std::string& name() const override { return m_options.name; }
    platform::Status plugIn() override;
    void unplug() override;
    bool pluggedIn() const override;
    void setBusOff(bool busOff) override;
    void dropConnections(Connections which) override;
    std::string describe() const override;

    // The address it serves on (the one chosen for "auto" once plugged in).
    std::string address() const;
    // The CAN bit rate it was configured for; 0 while unconfigured.
    std::uint32_t bitRate() const;
    // Reset commands ("99RA") taken since it was last plugged in.
    std::uint64_t resets() const;
    // True while a host holds the data connection. Frames from the bus go to that host;
    // without one the converter has nowhere to send them and drops them.
    bool dataConnected() const;

    struct Running;

private:
    GannetOptions m_options;
    mutable std::mutex m_mutex;
    std::string m_address;              // guarded by m_mutex
    std::unique_ptr<Running> m_running;  // guarded by m_mutex
};

}  // namespace loomcan::sim
