// One ring operation in a process of its own, built from the hub's sources with a stop
// point between every two stores of the operation (and half way through every record
// copy). LOOMCAN_KILL_AT_STEP=k makes the process kill itself at the k-th stop, as a
// holder killed at that instruction would leave the ring. Exits 0 when the operation
// finished before step k.
//   write-in <port> <seq> | write-out <port> <seq> | read-in <port> | clear-in <port>
// Doorbell runs (these builds sleep an hour where others sleep a one-second slice, so a lost
// wake-up hangs):
//   wait-in <port>                       sleeps on the CAN In bell until the ring holds a record
//   serve-out <port> <writers> <rounds>  takes records (writer, round) from CAN Out, sleeping
//                                        on its bell, and answers each in CAN In of port + 1 + writer
//   ping-out <port> <writer> <rounds>    writes a record to CAN Out of port and sleeps on the
//                                        CAN In bell of port + 1 + writer for the answer, per round
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "ring_record.h"

namespace {
int g_killAt = 0;
int g_steps = 0;
}  // namespace

void loomcanRingStep() {
    if (++g_steps == g_killAt) ::raise(SIGKILL);
}

// Sleeps on the bell until `ready` holds; false when the wait fails.
template <typename Ready>
bool sleepUntil(std::uint32_t port, std::uint32_t bell, Ready&& ready) {
    for (;;) {
        std::uint32_t seen = 0;
        if (BOBN_BellSequence(port, bell, &seen) != BOBN_OK) return false;
        if (ready()) return true;
        if (BOBN_WaitBell(port, bell, seen, -1) != BOBN_OK) return false;
    }
}

struct Ping {
    std::uint32_t writer;
    std::uint32_t round;
    std::uint8_t rest[24];
};
static_assert(sizeof(Ping) == 32);

int waitIn(std::uint32_t port) {
    return sleepUntil(port, BOBN_BELL_CANIN, [&] {
               std::uint16_t count = 0;
               return BOBN_GetCAN_In_TotalCount(port, &count) == BOBN_OK && count > 0;
           })
               ? 0
               : 1;
}

int serveOut(std::uint32_t port, std::uint32_t writers, std::uint32_t rounds) {
    std::uint32_t next[16] = {};
    if (writers > 16) return 2;
    for (std::uint32_t w = 0; w < writers; ++w) next[w] = 1;
    std::uint64_t left = static_cast<std::uint64_t>(writers) * rounds;
    bool inOrder = true;
    while (left > 0) {
        const bool took = sleepUntil(port, BOBN_BELL_CANOUT, [&] {
            Ping p{};
            if (BOBN_ReadCAN_Out(port, sizeof p, &p) != BOBN_OK) return false;
            if (p.writer >= writers || p.round != next[p.writer]) inOrder = false;
            if (p.writer < writers) {
                ++next[p.writer];
                BOBN_WriteCAN_In(port + 1 + p.writer, sizeof p, &p);
            }
            --left;
            return true;
        });
        if (!took) return 1;
    }
    return inOrder ? 0 : 3;
}

int pingOut(std::uint32_t port, std::uint32_t writer, std::uint32_t rounds) {
    const std::uint32_t answers = port + 1 + writer;
    std::uint32_t spin = writer * 7919u;
    for (std::uint32_t round = 1; round <= rounds; ++round) {
        // Vary the moment of the write against the server's look and sleep.
        spin = spin * 1103515245u + 12345u;
        for (std::uint32_t i = (spin >> 16) % 4 == 0 ? (spin >> 8) % 2000 : 0; i > 0; --i)
            asm volatile("" ::: "memory");
        Ping p{writer, round, {}};
        if (BOBN_WriteCAN_Out(port, sizeof p, &p) != BOBN_OK) return 1;
        Ping answer{};
        const bool answered = sleepUntil(answers, BOBN_BELL_CANIN, [&] {
            return BOBN_ReadCAN_In(answers, sizeof answer, &answer) == BOBN_OK;
        });
        if (!answered) return 1;
        if (answer.writer != writer || answer.round != round) return 3;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string op = argv[1];
    const auto port = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const char* at = std::getenv("LOOMCAN_KILL_AT_STEP");
    g_killAt = at != nullptr ? std::atoi(at) : 0;
    std::uint8_t record[loomcan::testing::kRingRecordBytes] = {};
    if (argc > 3) loomcan::testing::fillRingRecord(record, static_cast<std::uint16_t>(std::atoi(argv[3])));
    const auto arg = [&](int i) { return argc > i ? static_cast<std::uint32_t>(std::atoi(argv[i])) : 0u; };
    if (op == "wait-in") return waitIn(port);
    if (op == "serve-out") return serveOut(port, arg(3), arg(4));
    if (op == "ping-out") return pingOut(port, arg(3), arg(4));
    std::uint32_t r = 0;
    if (op == "write-in") r = BOBN_WriteCAN_In(port, sizeof record, record);
    else if (op == "write-out") r = BOBN_WriteCAN_Out(port, sizeof record, record);
    else if (op == "read-in") r = BOBN_ReadCAN_In(port, sizeof record, record);
    else if (op == "clear-in") r = BOBN_ClearCAN_In(port);
    else return 2;
    return r == BOBN_OK || r == BOBN_RING_OVERWRITTEN ? 0 : 1;
}
