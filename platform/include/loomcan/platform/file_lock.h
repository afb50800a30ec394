#pragma once
// Advisory whole-file locks (flock). They belong to the open file description, die with
// their process, and are never inherited across exec (every descriptor is O_CLOEXEC).
#include <string>

#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

// Opens (creating 0600 when missing) a lock file; the file is never unlinked.
Result<UniqueFd> openLockFile(const std::string& path);

enum class FileLock { Shared, Exclusive };

// Blocks until the lock is held.
bool lockFile(int fd, FileLock kind);
// Takes the lock only when no one else holds a conflicting one.
bool tryLockFile(int fd, FileLock kind);
void unlockFile(int fd);

}  // namespace loomcan::platform
