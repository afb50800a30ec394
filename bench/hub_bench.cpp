// Hub throughput against baselines measured in the same run:
//  1. one ring write plus one ring read on a port, single-threaded, against two bare
//     lock/unlock pairs of a robust process-shared mutex with a 32-byte copy each; the two
//     are timed in alternating rounds, so a change of machine load shows in both;
//  2. two processes, one storing messages and one draining them through the hub, against
//     two processes exchanging 30-byte messages over a Unix-domain datagram socket pair.
//     Without an engine, LoomCAN_Send and LoomCAN_Receive use different rings (CAN Out and
//     CAN In), so each client call is paired with the engine's call on the same ring:
//     LoomCAN_Send -> BOBN_ReadCAN_Out, and BOBN_WriteCAN_In -> LoomCAN_Receive. Besides the
//     rate, the processor time both processes spent per message (the rate swings with
//     scheduling; the processor time much less).
// Run through bench/run.sh, which gives the run a hub of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loomcan/loomcan.h"
#include "loomcan/platform/robust_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_ClientSendEngineRead(benchmark::State& state) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dst[32];
    for (auto _ : state) {
        LoomCAN_Send(4, 0x123, 0, 0, 8, data);
        BOBN_ReadCAN_Out(4, 32, dst);
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_ClientSendEngineRead);

// Alternating rounds of the bare-mutex baseline and the ring pair; each round's ratio
// compares two timings taken a few milliseconds apart. Timed in the thread's processor
// time, so the time others' work takes the processor away counts in neither.
struct PairRounds {
    std::vector<double> pairNs, baseNs, ratio;
};

double threadNs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double nsPerIteration(double start, long iterations) { return (threadNs() - start) / static_cast<double>(iterations); }

PairRounds interleavedPairRounds(int rounds, long iterations) {
    static pthread_mutex_t mutex;
    loomcan::platform::initRobustMutex(&mutex);
    alignas(64) uint8_t slot[50] = {}, src[32] = {1}, dst[32] = {};
    PairRounds out;
    for (int r = 0; r < rounds; ++r) {
        double start = threadNs();
        for (long i = 0; i < iterations; ++i) {
            loomcan::platform::lockRobust(&mutex);
            std::memcpy(slot, src, 32);
            loomcan::platform::unlockRobust(&mutex);
            loomcan::platform::lockRobust(&mutex);
            std::memcpy(dst, slot, 32);
            loomcan::platform::unlockRobust(&mutex);
            benchmark::DoNotOptimize(dst);
            benchmark::ClobberMemory();
        }
        const double base = nsPerIteration(start, iterations);
        start = threadNs();
        for (long i = 0; i < iterations; ++i) {
            BOBN_WriteCAN_In(3, 32, src);
            BOBN_ReadCAN_In(3, 32, dst);
            benchmark::DoNotOptimize(dst);
        }
        const double pair = nsPerIteration(start, iterations);
        out.baseNs.push_back(base);
        out.pairNs.push_back(pair);
        out.ratio.push_back(pair / base);
    }
    return out;
}

struct Spread {
    double min, median, max;
};

Spread spreadOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}


struct Throughput {
    double messagesPerSecond = 0;
    long lost = 0;
    double cpuUsPerMessage = 0;  // both processes together
};

// Processor time (user + system) of this process and of its waited-for children.
double cpuSeconds() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

constexpr long kMessages = 2'000'000;

// Socket pair: the sender blocks when the receiver's queue is full, so nothing is lost.
Throughput socketPairRun() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    const pid_t reader = ::fork();
    if (reader == 0) {
        ::close(sv[0]);
        uint8_t buf[64];
        long got = 0;
        while (got < kMessages && ::recv(sv[1], buf, sizeof buf, 0) == 30) ++got;
        ::_exit(got == kMessages ? 0 : 1);
    }
    ::close(sv[1]);
    uint8_t msg[30] = {};
    for (long i = 0; i < kMessages; ++i) {
        std::memcpy(msg, &i, sizeof i);
        if (::send(sv[0], msg, sizeof msg, 0) != 30) break;
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    ::close(sv[0]);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {kMessages / seconds, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1,
            (cpuSeconds() - cpuStart) * 1e6 / kMessages};
}

