// A small tour of the hub without hardware: an application sends frames on LoomCAN port 0,
// a stand-in worker process moves them from port 0's CAN Out ring onto port 1's CAN In ring
// (as two ports on one bus would), and a second application receives them on port 1.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "loomcan/loomcan.h"

namespace {

constexpr int kFrames = 5;

void worker() {
    int moved = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (moved < kFrames && std::chrono::steady_clock::now() < deadline) {
        uint8_t record[32];
        if (BOBN_ReadCAN_Out(0, 32, record) != BOBN_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        record[0] = static_cast<uint8_t>(moved + 1);  // a timestamp, as a receiving port would set
        BOBN_WriteCAN_In(1, 32, record);
        ++moved;
    }
}

void receiver() {
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (received < kFrames && std::chrono::steady_clock::now() < deadline) {
        uint32_t id = 0;
        uint8_t mode = 0, rtr = 0, length = 0, data[8];
        uint64_t ts = 0;
        if (LoomCAN_Receive(1, &id, &mode, &rtr, &length, data, &ts) != BOBN_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        std::printf("  port 1 received  %s %0*X [%u]", mode ? "ext" : "std", mode ? 8 : 3, id, length);
        for (int i = 0; i < length && i < 8; ++i) std::printf(" %02X", data[i]);
        std::printf("  (timestamp %llu)\n", static_cast<unsigned long long>(ts));
        std::fflush(stdout);
        ++received;
    }
}

}  // namespace

int main() {
    uint32_t version = 0, status = 0;
    LoomCAN_EngineVer(&version);
    LoomCAN_EngineStatus(&status);
    std::printf("hub: engine version word %u, status word %u\n", version, status);
    LoomCAN_OpenCAN(0, 6);
    LoomCAN_OpenCAN(1, 6);
    std::printf("ports 0 and 1 opened at 500 kbit/s\n");
    std::fflush(stdout);  // the children must not print it again

    const pid_t moving = fork();
    if (moving == 0) {
        worker();
        _exit(0);
    }
    const pid_t receiving = fork();
    if (receiving == 0) {
        receiver();
        _exit(0);
    }
    for (int i = 0; i < kFrames; ++i) {
        const uint8_t data[8] = {0xAB, static_cast<uint8_t>(i), 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
        const uint32_t id = i % 2 == 0 ? 0x123u + i : 0x1ABCDE00u + i;
        LoomCAN_Send(0, id, i % 2, 0, static_cast<uint8_t>(2 + i), data);
        std::printf("  port 0 sent      %s %0*X [%d]\n", i % 2 ? "ext" : "std", i % 2 ? 8 : 3, id, 2 + i);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    waitpid(moving, nullptr, 0);
    waitpid(receiving, nullptr, 0);
    LoomCAN_CloseCAN(0);
    LoomCAN_CloseCAN(1);
    std::printf("ports closed; the hub region goes away with the last process that uses it\n");
    return 0;
}
