/*
 * Opens a POSIX shared memory object by name, checks it and maps it for reading and writing; the
 * returned object owns the mapping and unmaps it when destroyed. Fresh mode unlinks the name and
 * creates a new object exclusively, then sets its mode and size; otherwise the object must exist
 * already. In both modes the owner, mode and size are checked before the mapping is made.
 * Unmapping leaves the name in place until it is unlinked.
 */
#include "loomcan/platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

namespace {

std::string objectPath(const std::string& name) { return "/dev/shm" + name; }

// Another user's object, or one that others may read or write, is never used: whoever
// made it could read and inject everything that passes through it.
std::optional<Error> checkOwnership(int fd, const std::string& name, std::size_t size, unsigned permissions) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return systemError("cannot inspect shared memory " + objectPath(name));
    if (st.st_uid != ::geteuid())
        return Error{objectPath(name) + " belongs to another user (uid " + std::to_string(st.st_uid) +
                         "); remove it or choose another LOOMCAN_HUB",
                     EPERM};
    // Bits beyond the permitted ones refuse the object, missing ones do not: with 0600 permitted,
    // mode 0640 leaves 0040 and is refused, while 0400 leaves 0 and passes.
    if ((st.st_mode & 0777 & ~permissions) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
        return Error{objectPath(name) + " is open to other users (mode " + mode +
                         "); remove it or choose another LOOMCAN_HUB",
                     EPERM};
    }
    // The size must match exactly: touching mapped pages past the end of a shorter object would
    // raise SIGBUS.
    if (static_cast<std::size_t>(st.st_size) != size)
        return Error{objectPath(name) + " holds " + std::to_string(st.st_size) + " bytes where " +
                         std::to_string(size) + " are expected (a program built for another layout?)",
                     EINVAL};
    return std::nullopt;
}

}  // namespace

Result<SharedMemory> SharedMemory::open(const std::string& name, std::size_t size, Mode mode,
                                        unsigned permissions) {
    const bool fresh = mode == Mode::Fresh;
    int flags = O_RDWR | O_CLOEXEC;
    if (fresh) {
        // Processes that still map the old object keep it. The result is not looked at here,
        // because a name that could not be removed makes the O_EXCL open below fail with EEXIST.
        unlinkSharedMemory(name);
        flags |= O_CREAT | O_EXCL;
    }
    UniqueFd fd(sysRetry([&] { return ::shm_open(name.c_str(), flags, permissions); }));
    if (!fd.valid()) {
        if (fresh && errno == EEXIST)
            return Error{objectPath(name) + " exists and cannot be removed (another user's?); remove it or choose "
                         "another LOOMCAN_HUB",
                         EEXIST};
        if (!fresh && errno == ENOENT)
            return Error{objectPath(name) + " is missing while other processes use the hub; end them and try again",
                         ENOENT};
        return systemError("cannot open shared memory " + objectPath(name));
    }
    if (fresh) {
        // Our umask may have taken bits away; the size starts at zero.
        if (::fchmod(fd.get(), permissions) != 0) return systemError("cannot set the mode of " + objectPath(name));
        // Growing the object from zero also fills it with zero bytes, so a fresh mapping starts
        // all zero.
        if (sysRetry([&] { return ::ftruncate(fd.get(), static_cast<off_t>(size)); }) != 0)
            return systemError("cannot size shared memory " + objectPath(name));
    }
    if (auto refused = checkOwnership(fd.get(), name, size, permissions)) return *refused;
    // The mapping does not depend on the descriptor, which need not outlive this function.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return systemError("cannot map shared memory " + objectPath(name));
    return SharedMemory(data, size, fresh);
}

// The source is left with a null pointer, which its destructor tests, so the region is unmapped
// once.
SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(other.m_size), m_fresh(other.m_fresh) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    // Without this test a self-move would unmap the region and then keep no pointer to it.
    if (this != &other) {
        if (m_data != nullptr) ::munmap(m_data, m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = other.m_size;
        m_fresh = other.m_fresh;
    }
    return *this;
}

SharedMemory::~SharedMemory() {
    if (m_data != nullptr) ::munmap(m_data, m_size);
}

void unlinkSharedMemory(const std::string& name) { ::shm_unlink(name.c_str()); }

}  // namespace loomcan::platform
