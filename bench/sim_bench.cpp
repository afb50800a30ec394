// Virtual CAN bus throughput, two ports in two processes:
//  1. paced at 1 Mbit/s: frames per second delivered, against the physical limit of the
//     same frame computed from its on-wire bits (ratio; goal >= 0.95), for a sender calling
//     send() in a loop and for one feeding the bus from a full transmit queue;
//  2. pacing off: raw frames per second delivered, against a baseline measured in the same
//     run: two processes passing 24-byte messages over a Unix datagram socket pair.
// Run through bench/run.sh, which gives the run a hub of its own.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "loomcan/sim/sim_clock.h"
#include "loomcan/sim/virtual_bus.h"

namespace {

using namespace loomcan::sim;
using Clock = std::chrono::steady_clock;

struct Received {
    std::uint64_t count = 0;
    std::uint64_t firstUs = 0;  // end-of-frame stamps
    std::uint64_t lastUs = 0;
    std::uint64_t firstTakenNs = 0;  // when the receiver took them
    std::uint64_t lastTakenNs = 0;
    std::uint32_t overruns = 0;

    double takenPerSecond() const { return (count - 1) / ((lastTakenNs - firstTakenNs) / 1e9); }
    double stampedPerSecond() const { return (count - 1) / ((lastUs - firstUs) / 1e6); }
};

CanFrame benchFrame() {
    CanFrame f;
    f.id = 0x123;
    f.length = 8;
    const std::uint8_t data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(f.data, data, 8);
    return f;
}

// A child process that joins the bus, signals readiness, and counts frames until `quiet`
// passes without one. Its figures come back through the pipe.
pid_t startReceiver(const std::string& bus, std::uint32_t bitRate, int readyFd, int resultFd) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    auto port = joinBus(bus, "bench-rx");
    if (!port) ::_exit(2);
    (*port)->setBitRate(bitRate);
    const char ready = 'r';
    if (::write(readyFd, &ready, 1) != 1) ::_exit(3);
    Received r;
    for (;;) {
        auto got = (*port)->receive(std::chrono::milliseconds(r.count == 0 ? 5000 : 300));
        if (!got) break;
        const std::uint64_t now = monotonicNs();
        if (r.count == 0) {
            r.firstUs = got->timestampUs;
            r.firstTakenNs = now;
        }
        r.lastUs = got->timestampUs;
        r.lastTakenNs = now;
        ++r.count;
    }
    r.overruns = (*port)->errors().overruns;
    if (::write(resultFd, &r, sizeof r) != sizeof r) ::_exit(4);
    ::_exit(0);
}

enum class Sender { Loop, Queue };

Received runBus(const std::string& bus, std::uint32_t bitRate, bool pacing, std::uint64_t frames, double* sendSeconds,
                Sender sender = Sender::Loop) {
    setBusPacing(bus, pacing);
    auto tx = joinBus(bus, "bench-tx");
    if (!tx) {
        std::fprintf(stderr, "cannot join %s: %s\n", bus.c_str(), tx.error().text().c_str());
        std::exit(1);
    }
    (*tx)->setBitRate(bitRate);
    int ready[2], result[2];
    if (::pipe(ready) != 0 || ::pipe(result) != 0) std::exit(1);
    const pid_t child = startReceiver(bus, bitRate, ready[1], result[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) std::exit(1);
    const CanFrame f = benchFrame();
    const auto start = Clock::now();
    if (sender == Sender::Loop) {
        for (std::uint64_t i = 0; i < frames; ++i) (*tx)->send(f);
    } else {
        const std::uint64_t queuedAt = monotonicNs();
        for (std::uint64_t i = 0; i < frames; ++i) (*tx)->sendQueued(f, queuedAt);
    }
    *sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    Received r;
    if (::read(result[0], &r, sizeof r) != sizeof r) std::exit(1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], result[0], result[1]}) ::close(fd);
    return r;
}

// Two processes, 24-byte datagrams over a socket pair, as many as the receiver takes.
double socketPairBaseline(std::uint64_t messages) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        char buf[24];
        for (std::uint64_t i = 0; i < messages; ++i)
            if (::recv(sv[1], buf, sizeof buf, 0) != sizeof buf) ::_exit(1);
        ::_exit(0);
    }
    char msg[24] = {1};
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < messages; ++i)
        if (::send(sv[0], msg, sizeof msg, 0) != sizeof msg) std::exit(1);
    ::waitpid(child, nullptr, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(sv[0]);
    ::close(sv[1]);
    return static_cast<double>(messages) / seconds;
}

}  // namespace

int main() {
    const CanFrame f = benchFrame();
    const std::uint32_t rate = 1'000'000;
    const double limit = static_cast<double>(rate) / frameBits(f);

    double sendSeconds = 0;
    const auto frames = static_cast<std::uint64_t>(limit * 2.0);  // two seconds of a full bus
    const Received paced = runBus("bench-paced", rate, true, frames, &sendSeconds);
    const double delivered = paced.stampedPerSecond();
    std::printf("paced bus at 1 Mbit/s, frame of %u bits (8 data bytes), two processes:\n", frameBits(f));
    std::printf("  physical limit                       %10.0f frames/s\n", limit);
    std::printf("  send() in a loop: delivered          %10.0f frames/s   ratio %.4f (goal >= 0.95)\n", delivered,
                delivered / limit);
    std::printf("                    taken by receiver  %10.0f frames/s   ratio %.4f\n", paced.takenPerSecond(),
                paced.takenPerSecond() / limit);
    std::printf("                    sent               %10.0f frames/s   (%llu sent, %llu delivered, %u overruns)\n",
                frames / sendSeconds, static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(paced.count), paced.overruns);
    const Received queued = runBus("bench-queued", rate, true, frames, &sendSeconds, Sender::Queue);
    std::printf("  sendQueued() from a full queue:      %10.0f frames/s   ratio %.4f\n", queued.stampedPerSecond(),
                queued.stampedPerSecond() / limit);

    const std::uint64_t rawFrames = 2'000'000;
    const Received raw = runBus("bench-raw", rate, false, rawFrames, &sendSeconds);
    const double baseline = socketPairBaseline(1'000'000);
    std::printf("pacing off, two processes:\n");
    std::printf("  sent                                 %10.0f frames/s\n", rawFrames / sendSeconds);
    std::printf("  taken by the receiver                %10.0f frames/s   (%llu of %llu; %u overruns)\n",
                raw.takenPerSecond(), static_cast<unsigned long long>(raw.count),
                static_cast<unsigned long long>(rawFrames), raw.overruns);
    std::printf("  baseline: Unix datagram socket pair, 24-byte messages, %10.0f messages/s\n", baseline);
    std::printf("  ratio sent / baseline %.2f, taken / baseline %.2f\n", rawFrames / sendSeconds / baseline,
                raw.takenPerSecond() / baseline);
    return 0;
}
