/*
 * Turns the list of found devices into LoomCAN port numbers. buildMapping walks the families in a
 * fixed order, single-port converters first, then boards, then modules, and one running counter
 * hands out numbers from 0 without gaps. A mapped device adds its port entries and a child in the
 * device tree; one that does not fit goes to leftOut by its caption. Type codes come from name
 * lookups with an unknown code as fallback, so an unrecognised name is still mapped.
 */
#include "loomcan/engine/port_mapping.h"

#include <cstdio>
#include <tuple>

#include "loomcan/engine/globals.h"

namespace loomcan::engine {

namespace {

constexpr std::size_t kMaxPorts = 50;
constexpr std::size_t kBoardPositions = 12;   // Corvina workers table: position x 4 + local port
constexpr std::size_t kModulePositions = 25;  // Tarrock workers table: position x 2 + local port

struct NameCode {
    const char* name;
    std::int32_t code;
};
constexpr NameCode kBoardCodes[] = {{"Corvina-A2", 2000}, {"Corvina-A4", 2001}, {"Corvina-B2", 2002},
                                    {"Corvina-B4", 2003}, {"Nuvik-2", 2004},    {"Nuvik-4", 2005},
                                    {"Skelda-2", 2006},   {"Skelda-4", 2007}};

}  // namespace

// The comparison is exact and case-sensitive; an empty or unlisted name gets the unknown code
// instead of an error.
std::int32_t boardTypeCode(const std::string& name) {
    for (const auto& c : kBoardCodes)
        if (name == c.name) return c.code;
    return kTypeUnknownBoard;
}

std::int32_t tarrockTypeCode(const std::string& name) {
    if (name == "Tarrock-1") return kTypeTarrock1;
    if (name == "Tarrock-2") return kTypeTarrock2;
    return kTypeUnknownModule;
}

MappingPlan buildMapping(const HardwareList& hw) {
    MappingPlan plan;
    std::size_t p = 0;
    // Captures p by reference and must run before p is incremented, otherwise the caption and
    // number would be those of the next port.
    auto row = [&](MappedPort& m, const std::string& name, const std::string& id, int local) {
        m.loomcanPort = static_cast<std::uint8_t>(p);
        m.rowCaption = "  " + std::to_string(p);
        m.rowName = name;
        m.rowId = id;
        m.rowLocal = std::to_string(local);
    };

    struct Single {
        Family family;
        const char* series;
        const char* name;
        std::int32_t code;
    };
    // The order here decides the port numbers: with one Gannet and one Dunlin, the Gannet is port
    // 0 and the Dunlin port 1.
    const Single singles[] = {{Family::Gannet, "Gannet Series", "Gannet", kTypeGannet},
                              {Family::Plover, "Plover Series", "Plover", kTypePlover},
                              {Family::Dunlin, "Dunlin Series", "Dunlin", kTypeDunlin}};
    for (const auto& s : singles) {
        const std::size_t n = s.family == Family::Gannet   ? hw.gannet.size()
                              : s.family == Family::Plover ? hw.plover.size()
                                                           : hw.dunlin.size();
        if (n == 0) continue;
        TreeFamily node{s.series, 0, {}};
        for (std::size_t i = 0; i < n; ++i) {
            std::string idText, child;
            std::int32_t identifier = 0;
            if (s.family == Family::Gannet) {
                idText = hw.gannet[i];
                std::uint32_t value = 0;
                IpTextToNumber(idText, value);
                identifier = static_cast<std::int32_t>(value);
                child = "Gannet (" + idText + ")";
            } else {
                const std::uint32_t com = s.family == Family::Plover ? hw.plover[i] : hw.dunlin[i];
                idText = std::to_string(com);
                identifier = static_cast<std::int32_t>(com);
                child = std::string(s.name) + " (Com " + idText + ")";
            }
            if (p >= kMaxPorts || i >= kMaxPorts) {
                plan.leftOut.push_back(child);
                continue;
            }
            node.children.emplace_back(child, 2);
            MappedPort m;
            m.family = s.family;
            m.device = i;
            m.typeCode = s.code;
            m.identifier = identifier;
            m.workerIndex = i;
            row(m, s.name, idText, 1);
            plan.ports.push_back(m);
            ++p;
        }
        if (!node.children.empty()) plan.tree.push_back(node);
    }

    auto multiPort = [&](Family family, const char* series, int familyImage, int childImage, std::size_t positions,
                         std::size_t perDevice, auto devices, auto describe) {
        if (devices.empty()) return;
        TreeFamily node{series, familyImage, {}};
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const auto& d = devices[i];
            // describe must return its values in this order; the code and the identifier have the
            // same type, so a swap would still compile.
            const auto [child, code, identifier, idText] = describe(d);
            // Clamped so that workerIndex stays inside the device's own slots: a board reporting 6
            // ports is mapped with 4, while its caption still says 6.
            const std::size_t ports = d.ports > perDevice ? perDevice : d.ports;
            // A device is mapped with all its ports or not at all. One left out does not end the
            // loop, so a smaller one can still fill the rest: at p = 48 four ports would reach 52
            // and are refused, two reach 50 and fit.
            if (i >= positions || p + ports > kMaxPorts || ports == 0) {
                plan.leftOut.push_back(child);
                continue;
            }
            node.children.emplace_back(child, childImage);
            for (std::size_t l = 0; l < ports; ++l) {
                MappedPort m;
                m.family = family;
                m.device = i;
                m.localPort = static_cast<std::uint8_t>(l);
                m.devicePorts = static_cast<std::uint8_t>(ports);
                m.typeCode = code;
                m.identifier = identifier;
                // i counts left-out devices too, so the slot follows the position in the hardware
                // list: i = 2 and l = 1 on a board give 2 * 4 + 1 = 9.
                m.workerIndex = i * perDevice + l;
                row(m, d.name, idText, static_cast<int>(l + 1));
                plan.ports.push_back(m);
                ++p;
            }
        }
        // A family whose devices were all left out gets no tree node.
        if (!node.children.empty()) plan.tree.push_back(node);
    };
    multiPort(Family::Board, "CORVINA Series", 1, 3, kBoardPositions, 4, hw.boards, [](const BoardDevice& b) {
        char caption[128];
        std::snprintf(caption, sizeof caption, "%s (Board %u , Ports %u)", b.name.c_str(), b.boardNumber, b.ports);
        return std::make_tuple(std::string(caption), boardTypeCode(b.name), static_cast<std::int32_t>(b.boardNumber),
                               std::to_string(b.boardNumber));
    });
    multiPort(Family::Tarrock, "Tarrock-x Series", 0, 2, kModulePositions, 2, hw.tarrock, [](const TarrockDevice& t) {
        char caption[128];
        std::snprintf(caption, sizeof caption, "%s (COM %u , Ports %u)", t.name.c_str(), t.comPort, t.ports);
        return std::make_tuple(std::string(caption), tarrockTypeCode(t.name), static_cast<std::int32_t>(t.comPort),
                               std::to_string(t.comPort));
    });
    return plan;
}

}  // namespace loomcan::engine
