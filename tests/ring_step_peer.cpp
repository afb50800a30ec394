// One ring operation in a process of its own, built from the hub's sources with a stop
// point between every two stores of the operation (and half way through every record
// copy). LOOMCAN_KILL_AT_STEP=k makes the process kill itself at the k-th stop, as a
// holder killed at that instruction would leave the ring. Exits 0 when the operation
// finished before step k.
//   write-in <port> <seq> | write-out <port> <seq> | read-in <port> | clear-in <port>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "loomcan/bobbin.h"
#include "ring_record.h"

namespace {
int g_killAt = 0;
int g_steps = 0;
}  // namespace

void loomcanRingStep() {
    if (++g_steps == g_killAt) ::raise(SIGKILL);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string op = argv[1];
    const auto port = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const char* at = std::getenv("LOOMCAN_KILL_AT_STEP");
    g_killAt = at != nullptr ? std::atoi(at) : 0;
    std::uint8_t record[loomcan::testing::kRingRecordBytes] = {};
    if (argc > 3) loomcan::testing::fillRingRecord(record, static_cast<std::uint16_t>(std::atoi(argv[3])));
    std::uint32_t r = 0;
    if (op == "write-in") r = BOBN_WriteCAN_In(port, sizeof record, record);
    else if (op == "write-out") r = BOBN_WriteCAN_Out(port, sizeof record, record);
    else if (op == "read-in") r = BOBN_ReadCAN_In(port, sizeof record, record);
    else if (op == "clear-in") r = BOBN_ClearCAN_In(port);
    else return 2;
    return r == BOBN_OK || r == BOBN_RING_OVERWRITTEN ? 0 : 1;
}
