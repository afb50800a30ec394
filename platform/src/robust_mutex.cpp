/*
 * Sets up and locks pthread mutexes that sit in memory shared by several processes and outlive a
 * holder that dies. Both lock functions pass pthread's return code through one mapping, so a
 * caller sees the same outcomes whether it waits without limit or up to a deadline.
 */
#include "loomcan/platform/robust_mutex.h"

#include <cerrno>
#include <ctime>

namespace loomcan::platform {

namespace {

LockOutcome outcomeOf(pthread_mutex_t* m, int rc) {
    switch (rc) {
        case 0: return LockOutcome::Acquired;
        // The caller holds the lock here too. Unlocked without being marked consistent, the mutex
        // would be unusable for good (ENOTRECOVERABLE).
        case EOWNERDEAD: pthread_mutex_consistent(m); return LockOutcome::OwnerDied;
        case ETIMEDOUT: return LockOutcome::TimedOut;
        default: return LockOutcome::Failed;
    }
}

}  // namespace

bool initRobustMutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

LockOutcome lockRobust(pthread_mutex_t* m) { return outcomeOf(m, pthread_mutex_lock(m)); }

LockOutcome lockRobustFor(pthread_mutex_t* m, std::chrono::milliseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Carries nanoseconds into seconds: 1500 ms at tv_nsec 700'000'000 makes 2'200'000'000, so 2 s
    // more and tv_nsec 200'000'000.
    const auto total = std::chrono::nanoseconds(limit).count() + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(total / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total % 1'000'000'000);
    return outcomeOf(m, pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline));
}

}  // namespace loomcan::platform
