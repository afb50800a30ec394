#pragma once
// Process-shared, robust mutexes placed in shared memory. A holder that dies hands the
// mutex to the next locker, which is told so (OwnerDied), repairs what the mutex guards,
// and goes on; the mutex is marked consistent before it is returned, so it never becomes
// unusable.
#include <pthread.h>

#include <chrono>

namespace loomcan::platform {

enum class LockOutcome { Acquired, OwnerDied, TimedOut, Failed };

inline bool holds(LockOutcome o) { return o == LockOutcome::Acquired || o == LockOutcome::OwnerDied; }

// Initialises a mutex in fresh shared memory (process-shared, robust).
bool initRobustMutex(pthread_mutex_t* m);

// Waits without limit.
LockOutcome lockRobust(pthread_mutex_t* m);

// Waits at most `limit`, measured on CLOCK_MONOTONIC.
LockOutcome lockRobustFor(pthread_mutex_t* m, std::chrono::milliseconds limit);

inline void unlockRobust(pthread_mutex_t* m) { pthread_mutex_unlock(m); }

}  // namespace loomcan::platform
