// The virtual CAN bus in shared memory.
//
// Lifetime of the shared object, without any lock file: open file description (OFD) locks
// on two bytes of the object itself. Byte 0 is the attach lock, held exclusively while a
// process joins or leaves; byte 1 is the users lock, held shared by every process attached.
// A process that gets byte 1 exclusively under the attach lock is alone: it creates the bus
// afresh, or, when leaving, removes the name. OFD locks die with their process and convert
// between shared and exclusive atomically, so a crashed set of processes leaves nothing
// that the next joiner would trust.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bus_region.h"
#include "loomcan/platform/paths.h"
#include "loomcan/platform/robust_mutex.h"
#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/sim_clock.h"
#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim {

namespace {

using namespace detail;
using platform::Error;
using platform::Result;
using platform::sysRetry;
using platform::systemError;
using platform::UniqueFd;

// A port that sends again within this time after its own previous frame ended, with nobody
// else on the wire in between, is taken to have had the frame waiting in its controller:
// the frame follows without a gap. Without it a sender's wake-up latency would show up as
// idle bus time and no sender could load the bus fully. The wire is never overbooked.
constexpr std::uint64_t kBackToBackSlackNs = 2'000'000;
constexpr int kSpinChecks = 2000;  // a few microseconds

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

template <typename T>
T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}
template <typename T>
void store(T& v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}
template <typename T>
T fetchAdd(T& v, T delta) {
    return std::atomic_ref<T>(v).fetch_add(delta, std::memory_order_acq_rel);
}

timespec toTimespec(std::uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000ULL);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000ULL);
    return ts;
}

void futexWait(std::uint32_t* word, std::uint32_t expected, std::uint64_t deadlineNs) {
    const timespec ts = toTimespec(deadlineNs);
    // Absolute CLOCK_MONOTONIC deadline; not FUTEX_PRIVATE: the word is shared between processes.
    ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::uint32_t* word) { ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

// Field 22 of /proc/<pid>/stat: the start time in clock ticks after boot; 0 when unknown.
std::uint64_t processStartTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field)) return 0;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

bool ownerAlive(const PortSlot& slot) {
    const pid_t pid = slot.ownerPid;
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    const std::uint64_t start = processStartTicks(pid);
    return start == 0 || slot.ownerStartTicks == 0 || start == slot.ownerStartTicks;
}

bool validBusName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

// OFD lock on one byte of the object. Returns false when `wait` is off and someone else
// holds a conflicting lock, or on failure.
bool lockByte(int fd, short type, off_t byte, bool wait) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return sysRetry([&] { return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) == 0;
}

constexpr off_t kAttachByte = 0;
constexpr off_t kUsersByte = 1;

class Attachment;

// Attachments of this process, one per bus, shared by all its ports there. Leaked on
// purpose: ports may outlive static destruction at exit.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Attachment>> attachments;  // guarded by mutex
    std::map<std::string, bool> pacingWishes;                       // guarded by mutex
    std::map<Attachment*, int> forkDescriptors;                     // only between prepare and after-fork
};
Registry& registry();

class Attachment {
public:
    Attachment(std::string objectName, UniqueFd fd, BusRegion* region)
        : m_objectName(std::move(objectName)), m_fd(std::move(fd)), m_region(region) {}
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // Last one out removes the name; the mapping itself goes with this object.
    ~Attachment() {
        if (lockByte(m_fd.get(), F_WRLCK, kAttachByte, true)) {
            if (lockByte(m_fd.get(), F_WRLCK, kUsersByte, false)) ::shm_unlink(m_objectName.c_str());
        }
        ::munmap(m_region, sizeof(BusRegion));
        m_fd.reset();  // releases both locks
    }

    BusRegion& region() const { return *m_region; }
    int fd() const { return m_fd.get(); }
    const std::string& objectName() const { return m_objectName; }

private:
    std::string m_objectName;
    UniqueFd m_fd;
    BusRegion* m_region;
};

// Fork: the child would share the parent's users-lock description, so the parent leaving
// could find itself "alone" and remove the bus under the child. The child gets a
// description of its own, locked before the fork.
void prepareFork() {
    Registry& r = registry();
    r.mutex.lock();
    r.forkDescriptors.clear();
    for (auto& [name, weak] : r.attachments) {
        auto a = weak.lock();
        if (!a) continue;
        const int fd = ::shm_open(a->objectName().c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) continue;
        if (!lockByte(fd, F_RDLCK, kUsersByte, true)) {
            ::close(fd);
            continue;
        }
        r.forkDescriptors[a.get()] = fd;
    }
}

