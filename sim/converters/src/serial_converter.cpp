/*
 * Simulates a serial CAN converter behind a pseudo-terminal: plugIn() creates the pty, joins the
 * virtual bus, points a COM link at the slave side and starts four threads that share one Running
 * object. Bytes from the host go through runHost() to the parser; commands are carried out there,
 * while frames go through the tx queue to runTx() and onto the bus. In the other direction runRx()
 * turns bus frames into text, which shares one queue with the replies, and runWriter() puts that
 * queue on the line. Both directions are paced by a line clock, so data takes as long as on a real
 * UART. unplug() stops and joins the threads before the pty is closed.
 */
#include "loomcan/sim/serial_converter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "converter_support.h"
#include "loomcan/sim/frame_text.h"
#include "loomcan/sim/sim_clock.h"
#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim {

namespace {

using namespace detail;
using platform::sysRetry;
using platform::UniqueFd;

// When this many frames wait for the bus, runHost() stops reading and further host bytes stay in
// the pty.
constexpr std::size_t kTxQueueFrames = 16;
// When this queue is full, runRx() drops frames from the bus and counts them as lost.
constexpr std::size_t kHostQueueTexts = 256;
// A chunk is parsed only after its whole line time has passed, so its size sets how late the first
// byte in it can be noticed: 32 bytes at 115200 baud take about 2.8 ms.
constexpr std::size_t kReadChunk = 32;
constexpr std::uint64_t kHostPauseNs = 10'000'000;  // ends a run of garbage from the host
// A line that was busy until at most this long ago is taken to have stayed busy: bytes
// that waited in the pty follow without a gap (the host wrote them while we slept).
constexpr std::uint64_t kBackToBackSlackNs = 2'000'000;
constexpr std::uint64_t kMaxBackdateNs = 250'000'000;

struct OutText {
    std::string text;
    std::uint64_t readyNs = 0;  // when it was handed to the UART
};

speed_t speedConstant(unsigned baud) { return baud == kDunlinBaud ? B921600 : B115200; }

const char* modelName(SerialModel model) { return model == SerialModel::Dunlin ? "Dunlin" : "Plover"; }

// Nanoseconds that `bytes` take on the line: 10 bits each (start, 8 data, stop).
std::uint64_t lineTimeNs(std::size_t bytes, unsigned baud) {
    // The product is formed in 64 bits before the division, so little is lost to rounding: 22
    // bytes at 115200 baud give 1,909,722 ns.
    return static_cast<std::uint64_t>(bytes) * 10ULL * 1'000'000'000ULL / baud;
}

}  // namespace

// Holds everything that lives from one plugIn() to the next unplug(). Each plugIn() builds a new
// one, so the bit rate, the counters and the queues start empty, whereas the faults belong to the
// converter and keep their settings.
struct SerialConverter::Running {
    Running(DeviceFaults& deviceFaults, const SerialOptions& options, UniqueFd masterFd, std::string slave,
            std::unique_ptr<BusPort> busPort)
        : faults(deviceFaults), model(options.model), baud(options.model == SerialModel::Dunlin ? kDunlinBaud : kPloverBaud),
          master(std::move(masterFd)), slavePath(std::move(slave)), port(std::move(busPort)) {}

