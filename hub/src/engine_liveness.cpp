#include "engine_liveness.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "loomcan/platform/file_lock.h"
#include "loomcan/platform/paths.h"

namespace loomcan::hub {

namespace {

using platform::FileLock;

// Guards the two fields below; never held while waiting for another process.
pthread_mutex_t g_livenessLock = PTHREAD_MUTEX_INITIALIZER;
int g_aliveFd = -1;     // <runtime dir>/engine.alive, opened on first use and kept
bool g_claimed = false;  // this process holds it exclusively

// A claim held by another live process is waited for this long; a reader holds the lock
// for a few instructions only, so only a second engine-like writer exhausts it.
constexpr auto kClaimWait = std::chrono::milliseconds(200);

bool running(std::uint32_t status) { return status == kStatusStarting || status == kStatusReady; }

std::atomic_ref<std::uint32_t> word(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

int aliveFd() {
    if (g_aliveFd >= 0) return g_aliveFd;
    auto dir = platform::runtimeDirectory();
    if (!dir) return -1;
    auto fd = platform::openLockFile(*dir + "/engine.alive");
    if (fd) g_aliveFd = fd->release();
    return g_aliveFd;
}

struct Guard {
    Guard() { pthread_mutex_lock(&g_livenessLock); }
    ~Guard() { pthread_mutex_unlock(&g_livenessLock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

void claim() {
    if (g_claimed) return;
    const int fd = aliveFd();
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + kClaimWait;
    while (!(g_claimed = platform::tryLockFile(fd, FileLock::Exclusive)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void giveUpClaim() {
    if (!g_claimed) return;
    platform::unlockFile(g_aliveFd);
    g_claimed = false;
}

// fork: a child shares the parent's open file description of engine.alive, and a flock
// belongs to the description. A claim is the child's too (a child of the engine keeps it
// running); an unclaimed description is dropped in the child, which opens its own on
// first use, so that a claim by either never looks like the other's lock being free.
void prepareFork() { pthread_mutex_lock(&g_livenessLock); }
void parentAfterFork() { pthread_mutex_unlock(&g_livenessLock); }
void childAfterFork() {
    if (g_aliveFd >= 0 && !g_claimed) {
        ::close(g_aliveFd);
        g_aliveFd = -1;
    }
    pthread_mutex_unlock(&g_livenessLock);
}

__attribute__((constructor)) void watchForks() { pthread_atfork(prepareFork, parentAfterFork, childAfterFork); }

}  // namespace

void storeEngineStatus(const Hub& hub, std::uint32_t status) {
    Guard guard;
    // Claimed before the store, given up after it: a reader that takes the lock always
    // finds the status its holder left.
    if (running(status)) claim();
    word(hub.region->engineStatus).store(status, std::memory_order_release);
    if (!running(status)) giveUpClaim();
}

std::uint32_t loadEngineStatus(const Hub& hub) {
    const std::uint32_t status = word(hub.region->engineStatus).load(std::memory_order_acquire);
    if (!running(status)) return status;
    Guard guard;
    if (g_claimed) return status;
    const int fd = aliveFd();
    if (fd < 0 || !platform::tryLockFile(fd, FileLock::Exclusive)) return status;
    // Nobody holds it: whoever announced the engine is gone. A new engine claims the lock
    // before it writes 10001, so it cannot be overwritten here.
    std::uint32_t seen = word(hub.region->engineStatus).load(std::memory_order_acquire);
    if (running(seen)) {
        word(hub.region->engineVersion).store(0, std::memory_order_release);
        word(hub.region->engineStatus).store(kInitialStatus, std::memory_order_release);
        seen = kInitialStatus;
    }
    platform::unlockFile(fd);
    return seen;
}

}  // namespace loomcan::hub
