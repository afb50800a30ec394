#pragma once
// The server's process-wide locks around the tag tree, and the lock that serialises binding
// passes across processes.
//
// Order: DocumentLock before TagDataLock, never the reverse; nobody starts a binding pass
// (PassMutex) while holding TagDataLock. Both tree locks are re-entrant for their owner.
// Builds with assertions check the order on every acquisition (a thread-local count of the
// locks each thread holds) and abort with a message when it is broken.
#include <mutex>

namespace loomcan::opc {

// True when this build checks the lock order.
bool LockOrderChecked();

// Guards the tree's structure and the selected device.
class DocumentMutex {
public:
    DocumentMutex() = default;
    DocumentMutex(const DocumentMutex&) = delete;
    DocumentMutex& operator=(const DocumentMutex&) = delete;
    void lock();
    void unlock();

private:
    std::recursive_mutex m_mutex;
};

// Guards every tag's value, quality and time stamp.
class TagDataMutex {
public:
    TagDataMutex() = default;
    TagDataMutex(const TagDataMutex&) = delete;
    TagDataMutex& operator=(const TagDataMutex&) = delete;
    void lock();
    void unlock();

private:
    std::recursive_mutex m_mutex;
};

DocumentMutex& DocumentLock();
TagDataMutex& TagDataLock();

// How many times the calling thread holds each lock.
int DocumentLockDepth();
int TagDataLockDepth();

// Held around each binding pass: an in-process mutex for the threads of this process and an
// exclusive flock on "One.lock" in the hub's runtime directory for the other processes of
// the same hub. A process that dies holding it releases it. Without a runtime directory the
// pass is serialised within the process only (one trace line says so).
class PassMutexType {
public:
    PassMutexType() = default;
    PassMutexType(const PassMutexType&) = delete;
    PassMutexType& operator=(const PassMutexType&) = delete;
    ~PassMutexType();
    void lock();
    void unlock();

private:
    std::mutex m_threads;
    int m_fd = -1;     // guarded by m_threads
    long m_owner = 0;  // pid that opened m_fd (a forked child opens its own); guarded by m_threads
};

PassMutexType& PassMutex();

}  // namespace loomcan::opc
