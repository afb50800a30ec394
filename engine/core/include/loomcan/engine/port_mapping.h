#pragma once
// The hardware an engine run maps, and how its CAN ports become LoomCAN ports: densely from
// 0, families in the fixed order Gannet, Plover, Dunlin, boards, Tarrock; inside a family in
// list order and local-port order. At most 50 LoomCAN ports: what does not fit is left out
// and reported.
#include <cstdint>
#include <string>
#include <vector>

namespace loomcan::engine {

struct BoardDevice {
    std::string name;  // "Corvina-B2", ... ("" for a board of the maker not in the table)
    std::uint32_t boardNumber = 0;
    std::uint32_t ports = 0;
};

struct TarrockDevice {
    std::string name;  // "Tarrock-1" or "Tarrock-2"
    std::uint32_t comPort = 0;
    std::uint32_t ports = 0;
};

struct HardwareList {
    std::vector<std::string> gannet;  // dotted address texts
    std::vector<std::uint32_t> plover;  // COM port numbers
    std::vector<std::uint32_t> dunlin;
    std::vector<BoardDevice> boards;
    std::vector<TarrockDevice> tarrock;
};

enum class Family { Gannet, Plover, Dunlin, Board, Tarrock };

// Device type codes published in the hub's tables.
inline constexpr std::int32_t kTypeGannet = 1000;
inline constexpr std::int32_t kTypePlover = 1001;
inline constexpr std::int32_t kTypeDunlin = 1002;
inline constexpr std::int32_t kTypeTarrock1 = 1003;
inline constexpr std::int32_t kTypeTarrock2 = 1004;
// A high-speed USB module or a board whose model name is not in the code table.
inline constexpr std::int32_t kTypeUnknownModule = 1099;
inline constexpr std::int32_t kTypeUnknownBoard = 2099;

std::int32_t boardTypeCode(const std::string& name);    // 2000-2007, else kTypeUnknownBoard
std::int32_t tarrockTypeCode(const std::string& name);  // 1003-1004, else kTypeUnknownModule

// One LoomCAN port of the mapping.
struct MappedPort {
    std::uint8_t loomcanPort = 0;
    Family family = Family::Gannet;
    std::size_t device = 0;       // position in its family's list
    std::uint8_t localPort = 0;   // from 0
    std::uint8_t devicePorts = 1;
    std::int32_t typeCode = 0;
    std::int32_t identifier = 0;
    std::size_t workerIndex = 0;  // index in the family's worker table
    // The mapping list row: "  <p>", Name, "Module IP / ID", "Local CAN Port".
    std::string rowCaption, rowName, rowId, rowLocal;
};

// A device tree node: family node with its devices.
struct TreeFamily {
    std::string caption;
    int image = 0;
    std::vector<std::pair<std::string, int>> children;  // caption, image
};

struct MappingPlan {
    std::vector<MappedPort> ports;
    std::vector<TreeFamily> tree;
    std::vector<std::string> leftOut;  // devices (or their ports) beyond the 50 LoomCAN ports
};

MappingPlan buildMapping(const HardwareList& hardware);

}  // namespace loomcan::engine
