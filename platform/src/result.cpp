#include "loomcan/platform/result.h"

#include <cstring>

#include "loomcan/platform/sys_call.h"
#include <unistd.h>

namespace loomcan::platform {

std::string Error::text() const {
    if (code == 0) return what;
    return what + ": " + std::strerror(code);
}

Error systemError(std::string what) { return Error{std::move(what), errno}; }

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) {
        const int saved = errno;
        ::close(m_fd);  // never retried: Linux releases the descriptor even on EINTR
        errno = saved;
    }
    m_fd = fd;
}

}  // namespace loomcan::platform
