#include "loomcan/engine/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <ctime>

#include "loomcan/platform/paths.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::engine {

namespace {

// "<state dir>/DefaultLogger.TXT", or no file at all (every entry is lost) without a state
// directory.
std::string defaultFileName() {
    auto state = platform::stateDirectory();
    return state ? *state + "/DefaultLogger.TXT" : std::string();
}

}  // namespace

TLoggerAPI::TLoggerAPI() : m_fileName(defaultFileName()) {}

std::string TLoggerAPI::fileName() const {
    std::lock_guard guard(m_lock);
    return m_fileName;
}

int TLoggerAPI::CreateDirectories(const std::string& path) {
    // Every prefix that ends in '/', shortest first: "/a/", "/a/b/", ...
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        struct stat st {};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

void TLoggerAPI::SetFileName(const std::string& fileName) {
    std::lock_guard guard(m_lock);
    m_fileName = fileName;
    CreateDirectories(fileName);
}

std::string TLoggerAPI::dateTimeText(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    char text[64];
    // strftime with an explicit C-locale rendering of "%x %X".
    std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &local);
    return text;
}

void TLoggerAPI::WriteLog(const std::string& text) {
    std::lock_guard guard(m_lock);
    if (m_fileName.empty()) return;
    if (::faccessat(AT_FDCWD, m_fileName.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) CreateDirectories(m_fileName);
    // Never through a link (someone else's file would be written to), new files private.
    platform::UniqueFd fd(platform::sysRetry([&] {
        return ::open(m_fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!fd.valid()) return;
    const std::string entry = dateTimeText(std::time(nullptr)) + "  " + text;
    std::size_t written = 0;
    while (written < entry.size()) {
        const ssize_t n =
            platform::sysRetry([&] { return ::write(fd.get(), entry.data() + written, entry.size() - written); });
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

TLoggerAPI& engineLogger() {
    static TLoggerAPI logger;
    return logger;
}

}  // namespace loomcan::engine
