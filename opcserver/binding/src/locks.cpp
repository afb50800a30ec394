#include "loomcan/opc/binding/locks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "loomcan/opc/binding/trace.h"
#include "loomcan/platform/file_lock.h"
#include "loomcan/platform/paths.h"

namespace loomcan::opc {

namespace {

thread_local int t_documentDepth = 0;
thread_local int t_tagDataDepth = 0;

#ifdef NDEBUG
constexpr bool kChecked = false;
#else
constexpr bool kChecked = true;
#endif

[[noreturn]] void orderBroken(const char* what) {
    std::fprintf(stderr, "lock order broken: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

bool LockOrderChecked() { return kChecked; }

void DocumentMutex::lock() {
    // Taking DocumentLock afresh while holding TagDataLock is the reverse order; taking it
    // again while already its owner cannot wait and is allowed.
    if (kChecked && t_tagDataDepth > 0 && t_documentDepth == 0) orderBroken("DocumentLock taken while holding TagDataLock");
    m_mutex.lock();
    ++t_documentDepth;
}

void DocumentMutex::unlock() {
    --t_documentDepth;
    m_mutex.unlock();
}

void TagDataMutex::lock() {
    m_mutex.lock();
    ++t_tagDataDepth;
}

void TagDataMutex::unlock() {
    --t_tagDataDepth;
    m_mutex.unlock();
}

DocumentMutex& DocumentLock() {
    static DocumentMutex lock;
    return lock;
}

TagDataMutex& TagDataLock() {
    static TagDataMutex lock;
    return lock;
}

int DocumentLockDepth() { return t_documentDepth; }
int TagDataLockDepth() { return t_tagDataDepth; }

PassMutexType::~PassMutexType() {
    if (m_fd >= 0) ::close(m_fd);
}

void PassMutexType::lock() {
    // The pass takes TagDataLock inside; a caller holding it would wait on a pass that waits
    // on it in another thread or process.
    if (kChecked && t_tagDataDepth > 0) orderBroken("binding pass started while holding TagDataLock");
    m_threads.lock();
    const long self = static_cast<long>(::getpid());
    if (m_fd >= 0 && m_owner != self) {
        // Inherited from the parent: the same open file description holds the parent's lock.
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        m_owner = self;
        auto dir = platform::runtimeDirectory();
        if (!dir) {
            Trace(" (PassMutex) --> no runtime directory, passes serialised in this process only: %s",
                  dir.error().text().c_str());
            m_fd = -2;  // do not ask again
        } else {
            auto fd = platform::openLockFile(dir.value() + "/One.lock");
            if (fd) {
                m_fd = fd.value().release();
            } else {
                Trace(" (PassMutex) --> %s", fd.error().text().c_str());
                m_fd = -2;
            }
        }
    }
    if (m_fd >= 0) platform::lockFile(m_fd, platform::FileLock::Exclusive);
}

void PassMutexType::unlock() {
    if (m_fd >= 0) platform::unlockFile(m_fd);
    m_threads.unlock();
}

PassMutexType& PassMutex() {
    static PassMutexType lock;
    return lock;
}

}  // namespace loomcan::opc
