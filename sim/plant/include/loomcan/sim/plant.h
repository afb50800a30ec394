#pragma once
// The plant file: what simulated hardware exists, which virtual bus each CAN port sits on,
// and which faults are in force. Format: docs/formats/plant-file.md. loomcan-sim runs the
// converters of a plant; the stand-in driver libraries read the boards and Tarrock modules
// of the plant named by LOOMCAN_SIM_PLANT themselves (that file is loomcan-sim's working
// copy, rewritten atomically whenever a fault is switched, with every fault that is in
// force as an untimed fault line).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loomcan/platform/result.h"

namespace loomcan::sim {

enum class DeviceFamily { Gannet, Plover, Dunlin, Board, Tarrock };

// "gannet", "plover", "dunlin", "board", "tarrock": the keyword of the device's line.
const char* familyKeyword(DeviceFamily family);

struct PlantDevice {
    DeviceFamily family = DeviceFamily::Gannet;
    std::string name;  // unique in the plant; names the device in faults and control commands
    int line = 0;      // line of the plant file

    // Gannet: dotted 127.x.y.z, or "auto" (the first free 127.0.0.x from 127.0.0.10 up).
    std::string address;
    // Plover, Dunlin, Tarrock: COM port number 1-254, unique among them.
    unsigned com = 0;
    // Board: PCI identifiers as the board library reports them.
    std::uint32_t vendorId = 0;
    std::uint32_t deviceId = 0;
    std::uint32_t subsystemVendorId = 0;
    std::uint32_t subsystemId = 0;
    std::uint32_t auxId = 0;
    // CAN ports: 1 for converters, 1-8 for boards, 1-2 for Tarrock modules.
    unsigned ports = 1;
    // The virtual bus of each CAN port, port 1 first (always `ports` entries).
    std::vector<std::string> buses;
};

// The label of a device's CAN port on its bus: the device name for one-port converters
// (Gannet, Plover, Dunlin), "<name>/<port from 1>" for boards and Tarrock modules.
std::string portLabel(const PlantDevice& device, unsigned portFromOne);

enum class FaultKind {
    Unplugged,     // the device is gone: no pty and COM link, no sockets, no board or module
    RefuseConfig,  // configuration commands are refused
    Garble,        // replies and frame texts to the host come out garbled
    BusOff,        // a CAN port is bus-off
    AnySpeed,      // Plover/Dunlin: understands the host at any line speed
    AnswerTwice,   // Plover/Dunlin: answers "S" with two lines; Gannet: two announcements
    Drop,          // Gannet: drops its TCP connections (an event, not a state)
};

// "unplugged", "refuse-config", "garble", "bus-off", "any-speed", "answer-twice", "drop".
const char* faultKeyword(FaultKind kind);

enum class DropWhich { All, Data, Config };

struct PlantFault {
    std::string device;
    FaultKind kind = FaultKind::Unplugged;
    unsigned port = 0;   // bus-off: CAN port from 1; 0 = every port of the device
    unsigned count = 0;  // garble: texts to garble; 0 = every text while in force
    DropWhich drop = DropWhich::All;
    // Absent: in force from the start. Present: begins this long after the plant starts.
    std::optional<std::chrono::milliseconds> at;
    // Present: ends this long after it began (not for drop).
    std::optional<std::chrono::milliseconds> lasting;
    int line = 0;
};

struct PlantBus {
    std::string name;
    bool pacing = true;
    int line = 0;
};

struct Plant {
    std::vector<PlantBus> buses;  // declared buses (every bus a device names is declared)
    std::vector<PlantDevice> devices;
    std::vector<PlantFault> faults;

    const PlantDevice* find(std::string_view name) const;
    // Boards in board-number order (board number = position, from 0).
    std::vector<const PlantDevice*> boards() const;
    const PlantDevice* tarrockAtCom(unsigned com) const;
    // True when an untimed fault of this kind is in force for the device (for bus-off: for
    // this port, given from 1, or for every port).
    bool faultInForce(std::string_view device, FaultKind kind, unsigned portFromOne = 0) const;
};

// Parses plant text; errors name the origin and line ("plant.txt:7: ...").
platform::Result<Plant> parsePlant(std::string_view text, const std::string& origin = "plant");
platform::Result<Plant> readPlantFile(const std::string& path);
// The plant of LOOMCAN_SIM_PLANT; an error when it is unset or unreadable.
platform::Result<Plant> plantFromEnvironment();

// Plant text that parses back to the same plant (devices, buses, faults).
std::string formatPlant(const Plant& plant);
// One fault line without the leading "fault" keyword: "<device> <kind> [options]".
std::string formatFault(const PlantFault& fault);
// Parses the words after "fault" (the control command form), e.g. "board4 bus-off port=2".
platform::Result<PlantFault> parseFault(std::string_view words);

// The built-in default plant: every family present on bus "plant".
std::string_view defaultPlantText();

// The environment loomcan-sim gives the engine, one line per variable as a POSIX shell
// reads it: export NAME='value' (a quote inside the value written as '\'').
std::string formatEnvExport(const std::string& name, const std::string& value);
// The variables of such lines; other lines are ignored.
std::map<std::string, std::string> parseEnvExports(std::string_view text);

// The PCI identifiers the simulated boards of the default plant carry.
inline constexpr std::uint32_t kDefaultBoardVendorId = 0x10B5;
inline constexpr std::uint32_t kDefaultBoardSubsystemVendorId = 0x4F52;

}  // namespace loomcan::sim
