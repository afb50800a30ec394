#include "loomcan/platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "loomcan/platform/sys_call.h"

#ifndef LOOMCAN_DEFAULT_DRIVER_DIR
#define LOOMCAN_DEFAULT_DRIVER_DIR "/usr/local/lib/loomcan/drivers"
#endif

namespace loomcan::platform {

namespace {

bool validInstanceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string homeDirectory() { return environmentOr("HOME", "/tmp"); }

}  // namespace

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? std::string(value) : fallback;
}

Result<std::string> hubInstanceName() {
    std::string name = environmentOr("LOOMCAN_HUB", "loomcan");
    if (!validInstanceName(name))
        return Error{"LOOMCAN_HUB \"" + name + "\" is not a valid hub name (letters, digits, '.', '_', '-')", 0};
    return name;
}

Result<std::string> runtimeDirectory() {
    auto hub = hubInstanceName();
    if (!hub) return hub.error();
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (xdg != nullptr && *xdg == '/') ? std::string(xdg) + "/" + *hub
                                                      : "/tmp/" + *hub + "-" + std::to_string(::getuid());
    if (sysRetry([&] { return ::mkdir(dir.c_str(), 0700); }) != 0 && errno != EEXIST)
        return systemError("cannot create runtime directory " + dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return systemError("cannot inspect runtime directory " + dir);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return Error{"runtime directory " + dir + " is not a plain directory", 0};
    if (st.st_uid != ::geteuid()) return Error{"runtime directory " + dir + " belongs to another user", 0};
    if ((st.st_mode & 077) != 0) return Error{"runtime directory " + dir + " is open to other users (want 0700)", 0};
    return dir;
}

std::string driverDirectory() { return environmentOr("LOOMCAN_DRIVER_DIR", LOOMCAN_DEFAULT_DRIVER_DIR); }

std::string dataDirectory() {
    const std::string data = environmentOr("LOOMCAN_DATA_DIR", "");
    if (!data.empty()) return data;
    const std::string xdg = environmentOr("XDG_CONFIG_HOME", "");
    if (!xdg.empty()) return xdg + "/loomcan";
    return homeDirectory() + "/.config/loomcan";
}

std::string stateDirectory() {
    const std::string state = environmentOr("LOOMCAN_STATE_DIR", "");
    if (!state.empty()) return state;
    const std::string xdg = environmentOr("XDG_STATE_HOME", "");
    if (!xdg.empty()) return xdg + "/loomset";
    return homeDirectory() + "/.local/state/loomset";
}

}  // namespace loomcan::platform
