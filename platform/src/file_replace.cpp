#include "loomcan/platform/file_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

namespace {

// 16 hex digits from the kernel's generator; if that fails, from the clock, the process and
// a counter (the exclusive create keeps it safe either way, randomness only keeps others from
// occupying the names in advance).
std::string randomSuffix() {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        static std::atomic<std::uint64_t> counter{0};
        v = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

bool replaceFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return false;
    }
    UniqueFd dirFd(sysRetry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!dirFd.valid()) return false;
    struct stat old {};
    const bool replacing = ::fstatat(dirFd.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);

    // Until it has the old file's owner and mode the new file is the creator's alone.
    std::string temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 64 && !fd.valid(); ++attempt) {
        temporary = "." + name.substr(0, 200) + "." + randomSuffix() + ".tmp";
        fd = UniqueFd(sysRetry([&] {
            return ::openat(dirFd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            replacing ? 0600 : 0666);
        }));
        if (!fd.valid() && errno != EEXIST) return false;
    }
    if (!fd.valid()) return false;
    const auto fail = [&] {
        const int e = errno;
        ::unlinkat(dirFd.get(), temporary.c_str(), 0);
        errno = e;
        return false;
    };
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = sysRetry([&] { return ::write(fd.get(), bytes.data() + written, bytes.size() - written); });
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail();
        }
        written += static_cast<std::size_t>(n);
    }
    if (replacing) {
        // Owner first: changing it clears the set-id bits, which the mode then restores. Who
        // may not give the file away keeps at least the group where it is a member of it.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // The group alone is a best effort: failing it leaves the saver's group.
            if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 &&
                ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
            }
        }
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail();
    }
    if (sysRetry([&] { return ::fsync(fd.get()); }) != 0) return fail();
    if (::close(fd.release()) != 0 && errno != EINTR) return fail();
    if (::renameat(dirFd.get(), temporary.c_str(), dirFd.get(), name.c_str()) != 0) return fail();
    (void)sysRetry([&] { return ::fsync(dirFd.get()); });  // the rename itself reaches the disk
    return true;
}

}  // namespace loomcan::platform