void parentAfterFork() {
    Registry& r = registry();
    for (auto& [a, fd] : r.forkDescriptors) ::close(fd);
    r.forkDescriptors.clear();
    r.mutex.unlock();
}

void childAfterFork() {
    Registry& r = registry();
    for (auto& [a, fd] : r.forkDescriptors) {
        ::dup3(fd, a->fd(), O_CLOEXEC);
        ::close(fd);
    }
    r.forkDescriptors.clear();
    r.mutex.unlock();
}

// The registry lives until releaseBusRegistry (a library being unloaded) or for ever. It is
// never destroyed with the static objects: threads may still use it while a program exits.
std::atomic<Registry*> g_registry{nullptr};
std::mutex g_registryMaking;  // guards making and releasing g_registry

Registry& registry() {
    if (Registry* r = g_registry.load(std::memory_order_acquire)) return *r;
    std::lock_guard<std::mutex> making(g_registryMaking);
    Registry* r = g_registry.load(std::memory_order_relaxed);
    if (r == nullptr) {
        static const bool forkHandlers = [] { return ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork) == 0; }();
        (void)forkHandlers;
        r = new Registry;
        g_registry.store(r, std::memory_order_release);
    }
    return *r;
}

void initialiseRegion(BusRegion& region) {
    platform::initRobustMutex(&region.lock);
    region.lastSenderSlot = kNoSender;
    region.version = kBusLayoutVersion;
    store(region.magic, kBusMagic);
}