    DeviceFaults& faults;
    SerialModel model;
    unsigned baud;
    UniqueFd master;
    std::string slavePath;
    std::unique_ptr<BusPort> port;
    Waker waker;
    // Set once by unplug(). Each thread looks at it at the head of its loop, and the loops use
    // limited waits so that they get back there.
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> bitRate{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> resets{0};
    BoundedQueue<QueuedFrame> tx{kTxQueueFrames};
    // Filled from three threads: the host thread and the tx thread through reply(), and the rx
    // thread with frame texts. Only the writer thread takes from it.
    BoundedQueue<OutText> toHostQueue{kHostQueueTexts};
    HostTextParser parser{true};  // host thread only
    std::thread hostThread, writerThread, rxThread, txThread;

    // The host's line settings as it gave them to the slave side. The rate is read as a
    // number (TCGETS2): a host that sets it that way (BOTHER) reads as no standard speed
    // through tcgetattr.
    bool lineMatches() const {
        if (faults.anySpeed()) return true;
        // The request number contains the size of this struct, and the kernel fills it by
        // position, so the field order and the 19 control characters must stay as they are. The C
        // library's termios has a different layout.
        struct KernelTermios2 {
            tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
            cc_t c_line;
            cc_t c_cc[19];
            speed_t c_ispeed, c_ospeed;
        } t{};
        if (::ioctl(master.get(), _IOR('T', 0x2A, KernelTermios2), &t) != 0) return false;
        // Here c_ospeed is the rate itself, such as 115200, and not a B115200 code, so it can be
        // compared with baud directly.
        return t.c_ospeed == baud && (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & PARENB) == 0 && (t.c_cflag & CSTOPB) == 0;
    }

    // True while some program has the slave side open.
    bool hostPresent() const {
        // POLLHUP is reported whatever events are asked for, and the zero timeout makes this a
        // pure look at the present state.
        pollfd p{master.get(), POLLOUT, 0};
        sysRetry([&] { return ::poll(&p, 1, 0); });
        return (p.revents & POLLHUP) == 0;
    }

    void reply(std::string text) {
        // Replies and bus frames draw on the same garble setting, so whichever text asks first is
        // the one spoiled.
        if (faults.takeGarble()) garbleText(text);
        toHostQueue.push(OutText{std::move(text), monotonicNs()});
    }

    // Runs on the host thread, between the items of a chunk, so a command takes effect before
    // anything behind it is handled. An accepted bit rate and a reset give no reply; a refusal
    // gives "?".
    void handleCommand(const std::string& text) {
        if (text == "S") {
            const std::string line = std::string("!") + modelName(model) + " 2.10\r";
            reply(line);
            if (faults.answerTwice()) reply(line);
        } else if (text.size() == 4 && text.starts_with("P1B") && text[3] >= '0' && text[3] <= '8') {
            if (faults.refuseConfig()) {
                reply("?\r");
                return;
            }
            // The check for '0' to '8' above keeps this index within the table. "P1B4" reads entry
            // 4.
            const std::uint32_t rate = kCodeBitRates[text[3] - '0'];
            bitRate = rate;
            port->setBitRate(rate);
        } else if (text == "RA") {
            ++resets;
            bitRate = 0;
            port->setBitRate(0);
            port->setBusOff(false);
            // Frames and texts still queued do not outlive the reset. A text that runWriter() has
            // already taken out can still reach the host.
            tx.clear();
            toHostQueue.clear();
        } else {
            reply("?\r");
        }
    }

    void runHost() {
        std::uint64_t lineClock = 0;
        std::uint64_t lastByteNs = 0;
        char buf[kReadChunk];
        while (!stop) {
            if (tx.size() >= tx.capacity()) {
                tx.waitBelow(tx.capacity(), std::chrono::milliseconds(20));
                continue;
            }
            pollfd fds[2] = {{master.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
            sysRetry([&] { return ::poll(fds, 2, 100); });
            if (stop) break;
            if (fds[1].revents != 0) waker.drain();
            if ((fds[0].revents & POLLIN) == 0) {
                // POLLHUP: nobody has the port open; look again shortly.
                if ((fds[0].revents & POLLHUP) != 0) {
                    // With the slave closed, the master reports POLLHUP at once on each poll, so
                    // the loop would spin. Waiting 5 ms on the waker alone prevents that and still
                    // lets unplug() cut the wait short.
                    pollfd w{waker.fd(), POLLIN, 0};
                    sysRetry([&] { return ::poll(&w, 1, 5); });
                }
                continue;
            }
            const ssize_t n = sysRetry([&] { return ::read(master.get(), buf, sizeof buf); });
            if (n <= 0) continue;
            // The check comes after the read on purpose: bytes sent at the wrong speed are
            // consumed and dropped, and do not turn up later when the speed is right.
            if (!lineMatches()) continue;  // noise to a UART at another speed
            const std::uint64_t now = monotonicNs();
            // After a real gap the clock starts again from now. If it is no more than 2 ms behind,
            // it is kept, so the small delays of waking up do not add up over a long run of bytes.
            if (lineClock + kBackToBackSlackNs < now) lineClock = now;
            lineClock += lineTimeNs(static_cast<std::size_t>(n), baud);
            sleepUntilNs(lineClock);
            // Uses the time taken before the sleep, so the gap is measured from read to read. It
            // must come before feed(), because the pause belongs in front of the new bytes.
            if (now - lastByteNs >= kHostPauseNs) parser.pause();
            lastByteNs = now;
            std::vector<HostItem> items;
            parser.feed(std::string_view(buf, static_cast<std::size_t>(n)), items);
            for (const auto& item : items) {
                switch (item.kind) {
                    // All frames of a chunk carry the time at which its last byte was due, and
                    // runTx() passes that on to the bus port.
                    case HostItem::Kind::Frame: tx.push(QueuedFrame{item.frame, lineClock}); break;
                    case HostItem::Kind::Command: handleCommand(item.text); break;
                    case HostItem::Kind::Garbage: reply("?\r"); break;
                }
            }
        }
    }

    void runWriter() {
        std::uint64_t lineClock = 0;
        while (!stop) {
            auto out = toHostQueue.pop(std::chrono::milliseconds(100));
            if (!out) continue;
            // Looked at when the text is taken out, so what was meant for a closed port is thrown
            // away and not kept for the next program that opens it.
            if (!hostPresent() || !lineMatches()) continue;  // lost on the line
            // The UART sends on while this thread is not scheduled: a text starts when the
            // line is free, or when it was queued, whichever is later.
            const std::uint64_t now = monotonicNs();
            // A text queued 3 ms ago may start 3 ms in the past, so a late wake-up costs no line
            // time; one queued 400 ms ago is moved up to 250 ms ago. The comparison before the
            // subtraction keeps the unsigned value from wrapping just after the clock's start.
            const std::uint64_t earliest = std::max(std::min(out->readyNs, now), now > kMaxBackdateNs ? now - kMaxBackdateNs : 0);
            // Taking the later of the two makes texts follow one another: a text can begin only
            // when the one before it has left the line.
            lineClock = std::max(lineClock, earliest) + lineTimeNs(out->text.size(), baud);
            sleepUntilNs(lineClock);
            writeAll(master.get(), out->text, std::chrono::milliseconds(100), false);
        }
    }

    void runRx() {
        while (!stop) {
            auto got = port->receive(std::chrono::milliseconds(100));
            if (!got) continue;
            std::string text = frameText(got->frame);
            if (faults.takeGarble()) garbleText(text);
            // A full queue costs the frame instead of holding up the bus side. Only this loss is
            // counted, not texts that runWriter() drops.
            if (!toHostQueue.tryPush(OutText{std::move(text), monotonicNs()})) ++lost;
        }
    }

    void runTx() {
        while (!stop) {
            auto frame = tx.pop(std::chrono::milliseconds(100));
            if (!frame) continue;
            // A frame that the bus port does not take, for instance before a bit rate is set or
            // while bus-off, is answered with an error line; a sent frame gets no answer.
            if (!port->sendQueued(frame->frame, frame->readyNs)) reply("?\r");
        }
    }
};

SerialConverter::SerialConverter(SerialOptions options) : m_options(std::move(options)) {}

// The threads use m_faults through a reference, so they must be joined before the members are
// destroyed.
SerialConverter::~SerialConverter() { unplug(); }

std::string SerialConverter::linkPath() const { return m_options.comDir + "/COM" + std::to_string(m_options.com); }

unsigned SerialConverter::baud() const { return m_options.model == SerialModel::Dunlin ? kDunlinBaud : kPloverBaud; }

platform::Status SerialConverter::plugIn() {
    std::lock_guard guard(m_mutex);
    // Plugging in twice succeeds and leaves the running converter as it is.
    if (m_running) return {};
    if (m_options.com < 1 || m_options.com > 254) return platform::Error{"COM number out of range 1-254", 0};
    // Non-blocking, so that a read in runHost() cannot hang when the data poll announced is gone.
    UniqueFd master(sysRetry([] { return ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!master.valid()) return platform::systemError("cannot open a pseudo-terminal");
    char slave[128] = {};
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 || ::ptsname_r(master.get(), slave, sizeof slave) != 0)
        return platform::systemError("cannot set up the pseudo-terminal");
    // Raw at the model's speed from the start: the line discipline must never echo what the
    // converter sends back to it as input.
    termios t{};
    ::tcgetattr(master.get(), &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&t, speedConstant(baud()));
    if (::tcsetattr(master.get(), TCSANOW, &t) != 0) return platform::systemError("cannot set the pseudo-terminal raw");
    // Opened and closed once, the slave reports a hang-up while nobody has it open.
    {
        UniqueFd s(sysRetry([&] { return ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC); }));
        if (!s.valid()) return platform::systemError(std::string("cannot open ") + slave);
    }
    // Done before the link is made, so a failure up to here leaves the COM directory untouched.
    auto port = joinBus(m_options.busName, m_options.name);
    if (!port) return port.error();

    const std::string link = linkPath();
    // symlink() does not replace an existing name but rename() does, in one step. A host looking
    // up the COM port therefore finds the old link or the new one, never a gap.
    const std::string temp = m_options.comDir + "/.COM" + std::to_string(m_options.com) + ".new." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(slave, temp.c_str()) != 0) return platform::systemError("cannot make link " + temp);
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        auto e = platform::systemError("cannot point " + link + " at " + slave);
        ::unlink(temp.c_str());
        return e;
    }

    auto run = std::make_unique<Running>(m_faults, m_options, std::move(master), slave, std::move(*port));
    // The threads keep this plain pointer. Moving the unique_ptr into m_running does not move the
    // object, so it stays valid until unplug() has joined them.
    Running* r = run.get();
    r->hostThread = std::thread([r] { r->runHost(); });
    r->writerThread = std::thread([r] { r->runWriter(); });
    r->rxThread = std::thread([r] { r->runRx(); });
    r->txThread = std::thread([r] { r->runTx(); });
    m_running = std::move(run);
    return {};
}

void SerialConverter::unplug() {
    std::unique_ptr<Running> run;
    {
        std::lock_guard guard(m_mutex);
        // Taken out under the lock but joined outside it, so the other methods do not wait for the
        // threads to end. A second call finds nothing and returns.
        run = std::move(m_running);
    }
    if (!run) return;
    // Must be set before the waker and the queues are touched: a thread woken by them goes back to
    // its loop head and has to find the flag there.
    run->stop = true;
    run->waker.wake();
    run->tx.close();
    run->toHostQueue.close();
    run->hostThread.join();
    run->writerThread.join();
    run->rxThread.join();
    run->txThread.join();
    // The link goes with the device, unless it already points at somebody else's pty.
    char target[PATH_MAX] = {};
    // run still holds the master at this point, so the slave's name cannot have passed to another
    // pty yet.
    const std::string link = linkPath();
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == run->slavePath) ::unlink(link.c_str());
}

