/*
 * Works out which directories the program uses, from environment variables with fixed fallbacks.
 * The data and state directories share one order: their own variable, then the XDG one, then the
 * home directory, which itself falls back to the password database. The runtime directory ignores
 * all of that, and it is the only one created and checked here; the others are returned as plain
 * paths that may not exist.
 */
#include "loomcan/platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "loomcan/platform/sys_call.h"

#ifndef LOOMCAN_DEFAULT_DRIVER_DIR
#define LOOMCAN_DEFAULT_DRIVER_DIR "/usr/local/lib/loomcan/drivers"
#endif

namespace loomcan::platform {

namespace {

// The name becomes part of a path under /tmp, so a slash is refused, and so is a leading dot,
// which also rules out "." and "..".
bool validInstanceName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// A variable set to the empty string counts as unset.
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

// For hub "loomcan" and user 1000 this gives /tmp/loomcan-1000.
Result<std::string> runtimeDirectory() {
    auto hub = hubInstanceName();
    if (!hub) return hub.error();
    // Derived from the user and the hub name alone: a cron job, an ssh session without a
    // login manager, sudo -u and a systemd unit all have other environments, and they must
    // all meet on the same hub and the same engine.
    const std::string dir = "/tmp/" + *hub + "-" + std::to_string(::geteuid());
    // EEXIST is the usual case after the first run. It doesn't tell who made the entry, so the
    // checks below run either way.
    if (sysRetry([&] { return ::mkdir(dir.c_str(), 0700); }) != 0 && errno != EEXIST)
        return systemError("cannot create runtime directory " + dir);
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report on its target.
    if (::lstat(dir.c_str(), &st) != 0) return systemError("cannot inspect runtime directory " + dir);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return Error{"runtime directory " + dir + " is not a plain directory", 0};
    if (st.st_uid != ::geteuid()) return Error{"runtime directory " + dir + " belongs to another user", 0};
    if ((st.st_mode & 077) != 0) return Error{"runtime directory " + dir + " is open to other users (want 0700)", 0};
    return dir;
}

std::string driverDirectory() { return environmentOr("LOOMCAN_DRIVER_DIR", LOOMCAN_DEFAULT_DRIVER_DIR); }

Result<std::string> homeDirectory() {
    const std::string home = environmentOr("HOME", "");
    if (!home.empty()) return home;
    // No shared fallback such as /tmp: another user could plant files and links there.
    const uid_t uid = ::geteuid();
    // sysconf returns -1 when it has no suggestion, hence the 4096. That size can double eight
    // times before the loop stops growing it at 1 MiB.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20))
        buffer.resize(buffer.size() * 2);
    const std::string user = "user " + std::to_string(uid);
    if (rc != 0) return Error{"HOME is not set and the password database cannot be read for " + user, rc};
    // An unknown user is no error to getpwuid_r: it returns 0 and leaves found null.
    if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        return Error{"HOME is not set and " + user + " has no home directory in the password database", 0};
    // Copied because pw_dir points into the local buffer.
    return std::string(entry.pw_dir);
}

Result<std::string> dataDirectory() {
    const std::string data = environmentOr("LOOMCAN_DATA_DIR", "");
    if (!data.empty()) return data;
    const std::string xdg = environmentOr("XDG_CONFIG_HOME", "");
    if (!xdg.empty()) return xdg + "/loomcan";
    auto home = homeDirectory();
    if (!home) return Error{"no data directory (set LOOMCAN_DATA_DIR): " + home.error().text(), 0};
    return *home + "/.config/loomcan";
}

Result<std::string> stateDirectory() {
    const std::string state = environmentOr("LOOMCAN_STATE_DIR", "");
    if (!state.empty()) return state;
    const std::string xdg = environmentOr("XDG_STATE_HOME", "");
    if (!xdg.empty()) return xdg + "/loomcan";
    auto home = homeDirectory();
    if (!home) return Error{"no state directory (set LOOMCAN_STATE_DIR): " + home.error().text(), 0};
    return *home + "/.local/state/loomcan";
}

}  // namespace loomcan::platform