Result<std::shared_ptr<Attachment>> openAttachment(const std::string& objectName) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        UniqueFd fd(sysRetry([&] { return ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
        if (!fd.valid()) return systemError("cannot open bus " + objectName);
        if (!lockByte(fd.get(), F_WRLCK, kAttachByte, true)) return systemError("cannot lock bus " + objectName);
        // The name may have been removed by the last user between our open and our lock:
        // then start over with whatever the name holds now.
        UniqueFd check(sysRetry([&] { return ::shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0); }));
        struct stat mine {}, named {};
        if (!check.valid() || ::fstat(fd.get(), &mine) != 0 || ::fstat(check.get(), &named) != 0 ||
            mine.st_ino != named.st_ino || mine.st_dev != named.st_dev)
            continue;
        check.reset();

        const bool alone = lockByte(fd.get(), F_WRLCK, kUsersByte, false);
        if (alone) {
            if (sysRetry([&] { return ::ftruncate(fd.get(), 0); }) != 0 ||
                sysRetry([&] { return ::ftruncate(fd.get(), static_cast<off_t>(sizeof(BusRegion))); }) != 0)
                return systemError("cannot size bus " + objectName);
        } else if (static_cast<std::size_t>(mine.st_size) != sizeof(BusRegion)) {
            return Error{"bus " + objectName + " is in use by a program of another build", 0};
        }
        void* data = ::mmap(nullptr, sizeof(BusRegion), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (data == MAP_FAILED) return systemError("cannot map bus " + objectName);
        auto* region = static_cast<BusRegion*>(data);
        if (alone) {
            initialiseRegion(*region);
        } else if (load(region->magic) != kBusMagic || region->version != kBusLayoutVersion) {
            ::munmap(data, sizeof(BusRegion));
            return Error{"bus " + objectName + " is in use by a program of another build", 0};
        }
        // Shared from here on; converting the exclusive lock is atomic for OFD locks.
        if (!lockByte(fd.get(), F_RDLCK, kUsersByte, true)) {
            ::munmap(data, sizeof(BusRegion));
            return systemError("cannot lock bus " + objectName);
        }
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = kAttachByte;
        fl.l_len = 1;
        ::fcntl(fd.get(), F_OFD_SETLK, &fl);
        return std::make_shared<Attachment>(objectName, std::move(fd), region);
    }
    return Error{"bus " + objectName + " keeps disappearing while joining", 0};
}

Result<std::shared_ptr<Attachment>> attachBus(const std::string& busName) {
    if (!validBusName(busName))
        return Error{"bus name \"" + busName + "\" is not valid (letters, digits, '.', '_', '-', at most 64)", 0};
    auto objectName = busObjectName(busName);
    if (!objectName) return objectName.error();
    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    auto& slot = r.attachments[busName];
    if (auto existing = slot.lock()) return existing;
    auto made = openAttachment(*objectName);
    if (!made) return made.error();
    slot = *made;
    if (auto wish = r.pacingWishes.find(busName); wish != r.pacingWishes.end())
        store((*made)->region().pacingOff, wish->second ? 0U : 1U);
    return made;
}

class RegionLock {
public:
    explicit RegionLock(BusRegion& region) : m_region(region) { platform::lockRobust(&m_region.lock); }
    ~RegionLock() { platform::unlockRobust(&m_region.lock); }
    RegionLock(const RegionLock&) = delete;
    RegionLock& operator=(const RegionLock&) = delete;

private:
    BusRegion& m_region;
};

// Frees the slots of processes that died without leaving. Caller holds the region lock.
void reclaimDeadPorts(BusRegion& region) {
    const pid_t self = ::getpid();
    for (auto& slot : region.ports) {
        if (load(slot.state) != kSlotActive || slot.ownerPid == self) continue;
        if (!ownerAlive(slot)) store(slot.state, static_cast<std::uint32_t>(kSlotFree));
    }
}

WireFrame toWire(const CanFrame& frame, std::uint64_t endNs) {
    WireFrame w{};
    w.endNs = endNs;
    w.id = frame.id;
    w.flags = static_cast<std::uint8_t>((frame.extended ? kFlagExtended : 0) | (frame.remote ? kFlagRemote : 0));
    w.length = frame.length;
    if (!frame.remote) std::memcpy(w.data, frame.data, std::min<std::size_t>(frame.length, 8));
    return w;
}

ReceivedFrame fromWire(const WireFrame& w) {
    ReceivedFrame r;
    r.frame.id = w.id;
    r.frame.extended = (w.flags & kFlagExtended) != 0;
    r.frame.remote = (w.flags & kFlagRemote) != 0;
    r.frame.length = w.length;
    std::memcpy(r.frame.data, w.data, 8);
    r.timestampUs = w.endNs / 1000;
    return r;
}

class SharedBusPort final : public BusPort {
public:
    SharedBusPort(std::shared_ptr<Attachment> bus, std::uint32_t index)
        : m_bus(std::move(bus)), m_region(m_bus->region()), m_slot(m_region.ports[index]), m_index(index),
          m_generation(m_slot.generation) {}

    ~SharedBusPort() override {
        RegionLock lock(m_region);
        if (m_region.lastSenderSlot == m_index) m_region.lastSenderSlot = kNoSender;
        store(m_slot.state, static_cast<std::uint32_t>(kSlotFree));
    }

    void setBitRate(std::uint32_t bitRate) override { store(m_slot.bitRate, bitRate); }
    std::uint32_t bitRate() const override { return load(m_slot.bitRate); }

    void setFilter(std::function<bool(const CanFrame&)> accept) override {
        std::lock_guard guard(m_drainMutex);
        m_filter = std::move(accept);
    }

    bool send(const CanFrame& frame) override { return transmit(frame, 0); }

    bool sendQueued(const CanFrame& frame, std::uint64_t readySinceNs) override {
        return transmit(frame, std::max<std::uint64_t>(readySinceNs, 1));
    }

    // readySinceNs 0: ready at the call (or back to back with the port's own last frame).
    bool transmit(const CanFrame& frame, std::uint64_t readySinceNs) {
        if (frame.length > 8) return false;
        if (frame.extended ? frame.id > 0x1FFFFFFFU : frame.id > 0x7FFU) return false;
        std::uint64_t endNs = 0;
        bool paced = false;
        {
            RegionLock lock(m_region);
            const std::uint32_t rate = load(m_slot.bitRate);
            if (rate == 0 || load(m_slot.busOff) != 0) return false;
            const std::uint64_t now = monotonicNs();
            paced = load(m_region.pacingOff) == 0;
            if (paced) {
                const std::uint64_t busFree = m_region.busFreeNs;
                std::uint64_t earliest = now;
                if (readySinceNs != 0) {
                    const std::uint64_t limit = static_cast<std::uint64_t>(
                        std::chrono::nanoseconds(kMaxQueuedBackdate).count());
                    earliest = std::max(std::min(readySinceNs, now), now > limit ? now - limit : 0);
                } else if (m_region.lastSenderSlot == m_index && m_region.lastSenderGeneration == m_generation &&
                           now > busFree && now - busFree <= kBackToBackSlackNs) {
                    earliest = busFree;
                }
                const std::uint64_t start = std::max(earliest, busFree);
                endNs = start + static_cast<std::uint64_t>(frameTime(frame, rate).count());
                m_region.busFreeNs = endNs;
                m_region.lastSenderSlot = m_index;
                m_region.lastSenderGeneration = m_generation;
            } else {
                endNs = std::max(now, m_region.busFreeNs);
                m_region.busFreeNs = endNs;
                m_region.lastSenderSlot = kNoSender;
            }
            deliverLocked(toWire(frame, endNs), rate);
            ++m_region.framesSent;
        }
        if (paced) sleepUntilNs(endNs);
        return true;
    }

    std::optional<ReceivedFrame> receive(std::chrono::microseconds limit) override {
        const std::uint64_t deadline = monotonicNs() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit.count())) * 1000;
        for (;;) {
            const std::uint32_t seq = load(m_slot.wakeSeq);
            std::uint64_t nextDue = 0;
            {
                std::lock_guard guard(m_drainMutex);
                drainLocked(monotonicNs(), nextDue);
                if (!m_ready.empty()) {
                    ReceivedFrame f = m_ready.front();
                    m_ready.pop_front();
                    return f;
                }
            }
            const std::uint64_t now = monotonicNs();
            if (now >= deadline) return std::nullopt;
            if (nextDue != 0) {
                // The next frame is still on the wire; nothing can overtake it.
                sleepUntilNs(std::min(nextDue, deadline));
                continue;
            }
            // Without pacing a busy stream refills the queue within microseconds: look a few
            // times before paying for a sleep and a wake-up. Paced frames come tens of
            // microseconds apart at best, so there a spin would only burn the processor.
            bool arrived = false;
            const int spins = load(m_region.pacingOff) != 0 ? kSpinChecks : 0;
            for (int spin = 0; spin < spins && !arrived; ++spin) {
                arrived = load(m_slot.wakeSeq) != seq;
                cpuRelax();
            }
            if (arrived) continue;
            fetchAdd(m_slot.waiters, 1U);
            if (load(m_slot.head) == load(m_slot.tail)) futexWait(&m_slot.wakeSeq, seq, deadline);
            fetchAdd(m_slot.waiters, static_cast<std::uint32_t>(-1));
        }
    }

    std::size_t pending() override {
        std::lock_guard guard(m_drainMutex);
        std::uint64_t nextDue = 0;
        drainLocked(monotonicNs(), nextDue);
        return m_ready.size();
    }

    bool mayHaveFrames() override {
        std::lock_guard guard(m_drainMutex);
        return !m_ready.empty() || load(m_slot.head) != load(m_slot.tail);
    }

    PortErrors errors() override {
        PortErrors e;
        e.busErrors = load(m_slot.busErrors);
        e.overruns = load(m_slot.overruns);
        e.busOff = load(m_slot.busOff) != 0;
        return e;
    }

    void setBusOff(bool busOff) override { store(m_slot.busOff, busOff ? 1U : 0U); }

