#include "hub_instance.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "hub_events.h"
#include "loomcan/platform/file_lock.h"
#include "loomcan/platform/paths.h"
#include "loomcan/platform/shared_memory.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::hub {

namespace {

using platform::FileLock;
using platform::SharedMemory;
using platform::UniqueFd;

struct Attachment {
    std::optional<SharedMemory> region;
    std::optional<SharedMemory> locks;
    std::optional<SharedMemory> events;
    std::string regionName;
    std::string locksName;
    std::string eventsName;
    std::string initPath;
    char usersPath[4096] = {};  // kept as a plain array: the fork child handler reopens it
    int usersFd = -1;
    int directoryFd = -1;  // the runtime directory, held shared-locked while attached
    Hub hub;
};

// Built on first use (the library constructor runs before namespace-scope objects with
// constructors are initialised) and never destroyed: the library destructor still needs
// them after exit() has run the destructors of function-local statics.
Attachment& attachment() {
    static Attachment* a = new Attachment;
    return *a;
}
platform::TraceHook& trace() {
    static platform::TraceHook* hook = new platform::TraceHook;
    return *hook;
}
pthread_mutex_t g_attachLock = PTHREAD_MUTEX_INITIALIZER;
bool g_reportedFailure = false;

unsigned regionPermissions() { return 0600; }

void initialiseRegion(HubRegion* region) {
    std::atomic_ref<std::uint32_t>(region->engineVersion).store(kInitialVersion, std::memory_order_release);
    std::atomic_ref<std::uint32_t>(region->engineStatus).store(kInitialStatus, std::memory_order_release);
}

bool initialiseMutexTable(MutexTable* table) {
    for (auto& m : table->mutexes)
        if (!platform::initRobustMutex(&m)) return false;
    table->count = kMutexCount;
    std::atomic_ref<std::uint32_t>(table->magic).store(kMutexTableMagic, std::memory_order_release);
    return true;
}

// Attaches under the init lock. Returns an error text, or nothing on success.
std::optional<std::string> attachLocked() {
    auto hubName = platform::hubInstanceName();
    if (!hubName) return hubName.error().text();
    auto dir = platform::runtimeDirectory();
    if (!dir) return dir.error().text();

    Attachment& a = attachment();
    a.regionName = "/" + *hubName + ".region";
    a.locksName = "/" + *hubName + ".locks";
    a.eventsName = "/" + *hubName + ".events";
    a.initPath = *dir + "/region.init";
    const std::string users = *dir + "/region.users";
    if (users.size() >= sizeof a.usersPath) return "runtime directory path is too long";
    std::memcpy(a.usersPath, users.c_str(), users.size() + 1);

    auto initLock = platform::openLockFile(a.initPath);
    if (!initLock) return initLock.error().text();
    if (!platform::lockFile(initLock->get(), FileLock::Exclusive)) return "cannot lock " + a.initPath;
    auto usersLock = platform::openLockFile(users);
    if (!usersLock) return usersLock.error().text();

    // Alone when nobody else holds the users lock: start from nothing. Converting the
    // lock back to shared is safe here because everybody converts only under the init lock.
    const bool alone = platform::tryLockFile(usersLock->get(), FileLock::Exclusive);
    const auto mode = alone ? SharedMemory::Mode::Fresh : SharedMemory::Mode::Existing;
    auto region = SharedMemory::open(a.regionName, sizeof(HubRegion), mode, regionPermissions());
    if (!region) return region.error().text();
    auto locks = SharedMemory::open(a.locksName, sizeof(MutexTable), mode, regionPermissions());
    if (!locks) return locks.error().text();
    auto events = SharedMemory::open(a.eventsName, sizeof(EventTable), mode, regionPermissions());
    if (!events) return events.error().text();

    auto* regionData = static_cast<HubRegion*>(region->data());
    auto* table = static_cast<MutexTable*>(locks->data());
    if (region->fresh()) initialiseRegion(regionData);
    // Only the loader that created the table initialises it: others may hold its mutexes.
    if (locks->fresh()) {
        if (!initialiseMutexTable(table)) return "cannot initialise the hub's mutexes";
    } else if (std::atomic_ref<std::uint32_t>(table->magic).load() != kMutexTableMagic) {
        return "/dev/shm" + a.locksName + " is not a mutex table of this hub";
    }
    auto* eventTable = static_cast<EventTable*>(events->data());
    initialiseEventTable(eventTable, events->fresh());
    if (std::atomic_ref<std::uint32_t>(eventTable->magic).load() != kEventTableMagic)
        return "/dev/shm" + a.eventsName + " is not an event table of this hub";
    if (!platform::lockFile(usersLock->get(), FileLock::Shared)) return "cannot lock " + users;

    a.region.emplace(std::move(*region));
    a.locks.emplace(std::move(*locks));
    a.events.emplace(std::move(*events));
    a.usersFd = usersLock->release();
    // The runtime directory lives in /tmp: a shared lock on it tells cleaners that honour
    // directory locks (systemd-tmpfiles) that it is in use, so its lock files and the
    // engine's socket are never aged away under a long-running hub.
    if (a.directoryFd < 0) {
        a.directoryFd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (a.directoryFd >= 0) platform::tryLockFile(a.directoryFd, FileLock::Shared);
    }
    a.hub = Hub{regionData, table, eventTable};
    return std::nullopt;
}

void attach() {
    pthread_mutex_lock(&g_attachLock);
    if (g_hub.load(std::memory_order_acquire) == nullptr) {
        if (auto failure = attachLocked()) {
            if (!g_reportedFailure) std::fprintf(stderr, "bobbin: hub unavailable: %s\n", failure->c_str());
            g_reportedFailure = true;
        } else {
            g_hub.store(&attachment().hub, std::memory_order_release);
        }
    }
    pthread_mutex_unlock(&g_attachLock);
}

// Last one out discards the shared objects. The mappings stay valid: other threads of this
// process may still be inside an export while the process exits.
void leave() {
    pthread_mutex_lock(&g_attachLock);
    Attachment& a = attachment();
    if (g_hub.load() != nullptr && a.usersFd >= 0) {
        auto initLock = platform::openLockFile(a.initPath);
        if (initLock && platform::lockFile(initLock->get(), FileLock::Exclusive)) {
            if (platform::tryLockFile(a.usersFd, FileLock::Exclusive)) {
                platform::unlinkSharedMemory(a.regionName);
                platform::unlinkSharedMemory(a.locksName);
                platform::unlinkSharedMemory(a.eventsName);
            }
            ::close(a.usersFd);
            a.usersFd = -1;
        }
    }
    pthread_mutex_unlock(&g_attachLock);
}

// fork: a child would share the parent's users-lock file description, so a lock change by
// either would change both (a parent leaving first could even take it exclusively and
// discard the region under the child). Before the fork a second description is opened and
// locked shared; the parent drops its copy after the fork and the child puts it in place of
// the inherited descriptor, so the child holds a lock of its own from the first instant.
int g_forkUsersFd = -1;

void prepareFork() {
    pthread_mutex_lock(&g_attachLock);
    Attachment& a = attachment();
    g_forkUsersFd = -1;
    if (a.usersFd < 0) return;
    const int fd = ::open(a.usersPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    if (platform::sysRetry([&] { return ::flock(fd, LOCK_SH); }) != 0) {
        ::close(fd);
        return;
    }
    g_forkUsersFd = fd;
}

void parentAfterFork() {
    if (g_forkUsersFd >= 0) ::close(g_forkUsersFd);
    g_forkUsersFd = -1;
    pthread_mutex_unlock(&g_attachLock);
}

void childAfterFork() {
    Attachment& a = attachment();
    if (g_forkUsersFd >= 0) {
        ::dup3(g_forkUsersFd, a.usersFd, O_CLOEXEC);
        ::close(g_forkUsersFd);
    }
    g_forkUsersFd = -1;
    pthread_mutex_unlock(&g_attachLock);
}

__attribute__((constructor)) void loadHub() {
    trace().load(platform::driverDirectory());
    pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
    attach();
}

__attribute__((destructor)) void unloadHub() { leave(); }

}  // namespace

std::atomic<const Hub*> g_hub{nullptr};

const Hub* attachHubNow() {
    attach();
    return g_hub.load(std::memory_order_acquire);
}

EventTable* attachedEvents() {
    const Hub* hub = attachedHub();
    return hub != nullptr ? hub->events : nullptr;
}

const platform::TraceHook& hubTrace() { return trace(); }

HubLock::HubLock(const Hub& hub, std::size_t mutexIndex, int limitMs)
    : m_mutex(&hub.locks->mutexes[mutexIndex]),
      m_outcome(platform::lockRobustFor(m_mutex, std::chrono::milliseconds(limitMs))) {
    if (m_outcome == platform::LockOutcome::OwnerDied) repairAfterOwnerDied(hub, mutexIndex);
}

int HubLock::waitResult() const {
    switch (m_outcome) {
        case platform::LockOutcome::Acquired: return 0;
        case platform::LockOutcome::OwnerDied: return 128;
        case platform::LockOutcome::TimedOut: return 258;
        case platform::LockOutcome::Failed: break;
    }
    return -1;
}

void HubLock::repairAfterOwnerDied(const Hub& hub, std::size_t mutexIndex) {
    if (mutexIndex < 3) return;
    repairRing(hub, static_cast<PortMutex>((mutexIndex - 3) % kPortMutexKinds), (mutexIndex - 3) / kPortMutexKinds);
}

const char* mutexName(std::size_t index) {
    static const auto names = [] {
        struct Names {
            char text[kMutexCount][32];
        } n{};
        std::snprintf(n.text[0], 32, "MUTEX_MODULEINFO");
        std::snprintf(n.text[1], 32, "MUTEX_LoomCANMAPPING");
        std::snprintf(n.text[2], 32, "MUTEX_LoomCANSETTING");
        static const char* const kinds[kPortMutexKinds] = {"MUTEX_CANIN_%03zu", "MUTEX_CANOUT_%03zu",
                                                            "MUTEX_FUNCTION_%03zu", "MUTEX_FUNCTIONRESP_%03zu",
                                                            "MUTEX_LoomCANSTATUS_%03zu"};
        for (std::size_t p = 0; p < kPorts; ++p)
            for (std::size_t k = 0; k < kPortMutexKinds; ++k)
                std::snprintf(n.text[mutexIndex(static_cast<PortMutex>(k), p)], 32, kinds[k], p);
        return n;
    }();
    return index < kMutexCount ? names.text[index] : "";
}

}  // namespace loomcan::hub