bool SerialConverter::pluggedIn() const {
    std::lock_guard guard(m_mutex);
    return m_running != nullptr;
}

void SerialConverter::setBusOff(bool busOff) {
    std::lock_guard guard(m_mutex);
    if (m_running) m_running->port->setBusOff(busOff);
}

std::string SerialConverter::ptyPath() const {
    std::lock_guard guard(m_mutex);
    return m_running ? m_running->slavePath : std::string();
}

std::uint32_t SerialConverter::bitRate() const {
    std::lock_guard guard(m_mutex);
    return m_running ? m_running->bitRate.load() : 0;
}

std::uint64_t SerialConverter::lostToHost() const {
    std::lock_guard guard(m_mutex);
    return m_running ? m_running->lost.load() : 0;
}

// Counts since the last plugIn(), and 0 while unplugged.
std::uint64_t SerialConverter::resets() const {
    std::lock_guard guard(m_mutex);
    return m_running ? m_running->resets.load() : 0;
}

std::string SerialConverter::describe() const {
    // Fetched once, before the text is built, so the choice between a path and "[unplugged]"
    // cannot change halfway. ptyPath() takes the mutex itself, so it must not be held here.
    const std::string pty = ptyPath();
    return std::string(m_options.model == SerialModel::Dunlin ? "dunlin " : "plover ") + m_options.name + " " +
           linkPath() + (pty.empty() ? " [unplugged]" : " -> " + pty) + " " + std::to_string(baud()) + " baud, bus " +
           m_options.busName;
}

}  // namespace loomcan::sim