private:
    // Puts a frame into the queue of every other port that hears it. Caller holds the lock.
    void deliverLocked(const WireFrame& wire, std::uint32_t rate) {
        for (std::uint32_t i = 0; i < kMaxBusPorts; ++i) {
            PortSlot& p = m_region.ports[i];
            if (i == m_index || load(p.state) != kSlotActive || load(p.busOff) != 0) continue;
            const std::uint32_t theirRate = load(p.bitRate);
            if (theirRate == 0) continue;
            if (theirRate != rate) {
                fetchAdd(p.busErrors, 1U);
                continue;
            }
            const std::uint64_t tail = p.tail;
            if (tail - load(p.head) >= kQueueSlots) {
                fetchAdd(p.overruns, 1U);
                continue;
            }
            p.queue[tail % kQueueSlots] = wire;
            store(p.tail, tail + 1);
            fetchAdd(p.wakeSeq, 1U);
            if (load(p.waiters) != 0) futexWakeAll(&p.wakeSeq);
        }
    }

    // Moves the frames whose end of frame has passed from the shared queue to m_ready,
    // through the filter. nextDue: end time of the first frame still on the wire, or 0.
    // Caller holds m_drainMutex; the filter runs under it and must not call this port.
    void drainLocked(std::uint64_t now, std::uint64_t& nextDue) {
        std::uint64_t head = m_slot.head;
        const std::uint64_t tail = load(m_slot.tail);
        while (head < tail) {
            const WireFrame w = m_slot.queue[head % kQueueSlots];
            if (w.endNs > now) {
                nextDue = w.endNs;
                break;
            }
            ++head;
            ReceivedFrame f = fromWire(w);
            if (m_filter && !m_filter(f.frame)) continue;
            if (m_ready.size() >= kQueueSlots) {
                fetchAdd(m_slot.overruns, 1U);
                continue;
            }
            m_ready.push_back(f);
        }
        store(m_slot.head, head);
    }

    std::shared_ptr<Attachment> m_bus;
    BusRegion& m_region;
    PortSlot& m_slot;
    std::uint32_t m_index;
    std::uint32_t m_generation;
    std::mutex m_drainMutex;
    std::function<bool(const CanFrame&)> m_filter;  // guarded by m_drainMutex
    std::deque<ReceivedFrame> m_ready;              // guarded by m_drainMutex
};

}  // namespace

