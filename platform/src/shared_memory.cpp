#include "loomcan/platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

Result<SharedMemory> SharedMemory::open(const std::string& name, std::size_t size, Mode mode,
                                        unsigned permissions) {
    if (mode == Mode::Fresh) unlinkSharedMemory(name);
    UniqueFd fd(sysRetry([&] { return ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, permissions); }));
    if (!fd.valid()) return systemError("cannot open shared memory " + name);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return systemError("cannot inspect shared memory " + name);
    bool fresh = mode == Mode::Fresh || static_cast<std::size_t>(st.st_size) != size;
    if (fresh) {
        // Truncating to zero first discards old content even where the name could not be
        // unlinked (an object left by a crashed process of another user).
        if (sysRetry([&] { return ::ftruncate(fd.get(), 0); }) != 0 ||
            sysRetry([&] { return ::ftruncate(fd.get(), static_cast<off_t>(size)); }) != 0)
            return systemError("cannot size shared memory " + name);
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return systemError("cannot map shared memory " + name);
    return SharedMemory(data, size, fresh);
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(other.m_size), m_fresh(other.m_fresh) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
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

void unlinkSharedMemory(const std::string& name) {
    if (::shm_unlink(name.c_str()) == 0 || errno == ENOENT) return;
    UniqueFd fd(sysRetry([&] { return ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0); }));
    if (fd.valid()) sysRetry([&] { return ::ftruncate(fd.get(), 0); });
}

}  // namespace loomcan::platform
