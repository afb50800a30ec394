#pragma once
// "SearchedDevice.ini": the hardware the last search found, so the next start maps it
// without searching. Sections ORVANE (marker), Gannet, Plover, Dunlin, Corvina and
// Tarrock-x; entries numbered from 01. Keys of an earlier, longer list stay in the file;
// the reader reads only up to each count.
#include <string>

#include "loomcan/engine/port_mapping.h"

namespace loomcan::engine {

// "<data dir>/SearchedDevice.ini" (the directory is created 0700 when missing); empty,
// with the reason on standard error, when there is no data directory.
std::string searchedDeviceFilePath();

// False when the file does not exist or lacks the ORVANE section (nothing is read then),
// and for an empty path. A file the profile reader refuses (larger than its limit, not a
// regular file) counts as missing for loading and is never overwritten; the reason goes
// to standard error.
bool LoadSearchedDevices(const std::string& path, HardwareList& hardware);
bool SaveSearchedDevices(const std::string& path, const HardwareList& hardware);

}  // namespace loomcan::engine