std::uint64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleepUntilNs(std::uint64_t ns) {
    thread_local bool slackLowered = false;
    if (!slackLowered) {
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        slackLowered = true;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000ULL);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000ULL);
    sysRetry([&] {
        const int e = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        if (e == 0) return 0;
        errno = e;
        return -1;
    });
}

Result<std::string> busObjectName(const std::string& busName) {
    auto hub = platform::hubInstanceName();
    if (!hub) return hub.error();
    return "/" + *hub + "-bus-" + busName;
}

Result<std::unique_ptr<BusPort>> BusPort::join(const std::string& busName) { return joinBus(busName, ""); }

bool releaseBusRegistry() {
    std::lock_guard<std::mutex> making(g_registryMaking);
    Registry* r = g_registry.load(std::memory_order_acquire);
    if (r == nullptr) return true;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        for (const auto& [name, weak] : r->attachments)
            if (!weak.expired()) return false;
    }
    g_registry.store(nullptr, std::memory_order_release);
    delete r;
    return true;
}

Result<std::unique_ptr<BusPort>> joinBus(const std::string& busName, const std::string& label) {
    if (label.size() >= kLabelBytes) return Error{"port label \"" + label + "\" is too long", 0};
    auto bus = attachBus(busName);
    if (!bus) return bus.error();
    BusRegion& region = (*bus)->region();
    RegionLock lock(region);
    reclaimDeadPorts(region);
    for (std::uint32_t i = 0; i < kMaxBusPorts; ++i) {
        PortSlot& slot = region.ports[i];
        if (load(slot.state) != kSlotFree) continue;
        slot.generation += 1;
        slot.ownerPid = ::getpid();
        slot.ownerStartTicks = processStartTicks(::getpid());
        store(slot.bitRate, 0U);
        store(slot.busOff, 0U);
        store(slot.busErrors, 0U);
        store(slot.overruns, 0U);
        store(slot.waiters, 0U);
        std::memset(slot.label, 0, kLabelBytes);
        std::memcpy(slot.label, label.data(), label.size());
        // No sender touches a free slot, and the owner is not using it yet.
        store(slot.head, std::uint64_t{0});
        store(slot.tail, std::uint64_t{0});
        store(slot.state, static_cast<std::uint32_t>(kSlotActive));
        return std::unique_ptr<BusPort>(std::make_unique<SharedBusPort>(*bus, i));
    }
    return Error{"bus " + busName + " has no free port (at most " + std::to_string(kMaxBusPorts) + ")", 0};
}

void setBusPacing(const std::string& busName, bool pacing) {
    {
        Registry& r = registry();
        std::lock_guard guard(r.mutex);
        r.pacingWishes[busName] = pacing;
    }
    auto bus = attachBus(busName);
    if (bus) store((*bus)->region().pacingOff, pacing ? 0U : 1U);
}

Result<std::size_t> setPortBusOff(const std::string& busName, const std::string& label, bool busOff) {
    auto bus = attachBus(busName);
    if (!bus) return bus.error();
    BusRegion& region = (*bus)->region();
    RegionLock lock(region);
    reclaimDeadPorts(region);
    std::size_t changed = 0;
    for (auto& slot : region.ports) {
        if (load(slot.state) != kSlotActive) continue;
        if (std::strncmp(slot.label, label.c_str(), kLabelBytes) != 0) continue;
        store(slot.busOff, busOff ? 1U : 0U);
        ++changed;
    }
    return changed;
}

Result<BusInfo> inspectBus(const std::string& busName) {
    auto bus = attachBus(busName);
    if (!bus) return bus.error();
    BusRegion& region = (*bus)->region();
    RegionLock lock(region);
    reclaimDeadPorts(region);
    BusInfo info;
    info.pacing = load(region.pacingOff) == 0;
    info.framesSent = region.framesSent;
    for (auto& slot : region.ports) {
        if (load(slot.state) != kSlotActive) continue;
        BusPortInfo p;
        p.label.assign(slot.label, strnlen(slot.label, kLabelBytes));
        p.ownerPid = slot.ownerPid;
        p.bitRate = load(slot.bitRate);
        p.errors.busErrors = load(slot.busErrors);
        p.errors.overruns = load(slot.overruns);
        p.errors.busOff = load(slot.busOff) != 0;
        p.queued = static_cast<std::size_t>(slot.tail - load(slot.head));
        info.ports.push_back(std::move(p));
    }
    return info;
}

}  // namespace loomcan::sim
