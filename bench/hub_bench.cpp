// Hub throughput against baselines measured in the same run:
//  1. one ring write plus one ring read on a port, single-threaded, against two bare
//     lock/unlock pairs of a robust process-shared mutex with a 32-byte copy each;
//  2. two processes, one storing messages and one draining them through the hub, against
//     two processes exchanging 30-byte messages over a Unix-domain datagram socket pair.
//     Without an engine, LoomCAN_Send and LoomCAN_Receive use different rings (CAN Out and
//     CAN In), so each client call is paired with the engine's call on the same ring:
//     LoomCAN_Send -> BOBN_ReadCAN_Out, and BOBN_WriteCAN_In -> LoomCAN_Receive.
// Run through bench/run.sh, which gives the run a hub of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "loomcan/loomcan.h"
#include "loomcan/platform/robust_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_RobustMutexBaseline(benchmark::State& state) {
    static pthread_mutex_t mutex;
    loomcan::platform::initRobustMutex(&mutex);
    alignas(64) uint8_t slot[50] = {}, src[32] = {1}, dst[32] = {};
    for (auto _ : state) {
        loomcan::platform::lockRobust(&mutex);
        std::memcpy(slot, src, 32);
        loomcan::platform::unlockRobust(&mutex);
        loomcan::platform::lockRobust(&mutex);
        std::memcpy(dst, slot, 32);
        loomcan::platform::unlockRobust(&mutex);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RobustMutexBaseline);

void BM_HubWriteReadPair(benchmark::State& state) {
    uint8_t src[32] = {1}, dst[32] = {};
    for (auto _ : state) {
        BOBN_WriteCAN_In(3, 32, src);
        BOBN_ReadCAN_In(3, 32, dst);
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_HubWriteReadPair);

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

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) nsPerIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerIteration;
};

struct Throughput {
    double messagesPerSecond = 0;
    long lost = 0;
};

constexpr long kMessages = 2'000'000;

// Socket pair: the sender blocks when the receiver's queue is full, so nothing is lost.
Throughput socketPairRun() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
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
    return {kMessages / seconds, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1};
}

// One process stores numbered messages, a second drains them; the reader counts gaps in
// the numbering as lost. The writer keeps the ring below 900 records (one count query
// every 64 messages), as an engine worker keeping up would.
template <typename Write, typename Read, typename Count>
Throughput hubRun(Write write, Read read, Count count) {
    auto* lost = static_cast<long*>(
        ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    *lost = 0;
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
    Throughput t{kMessages / seconds, *lost};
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
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const double base = recorder.nsPerIteration["BM_RobustMutexBaseline"];
    const double pair = recorder.nsPerIteration["BM_HubWriteReadPair"];
    std::printf("\nring write+read pair: %.1f ns, baseline (2 x robust lock/unlock + 32-byte copy): %.1f ns, "
                "ratio %.2f (goal <= 1.5)\n",
                pair, base, base > 0 ? pair / base : 0.0);

    std::printf("\ncross-process, %ld messages each:\n", kMessages);
    const Throughput sock = socketPairRun();
    std::printf("  socketpair SOCK_DGRAM, 30-byte messages : %10.0f msg/s\n", sock.messagesPerSecond);
    const Throughput send = sendPath();
    std::printf("  LoomCAN_Send -> BOBN_ReadCAN_Out        : %10.0f msg/s, ratio %.2f (goal >= 5), lost %ld\n",
                send.messagesPerSecond, send.messagesPerSecond / sock.messagesPerSecond, send.lost);
    const Throughput recv = receivePath();
    std::printf("  BOBN_WriteCAN_In -> LoomCAN_Receive     : %10.0f msg/s, ratio %.2f (goal >= 5), lost %ld\n",
                recv.messagesPerSecond, recv.messagesPerSecond / sock.messagesPerSecond, recv.lost);
    return 0;
}
