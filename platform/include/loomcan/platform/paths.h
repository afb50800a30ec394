#pragma once
// Where LoomCAN keeps its named objects and files. Every name is derived from the hub
// instance name, so several hubs (one per test, say) live side by side on one machine.
#include <string>

#include "loomcan/platform/result.h"

namespace loomcan::platform {

// The hub instance name: LOOMCAN_HUB, default "loomcan". Only letters, digits, '.', '_'
// and '-' (not leading '.'), at most 64 characters, because it becomes part of file and
// shared-memory names.
Result<std::string> hubInstanceName();

// "/tmp/<hub>-<euid>", created 0700 when missing: the same for every process of one user
// on one hub, whatever its environment. Refused when it is a symlink, not a directory, not
// owned by this user, or open to others.
Result<std::string> runtimeDirectory();

// Where the driver and trace libraries are loaded from: LOOMCAN_DRIVER_DIR, else the
// directory this build was configured to install them in.
std::string driverDirectory();

// The user's home directory: HOME, else (unset or empty) the password database's home of
// the effective user. Never a shared directory such as /tmp: without either, an error.
Result<std::string> homeDirectory();

// The state directory of the engine's logs: LOOMCAN_STATE_DIR, else
// $XDG_STATE_HOME/loomcan, else <home>/.local/state/loomcan; an error without a home.
Result<std::string> stateDirectory();

// The engine's data directory (the searched-device file): LOOMCAN_DATA_DIR, else
// $XDG_CONFIG_HOME/loomcan, else <home>/.config/loomcan; an error without a home.
Result<std::string> dataDirectory();

// Value of an environment variable, or the fallback when it is unset or empty.
std::string environmentOr(const char* name, const std::string& fallback);

}  // namespace loomcan::platform
