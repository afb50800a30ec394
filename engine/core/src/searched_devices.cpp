/*
 * Keeps the result of a device search in an ini file so that it can be read back. Each family has
 * a section with a count and keys numbered from 1, and reading goes no further than the count. The
 * ORVANE section marks a usable file: saving adds it if absent, and loading refuses a file without
 * it. An empty path stands for no file, and both loading and saving then return false.
 */
#include "loomcan/engine/searched_devices.h"

#include <cstdio>

#include "loomcan/engine/logger.h"
#include "loomcan/platform/paths.h"
#include "loomcan/platform/profile.h"

namespace loomcan::engine {

namespace {

// Pads to at least two digits: "IP_" with 1 gives IP_01, with 100 gives IP_100.
std::string entryKey(const char* prefix, std::size_t k) {
    char key[32];
    std::snprintf(key, sizeof key, "%s%02zu", prefix, k);
    return key;
}

// Counts come from the file: never negative, and never more than a list can use.
std::size_t countOf(const platform::ProfileFile& file, const char* section, const char* key) {
    const long n = file.readInteger(section, key, 0);
    // A count of 300 is taken as 255 and -1 as 0, which bounds the loops in LoadSearchedDevices.
    return n < 0 ? 0 : static_cast<std::size_t>(n > 255 ? 255 : n);
}

std::uint32_t number(const platform::ProfileFile& file, const char* section, const std::string& key) {
    const long v = file.readInteger(section, key, 0);
    // Without this check -1 would wrap to 4294967295.
    return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

std::string searchedDeviceFilePath() {
    auto dir = platform::dataDirectory();
    if (!dir) {
        std::fprintf(stderr, "spindle: SearchedDevice.ini is not used: %s\n", dir.error().text().c_str());
        return {};
    }
    // The slash at the end is needed: CreateDirectories makes only the prefixes that end in one,
    // so without it the last directory would not be made.
    TLoggerAPI::CreateDirectories(*dir + "/");
    return *dir + "/SearchedDevice.ini";
}

bool LoadSearchedDevices(const std::string& path, HardwareList& hw) {
    if (path.empty()) return false;
    platform::ProfileFile file(path);
    if (!file.error().empty()) std::fprintf(stderr, "spindle: %s\n", file.error().c_str());
    if (!file.exists() || !file.sectionExists("ORVANE")) return false;
    // Cleared only after the checks, so a refused file leaves the caller's list as it was, and an
    // accepted one leaves nothing of the old list.
    hw = HardwareList{};
    for (std::size_t k = 1, n = countOf(file, "Gannet", "TotalModule"); k <= n; ++k)
        hw.gannet.push_back(file.readString("Gannet", entryKey("IP_", k), "0.0.0.0"));
    for (std::size_t k = 1, n = countOf(file, "Plover", "TotalModule"); k <= n; ++k)
        hw.plover.push_back(number(file, "Plover", entryKey("COM_", k)));
    for (std::size_t k = 1, n = countOf(file, "Dunlin", "TotalModule"); k <= n; ++k)
        hw.dunlin.push_back(number(file, "Dunlin", entryKey("COM_", k)));
    // A missing port count reads as 0, and buildMapping then leaves the board out rather than
    // mapping it.
    for (std::size_t k = 1, n = countOf(file, "Corvina", "TotalBoard"); k <= n; ++k)
        hw.boards.push_back({file.readString("Corvina", entryKey("Name_", k), "NoBoard"),
                             number(file, "Corvina", entryKey("BoardID_", k)),
                             number(file, "Corvina", entryKey("TotalPortNo_", k))});
    for (std::size_t k = 1, n = countOf(file, "Tarrock-x", "TotalModule"); k <= n; ++k)
        hw.tarrock.push_back({file.readString("Tarrock-x", entryKey("Name_", k), "NoBoard"),
                              number(file, "Tarrock-x", entryKey("COM_", k)),
                              number(file, "Tarrock-x", entryKey("TotalPortNo_", k))});
    return true;
}

bool SaveSearchedDevices(const std::string& path, const HardwareList& hw) {
    if (path.empty()) return false;
    platform::ProfileFile file(path);
    // On an error the function returns before save, so nothing of the new result is written.
    if (!file.error().empty()) {
        std::fprintf(stderr, "spindle: %s; the search result is not saved\n", file.error().c_str());
        return false;
    }
    if (!file.sectionExists("ORVANE")) file.writeString("ORVANE", "ORVANE", "GOOD");
    // The count is what retires old entries: when the list shrinks from 2 to 1, the second key is
    // not removed but is no longer read.
    file.writeInteger("Gannet", "TotalModule", static_cast<long>(hw.gannet.size()));
    for (std::size_t k = 1; k <= hw.gannet.size(); ++k) file.writeString("Gannet", entryKey("IP_", k), hw.gannet[k - 1]);
    file.writeInteger("Plover", "TotalModule", static_cast<long>(hw.plover.size()));
    for (std::size_t k = 1; k <= hw.plover.size(); ++k) file.writeInteger("Plover", entryKey("COM_", k), hw.plover[k - 1]);
    file.writeInteger("Dunlin", "TotalModule", static_cast<long>(hw.dunlin.size()));
    for (std::size_t k = 1; k <= hw.dunlin.size(); ++k) file.writeInteger("Dunlin", entryKey("COM_", k), hw.dunlin[k - 1]);
    file.writeInteger("Corvina", "TotalBoard", static_cast<long>(hw.boards.size()));
    for (std::size_t k = 1; k <= hw.boards.size(); ++k) {
        const auto& b = hw.boards[k - 1];
        file.writeString("Corvina", entryKey("Name_", k), b.name);
        file.writeInteger("Corvina", entryKey("BoardID_", k), b.boardNumber);
        file.writeInteger("Corvina", entryKey("TotalPortNo_", k), b.ports);
    }
    file.writeInteger("Tarrock-x", "TotalModule", static_cast<long>(hw.tarrock.size()));
    for (std::size_t k = 1; k <= hw.tarrock.size(); ++k) {
        const auto& t = hw.tarrock[k - 1];
        file.writeString("Tarrock-x", entryKey("Name_", k), t.name);
        file.writeInteger("Tarrock-x", entryKey("COM_", k), t.comPort);
        file.writeInteger("Tarrock-x", entryKey("TotalPortNo_", k), t.ports);
    }
    return file.save();
}

}  // namespace loomcan::engine
