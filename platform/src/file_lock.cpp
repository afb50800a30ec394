/*
 * Opens a lock file and takes, tries or drops flock locks on it, which belong to the open file and
 * not to the process, so two separate opens conflict even within one process.
 */
#include "loomcan/platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

namespace loomcan::platform {

Result<UniqueFd> openLockFile(const std::string& path) {
    UniqueFd fd(sysRetry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
    if (!fd.valid()) return systemError("cannot open lock file " + path);
    return fd;
}

bool lockFile(int fd, FileLock kind) {
    return sysRetry([&] { return ::flock(fd, kind == FileLock::Shared ? LOCK_SH : LOCK_EX); }) == 0;
}

// False covers a lock held elsewhere as well as other failures; errno is EWOULDBLOCK for the
// former.
bool tryLockFile(int fd, FileLock kind) {
    return sysRetry([&] { return ::flock(fd, (kind == FileLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB); }) == 0;
}

void unlockFile(int fd) { sysRetry([&] { return ::flock(fd, LOCK_UN); }); }

}  // namespace loomcan::platform