// One process stores numbered messages, a second drains them; the reader counts gaps in
// the numbering as lost. The writer keeps the ring below 900 records (one count query
// every 64 messages), as an engine worker keeping up would.
template <typename Write, typename Read, typename Count>
Throughput hubRun(Write write, Read read, Count count) {
    auto* lost = static_cast<long*>(
        ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *lost = 0;
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    const pid_t reader = ::fork();
    if (reader == 0) {
        long expected = 0;
        while (expected < kMessages) {
            uint32_t seq = 0;
            if (!read(seq)) {
                sched_yield();
                continue;
            }
            if (seq != static_cast<uint32_t>(expected)) *lost += static_cast<long>(seq) - expected;
            expected = static_cast<long>(seq) + 1;
        }
        ::_exit(0);
    }
    for (long i = 0; i < kMessages; ++i) {
        if ((i & 63) == 0)
            while (count() > 900) sched_yield();
        if (write(static_cast<uint32_t>(i)) != BOBN_OK) ++*lost;
    }
    ::waitpid(reader, nullptr, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Throughput t{kMessages / seconds, *lost, (cpuSeconds() - cpuStart) * 1e6 / kMessages};
    ::munmap(lost, sizeof(long));
    return t;
}

Throughput sendPath() {
    BOBN_ClearCAN_Out(8);
    return hubRun(
        [](uint32_t seq) {
            uint8_t data[8] = {};
            std::memcpy(data, &seq, sizeof seq);
            return LoomCAN_Send(8, 0x123, 0, 0, 8, data);
        },
        [](uint32_t& seq) {
            uint8_t rec[32];
            if (BOBN_ReadCAN_Out(8, 32, rec) != BOBN_OK) return false;
            std::memcpy(&seq, rec + 15, sizeof seq);
            return true;
        },
        [] {
            uint16_t n = 0;
            BOBN_GetCAN_Out_TotalCount(8, &n);
            return n;
        });
}

Throughput receivePath() {
    BOBN_ClearCAN_In(9);
    return hubRun(
        [](uint32_t seq) {
            uint8_t rec[32] = {};
            rec[14] = 8;
            std::memcpy(rec + 15, &seq, sizeof seq);
            return BOBN_WriteCAN_In(9, 32, rec);
        },
        [](uint32_t& seq) {
            uint32_t id = 0;
            uint8_t mode = 0, rtr = 0, length = 0, data[8];
            uint64_t ts = 0;
            if (LoomCAN_Receive(9, &id, &mode, &rtr, &length, data, &ts) != BOBN_OK) return false;
            std::memcpy(&seq, data, sizeof seq);
            return true;
        },
        [] {
            uint16_t n = 0;
            BOBN_GetCAN_In_TotalCount(9, &n);
            return n;
        });
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    constexpr int kRounds = 41;
    const PairRounds rounds = interleavedPairRounds(kRounds, 200'000);
    const Spread pair = spreadOf(rounds.pairNs), base = spreadOf(rounds.baseNs), ratio = spreadOf(rounds.ratio);
    std::printf("\nring write+read pair against 2 x robust lock/unlock + 32-byte copy, %d alternating rounds "
                "(min / median / max):\n",
                kRounds);
    std::printf("  pair     %6.1f / %6.1f / %6.1f ns\n", pair.min, pair.median, pair.max);
    std::printf("  baseline %6.1f / %6.1f / %6.1f ns\n", base.min, base.median, base.max);
    std::printf("  ratio    %6.2f / %6.2f / %6.2f (goal: median <= 1.3)\n", ratio.min, ratio.median, ratio.max);

    std::printf("\ncross-process, %ld messages each:\n", kMessages);
    const Throughput sock = socketPairRun();
    std::printf("  socketpair SOCK_DGRAM, 30-byte messages : %10.0f msg/s, %.2f us CPU/msg\n", sock.messagesPerSecond,
                sock.cpuUsPerMessage);
    const Throughput send = sendPath();
    std::printf("  LoomCAN_Send -> BOBN_ReadCAN_Out        : %10.0f msg/s, ratio %.2f (goal >= 5), lost %ld, "
                "%.2f us CPU/msg (%.2f of the socket pair's)\n",
                send.messagesPerSecond, send.messagesPerSecond / sock.messagesPerSecond, send.lost, send.cpuUsPerMessage,
                send.cpuUsPerMessage / sock.cpuUsPerMessage);
    const Throughput recv = receivePath();
    std::printf("  BOBN_WriteCAN_In -> LoomCAN_Receive     : %10.0f msg/s, ratio %.2f (goal >= 5), lost %ld, "
                "%.2f us CPU/msg (%.2f of the socket pair's)\n",
                recv.messagesPerSecond, recv.messagesPerSecond / sock.messagesPerSecond, recv.lost, recv.cpuUsPerMessage,
                recv.cpuUsPerMessage / sock.cpuUsPerMessage);
    return 0;
}
