/*
 * Simulates a Gannet converter on a loopback address: it answers discovery over UDP, takes
 * configuration commands on one TCP port and carries CAN frames as text on another, with a virtual
 * bus behind it. plugIn() opens the sockets, joins the bus and starts three threads around one
 * Running object. The loop thread polls the sockets and queues the host's frames, the transmit
 * thread sends them to the bus, and the receive thread writes bus frames back to the host. The
 * data connection is shared under dataMutex, while m_mutex guards which Running exists. unplug()
 * has to stop and join the threads before that object goes away.
 */
#include "loomcan/sim/gannet_converter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

constexpr char kAnnouncementRequest[] = "ORVANEK2210,00\r";
// Without the terminating NUL, which is not part of the request.
constexpr std::size_t kAnnouncementRequestLength = sizeof kAnnouncementRequest - 1;
constexpr std::uint64_t kCommandPauseNs = 5'000'000;  // a burst of configuration commands ends here
constexpr std::uint64_t kHostPauseNs = 10'000'000;  // ends a run of garbage from the host
constexpr std::size_t kMaxConfigConnections = 4;
constexpr std::size_t kMaxConfigBurst = 256;
constexpr std::size_t kTxQueueFrames = 64;
constexpr auto kWriteLimit = std::chrono::milliseconds(1000);

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Accepts any length, but only eight digits or fewer fit the result, so callers cut out exactly
// eight. An empty text gives 0.
std::optional<std::uint32_t> hex8(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = hexValue(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

bool allDigits(std::string_view s) {
    // The empty case needs its own test, because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Separates two kinds of refusal: a well-formed bit rate command with values the converter does
// not take stays SetBitRate with acceptable false and is answered "ERR", while text that cannot be
// parsed stays Unknown and is answered "?".
struct ConfigCommand {
    enum class Kind { SetBitRate, ModelQuery, Reset, Unknown } kind = Kind::Unknown;
    bool acceptable = false;  // SetBitRate: channel 0 and code 0-8
    unsigned code = 0;
    std::uint32_t acceptanceCode = 0;
    std::uint32_t acceptanceMask = 0;
};

bool startsCommand(std::string_view s) {
    return s.starts_with("99#PM") || s.starts_with("99RA") || s.starts_with("99$P114");
}

// Cuts a burst into commands. "99$P114%d%d%08X%08X11" has no fixed length (the code may
// take more than one digit): the burst's length, or the next command, says where it ends.
std::vector<ConfigCommand> parseConfigBurst(std::string_view burst) {
    std::vector<ConfigCommand> out;
    // Each turn either cuts one command off the front or empties the burst, so the loop ends. A
    // single Unknown stands for the whole unreadable rest, and commands behind it are not carried
    // out.
    while (!burst.empty()) {
        ConfigCommand c;
        if (burst.starts_with("99#PM")) {
            c.kind = ConfigCommand::Kind::ModelQuery;
            burst.remove_prefix(5);
        } else if (burst.starts_with("99RA")) {
            c.kind = ConfigCommand::Kind::Reset;
            burst.remove_prefix(4);
        } else if (burst.starts_with("99$P114")) {
            std::string_view rest = burst.substr(7);
            bool parsed = false;
            for (std::size_t codeDigits = 1; codeDigits <= 3 && !parsed; ++codeDigits) {
                // One channel digit, the code, two words of eight hex digits and the closing "11":
                // 20 characters with a one-digit code, 21 with two.
                const std::size_t total = 1 + codeDigits + 16 + 2;
                if (rest.size() < total) break;
                // A length fits only if the burst ends there or another command follows. With code
                // 10 and nothing behind it, rest has 21 characters: the try with one digit leaves
                // a stray "1" and is passed over, the try with two digits fits.
                if (rest.size() != total && !startsCommand(rest.substr(total))) continue;
                const std::string_view channel = rest.substr(0, 1), code = rest.substr(1, codeDigits);
                const auto acc = hex8(rest.substr(1 + codeDigits, 8)), mask = hex8(rest.substr(9 + codeDigits, 8));
                if (!allDigits(channel) || !allDigits(code) || !acc || !mask ||
                    rest.substr(17 + codeDigits, 2) != "11")
                    continue;
                c.kind = ConfigCommand::Kind::SetBitRate;
                c.code = static_cast<unsigned>(std::stoul(std::string(code)));
                // The code later indexes kCodeBitRates, so it must be in range before acceptable
                // is set. "08" is refused although its value is 8, because only one digit is
                // allowed.
                c.acceptable = channel == "0" && c.code <= 8 && (code.size() == 1);
                c.acceptanceCode = *acc;
                c.acceptanceMask = *mask;
                burst.remove_prefix(7 + total);
                parsed = true;
            }
            if (!parsed) burst = {};
        } else {
            burst = {};
        }
        out.push_back(c);
    }
    return out;
}

// Shared by the loop thread (reads), the receive thread and the transmit thread (writes).
// The descriptor stays open while any of them holds the connection: ending it shuts it down
// (or arms a reset), and the last owner closes it.
struct DataConnection {
    explicit DataConnection(UniqueFd socket) : fd(std::move(socket)) {}
    ~DataConnection() {
        // Runs while fd is still open, since members are destroyed after the destructor's body.
        if (reset) resetConnection(fd);
    }
    UniqueFd fd;  // never reset before the destructor
    std::atomic<bool> reset{false};
    std::mutex writeMutex;

    // All three threads may write to the host. The lock keeps each text whole, so a "?" answer
    // cannot land in the middle of a frame.
    void write(const std::string& text) {
        std::lock_guard guard(writeMutex);
        writeAll(fd.get(), text, kWriteLimit, true);
    }
};

// An entry that ends is only marked closed. runLoop() removes it at the end of a pass, because
// poll results are matched to entries by index.
struct ConfigConnection {
    UniqueFd fd;
    std::string burst;
    std::uint64_t lastByteNs = 0;
    bool closed = false;
};

std::string macText(in_addr address) {
    const std::uint32_t a = ntohl(address.s_addr);
    char buf[32];
    std::snprintf(buf, sizeof buf, "02-00-7F-%02X-%02X-%02X", (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

}  // namespace

// Everything that lives from one plugIn() to the next unplug(). The bit rate and the reset count
// therefore start at 0 each time the converter is plugged in.
struct GannetConverter::Running {
    Running(DeviceFaults& deviceFaults, in_addr addr, std::unique_ptr<BusPort> busPort)
        : faults(deviceFaults), address(addr), port(std::move(busPort)) {}

    DeviceFaults& faults;
    in_addr address;
    UniqueFd udp;
    UniqueFd configListen;
    UniqueFd dataListen;
    std::unique_ptr<BusPort> port;
    Waker waker;
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> bitRate{0};
    std::atomic<std::uint64_t> resets{0};
    // Connections are dropped by the loop thread, which owns configs; other threads only leave a
    // request here and wake it.
    std::atomic<int> dropRequest{0};  // bit 0: data, bit 1: configuration connections
    BoundedQueue<QueuedFrame> tx{kTxQueueFrames};

    std::mutex dataMutex;
    std::shared_ptr<DataConnection> data;  // guarded by dataMutex

    // Owned by the loop thread:
    std::vector<ConfigConnection> configs;
    // Commands are off on the data port, so a capital letter other than T or E is garbage there.
    HostTextParser parser{false};
    std::uint64_t lastDataByteNs = 0;

    std::thread loopThread;
    std::thread rxThread;
    std::thread txThread;

    // Hands out a second owner, so the connection outlives its replacement while a thread is still
    // writing, and the lock is not held during the write.
    std::shared_ptr<DataConnection> currentData() {
        std::lock_guard guard(dataMutex);
        return data;
    }

    void toHost(std::string text) {
        // The garble is used up even when no host is connected to receive the text.
        if (faults.takeGarble()) garbleText(text);
        if (auto conn = currentData()) conn->write(text);
    }

    void closeData(bool reset) {
        std::shared_ptr<DataConnection> old;
        {
            std::lock_guard guard(dataMutex);
            // Taken out under the lock, so new callers of currentData() no longer find it; the
            // socket itself is dealt with after the lock is released.
            old = std::move(data);
        }
        if (!old) return;
        // A writer blocked on the socket wakes up either way; the descriptor closes with
        // the last user (with a reset, the peer sees ECONNRESET then).
        if (reset) old->reset = true;
        else ::shutdown(old->fd.get(), SHUT_RDWR);
    }

    // Brings the converter back to its state after power-up, apart from the reset count. Must run
    // on the loop thread, since it changes configs. The entries are marked rather than erased
    // because the caller is iterating over them and holds a reference to one.
    void reset() {
        ++resets;
        bitRate = 0;
        port->setBitRate(0);
        port->setBusOff(false);
        port->setFilter(nullptr);
        // Frames still waiting for the bus are dropped together with the connection they came
        // from.
        tx.clear();
        closeData(false);
        for (auto& c : configs) {
            c.fd.reset();
            c.burst.clear();
            c.closed = true;
        }
    }

    void answerDiscovery() {
        char buf[512];
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = sysRetry([&] { return ::recvmsg(udp.get(), &msg, MSG_DONTWAIT); });
        // Only an exact request is answered; anything shorter, longer or different is ignored
        // without a reply.
        if (n != static_cast<ssize_t>(kAnnouncementRequestLength) ||
            std::memcmp(buf, kAnnouncementRequest, kAnnouncementRequestLength) != 0)
            return;
        const std::string ip = addressText(address);
        std::string reply = "ORVANEK2210,01,NAME=Gannet,IP=" + ip + ",MASK=255.0.0.0,GW=0.0.0.0,MAC=" +
                            macText(address) + ",\r";
        if (faults.takeGarble()) garbleText(reply);
        // Sent from the converter's own address, not the one the request happened to reach.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec out{reply.data(), reply.size()};
        msghdr answer{};
        answer.msg_name = &from;
        answer.msg_namelen = sizeof from;
        answer.msg_iov = &out;
        answer.msg_iovlen = 1;
        answer.msg_control = control;
        answer.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&answer);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // The socket is bound to all addresses, so the kernel would otherwise choose the source
        // address itself. When sending with IP_PKTINFO, this field sets it.
        info.ipi_spec_dst = address;
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
        const int copies = faults.answerTwice() ? 2 : 1;
        for (int i = 0; i < copies; ++i) sysRetry([&] { return ::sendmsg(udp.get(), &answer, MSG_NOSIGNAL); });
    }

    // A failed write only marks the connection; runLoop() erases it later in the pass.
    void replyConfig(ConfigConnection& c, std::string text) {
        if (faults.takeGarble()) garbleText(text);
        if (!writeAll(c.fd.get(), text, kWriteLimit, true)) c.closed = true;
    }

    // Carries out one burst; false when the converter reset (every connection is gone).
    bool runConfigBurst(ConfigConnection& c) {
        const auto commands = parseConfigBurst(c.burst);
        // Emptied before the commands run, so the same burst cannot be carried out twice.
        c.burst.clear();
        for (const auto& cmd : commands) {
            switch (cmd.kind) {
                case ConfigCommand::Kind::ModelQuery: replyConfig(c, "Gannet"); break;
                // Commands behind a reset in the same burst are dropped, and no reply is sent
                // because the connection is already closed.
                case ConfigCommand::Kind::Reset: reset(); return false;
                case ConfigCommand::Kind::SetBitRate:
                    // A refusal leaves the previous filter and bit rate in force.
                    if (!cmd.acceptable || faults.refuseConfig()) {
                        replyConfig(c, "ERR");
                        break;
                    }
                    {
                        const std::uint32_t code = cmd.acceptanceCode, mask = cmd.acceptanceMask;
                        // The two words are captured by value, because the filter stays with the
                        // port after this burst's commands are gone.
                        port->setFilter([code, mask](const CanFrame& f) { return acceptancePasses(code, mask, f); });
                    }
                    // Kept here as well so that bitRate() can report it from another thread
                    // without asking the port.
                    bitRate = kCodeBitRates[cmd.code];
                    port->setBitRate(kCodeBitRates[cmd.code]);
                    replyConfig(c, "OK");
                    break;
                case ConfigCommand::Kind::Unknown: replyConfig(c, "?"); break;
            }
        }
        return true;
    }

    // Replies and frame texts go out as they are written, like the converter's own stack
    // sends them: no wait for the acknowledgement of the previous segment.
    static void noDelay(int fd) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // Accepts until nothing is waiting, which relies on the listener being non-blocking; otherwise
    // the loop thread would hang here.
    void acceptConfig() {
        for (;;) {
            UniqueFd fd(sysRetry([&] { return ::accept4(configListen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
            if (!fd.valid()) return;
            if (configs.size() >= kMaxConfigConnections) continue;  // closed at once
            noDelay(fd.get());
            // This may move the whole vector, so no reference into configs may be held across the
            // call.
            configs.push_back(ConfigConnection{std::move(fd), {}, 0, false});
        }
    }

    void acceptData() {
        for (;;) {
            UniqueFd fd(sysRetry([&] { return ::accept4(dataListen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
            if (!fd.valid()) return;
            noDelay(fd.get());
            // One host at a time: the newest connection replaces the one before. The parser starts
            // afresh, so half a frame from the old host is not joined to bytes from the new one.
            closeData(false);
            parser.reset();
            // Locked only now, because closeData() takes the same mutex.
            std::lock_guard guard(dataMutex);
            data = std::make_shared<DataConnection>(std::move(fd));
        }
    }

    void readConfig(ConfigConnection& c) {
        char buf[512];
        const ssize_t n = sysRetry([&] { return ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT); });
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The burst is kept: runLoop() still carries out what arrived before the host hung up.
            c.closed = true;
            return;
        }
        if (n < 0) return;
        c.burst.append(buf, static_cast<std::size_t>(n));
        c.lastByteNs = monotonicNs();
        // Host data without a pause would otherwise grow the burst without end. The excess is
        // thrown away whole and answered as one unknown command.
        if (c.burst.size() > kMaxConfigBurst) {
            c.burst.clear();
            replyConfig(c, "?");
        }
    }

    void readData(const std::shared_ptr<DataConnection>& conn) {
        char buf[4096];
        const ssize_t n = sysRetry([&] { return ::recv(conn->fd.get(), buf, sizeof buf, MSG_DONTWAIT); });
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            std::lock_guard guard(dataMutex);
            // acceptData() may have put a newer connection in place during this pass; that one
            // must stay.
            if (data == conn) data.reset();
            return;
        }
        if (n < 0) return;
        const std::uint64_t now = monotonicNs();
        // The gap is measured between reads. After 10 ms of silence the next unreadable bytes
        // count as a new run and get their own "?".
        if (now - lastDataByteNs >= kHostPauseNs) parser.pause();
        lastDataByteNs = now;
        std::vector<HostItem> items;
        parser.feed(std::string_view(buf, static_cast<std::size_t>(n)), items);
        for (auto& item : items) {
            // The arrival time travels with the frame and is handed to sendQueued() by the
            // transmit thread.
            if (item.kind == HostItem::Kind::Frame) tx.push(QueuedFrame{item.frame, now});
            else toHost("?\r");
        }
    }

    // One pass polls, handles whatever is ready, runs the bursts that are due and only then erases
    // closed connections. The order of fds is fixed: four descriptors of the converter itself, the
    // configuration connections in the order of configs, and the data connection last, if it is
    // polled at all.
    void runLoop() {
        while (!stop) {
            std::vector<pollfd> fds;
            fds.push_back({waker.fd(), POLLIN, 0});
            fds.push_back({udp.get(), POLLIN, 0});
            fds.push_back({configListen.get(), POLLIN, 0});
            fds.push_back({dataListen.get(), POLLIN, 0});
            const std::size_t firstConfig = fds.size();
            std::uint64_t now = monotonicNs();
            int timeoutMs = 200;
            for (auto& c : configs) {
                fds.push_back({c.fd.get(), POLLIN, 0});
                if (!c.burst.empty()) {
                    const std::uint64_t due = c.lastByteNs + kCommandPauseNs;
                    // Rounded up to the next millisecond: with 4.3 ms to go poll() waits 5 ms.
                    // Rounding down would wake it before the burst is due and make the loop spin
                    // through the last fraction.
                    timeoutMs = std::min(timeoutMs, due > now ? static_cast<int>((due - now) / 1'000'000 + 1) : 0);
                }
            }
            const std::size_t polledConfigs = configs.size();  // acceptConfig() may add more below
            // Held for the whole pass, so the descriptor given to poll() cannot be closed and its
            // number reused meanwhile. A connection dropped below closes at the end of the pass at
            // the earliest.
            auto conn = currentData();
            // A full transmit queue stops reading: the host's sends back up in TCP.
            const bool pollData = conn && tx.size() < tx.capacity();
            if (pollData) fds.push_back({conn->fd.get(), POLLIN, 0});
            sysRetry([&] { return ::poll(fds.data(), fds.size(), timeoutMs); });
            if (stop) break;
            if (fds[0].revents != 0) {
                waker.drain();
                // Fetches and clears all requests in one step, so one that arrives just afterwards
                // is kept for the next pass.
                const int drop = dropRequest.exchange(0);
                if ((drop & 1) != 0) closeData(true);
                if ((drop & 2) != 0)
                    for (auto& c : configs) {
                        resetConnection(c.fd);
                        c.burst.clear();
                        c.closed = true;
                    }
            }
            if (fds[1].revents != 0) answerDiscovery();
            if (fds[2].revents != 0) acceptConfig();
            if (fds[3].revents != 0) acceptData();
            for (std::size_t i = 0; i < polledConfigs; ++i) {
                // May have been closed earlier in this pass by a drop request, so its poll result
                // no longer counts.
                if (configs[i].closed) continue;
                if (fds[firstConfig + i].revents != 0) readConfig(configs[i]);
            }
            // The last entry belongs to the data connection only when pollData is set; otherwise
            // it would be a configuration connection or a listener.
            if (pollData && fds.back().revents != 0) readData(conn);
            // Read again after the wait in poll(); with the old time a burst that fell due
            // meanwhile would sit for another pass.
            now = monotonicNs();
            for (auto& c : configs) {
                // A burst ends at a pause, or where the host closed the connection behind it
                // (a host that writes "99RA" and hangs up at once is still reset).
                if (c.burst.empty() || (!c.closed && now < c.lastByteNs + kCommandPauseNs)) continue;
                // After a reset all entries are closed and their bursts empty, so nothing is left
                // to run.
                if (!runConfigBurst(c)) break;
            }
            configs.erase(std::remove_if(configs.begin(), configs.end(), [](const ConfigConnection& c) { return c.closed; }),
                          configs.end());
        }
    }

    void runRx() {
        while (!stop) {
            // The limited wait lets the thread notice stop within about 100 ms even on a silent
            // bus.
            auto got = port->receive(std::chrono::milliseconds(100));
            if (got) toHost(frameText(got->frame));
        }
    }

    void runTx() {
        while (!stop) {
            auto frame = tx.pop(std::chrono::milliseconds(100));
            if (!frame) continue;
            waker.wake();  // the loop may be waiting for room to read again
            // A frame the bus did not take is reported to the host with the same "?" as unreadable
            // text.
            if (!port->sendQueued(frame->frame, frame->readyNs)) toHost("?\r");
        }
    }
};

GannetConverter::GannetConverter(GannetOptions options) : m_options(std::move(options)) {}

GannetConverter::~GannetConverter() { unplug(); }

// Does nothing and succeeds when already plugged in. The steps that return an error come before
// Running is created, and the sockets opened until then close themselves on an early return.
platform::Status GannetConverter::plugIn() {
    std::lock_guard guard(m_mutex);
    if (m_running) return {};
    // Listeners first: on "auto" they decide which address is free.
    std::vector<std::string> candidates;
    if (!m_address.empty()) {
        candidates.push_back(m_address);  // a device keeps its address when plugged in again
    } else if (m_options.address == "auto") {
        for (int x = 10; x <= 254; ++x) candidates.push_back("127.0.0." + std::to_string(x));
    } else {
        candidates.push_back(m_options.address);
    }
    UniqueFd configListen, dataListen;
    in_addr address{};
    platform::Error lastError{"no address to serve on", 0};
    for (const auto& text : candidates) {
        auto a = parseAddress(text);
        if (!a || (ntohl(a->s_addr) >> 24) != 127) return platform::Error{"not a loopback address: " + text, 0};
        auto cfg = listenTcp(*a, kGannetConfigPort);
        if (!cfg) {
            lastError = cfg.error();
            continue;
        }
        // Both ports must be free on the same address. If this one is taken, cfg closes its
        // listener on leaving the turn and the next address is tried.
        auto dat = listenTcp(*a, kGannetDataPort);
        if (!dat) {
            lastError = dat.error();
            continue;
        }
        // Filled only once both listeners exist, so a valid configListen after the loop means that
        // an address was found.
        configListen = std::move(*cfg);
        dataListen = std::move(*dat);
        address = *a;
        break;
    }
    if (!configListen.valid()) return lastError;

    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!udp.valid()) return platform::systemError("cannot make a UDP socket");
    // On Linux this lets several converters bind the same discovery port, provided that each sets
    // the option.
    const int one = 1;
    ::setsockopt(udp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(m_options.discoveryPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return platform::systemError("cannot bind UDP 0.0.0.0:" + std::to_string(m_options.discoveryPort));

    auto port = joinBus(m_options.busName, m_options.name);
    if (!port) return port.error();

    auto run = std::make_unique<Running>(m_faults, address, std::move(*port));
    run->udp = std::move(udp);
    run->configListen = std::move(configListen);
    run->dataListen = std::move(dataListen);
    // The threads use the plain pointer. Moving run into m_running below does not move the object,
    // and unplug() joins the threads before freeing it.
    Running* r = run.get();
    r->loopThread = std::thread([r] { r->runLoop(); });
    r->rxThread = std::thread([r] { r->runRx(); });
    r->txThread = std::thread([r] { r->runTx(); });
    // Remembered only after success; the next plugIn() then tries this address alone.
    m_address = addressText(address);
    m_running = std::move(run);
    return {};
}

void GannetConverter::unplug() {
    std::unique_ptr<Running> run;
    {
        std::lock_guard guard(m_mutex);
        // Taken out under the lock but joined outside it, so the other methods already see the
        // converter as unplugged and do not wait for the threads. A second call finds nothing and
        // returns.
        run = std::move(m_running);
    }
    if (!run) return;
    // Set before the wake-ups, so a thread that wakes finds it. Shutting down the data connection
    // releases a thread that is blocked writing to the host.
    run->stop = true;
    run->waker.wake();
    run->tx.close();
    run->closeData(false);
    run->loopThread.join();
    run->rxThread.join();
    run->txThread.join();
}

bool GannetConverter::pluggedIn() const {
    std::lock_guard guard(m_mutex);
    return m_running != nullptr;
}

// Has no effect while unplugged and is not remembered for the next plugIn().
void GannetConverter::setBusOff(bool busOff) {
    std::lock_guard guard(m_mutex);
    if (m_running) m_running->port->setBusOff(busOff);
}

void GannetConverter::dropConnections(Connections which) {
    std::lock_guard guard(m_mutex);
    if (!m_running) return;
    const int bits = which == Connections::All ? 3 : which == Connections::Data ? 1 : 2;
    // Added to what is pending, so a data and a configuration request made in quick succession
    // both take effect. The bits go in before the wake, or the loop could wake and find nothing.
    m_running->dropRequest |= bits;
    m_running->waker.wake();
}

std::string GannetConverter::address() const {
    std::lock_guard guard(m_mutex);
    // Before the first successful plugIn() this is the configured text, which may be "auto".
    return m_address.empty() ? m_options.address : m_address;
}

std::uint32_t GannetConverter::bitRate() const {
    std::lock_guard guard(m_mutex);
    return m_running ? m_running->bitRate.load() : 0;
}

// Counts since the last plugIn() and reads 0 while unplugged.
std::uint64_t GannetConverter::resets() const {
    std::lock_guard guard(m_mutex);
    return m_running ? m_running->resets.load() : 0;
}

bool GannetConverter::dataConnected() const {
    std::lock_guard guard(m_mutex);
    return m_running && m_running->currentData() != nullptr;
}

std::string GannetConverter::describe() const {
    // address() and pluggedIn() each take m_mutex themselves, so it is not held here.
    return "gannet " + m_options.name + " " + address() + " (UDP " + std::to_string(m_options.discoveryPort) +
           ", TCP 10000 and 10003) bus " +
           m_options.busName + (pluggedIn() ? "" : " [unplugged]");
}

}  // namespace loomcan::sim
