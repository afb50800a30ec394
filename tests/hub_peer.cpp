// Runs hub operations given on its command line, in order, in a process of its own:
//   status                     prints "version=<v> status=<s>"
//   status-rc                  prints "rc=<result of BOBN_ReadStatus>"
//   set-status <n>             writes the engine status word
//   write-in <port> <bytes> <hex>   writes a record into CAN In
//   read-in <port> <bytes>     prints "result=<r> <hex>"
//   send <port> <id>           LoomCAN_Send of a 2-byte standard frame AB 01
//   wake <id>                  BOBN_WakeUpAP(id)
//   fork-hold <ms>             forks a child that keeps the hub loaded for <ms>, then exits
//   sleep <ms>
//   crash                      dies by SIGKILL (no clean-up)
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/loomcan.h"

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

void sleepMs(const char* ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms))); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : "0"; };
        if (op == "status") {
            uint32_t version = 0, status = 0;
            BOBN_ReadVer(&version);
            BOBN_ReadStatus(&status);
            std::printf("version=%u status=%u\n", version, status);
        } else if (op == "status-rc") {
            uint32_t status = 0;
            std::printf("rc=%u\n", BOBN_ReadStatus(&status));
        } else if (op == "set-status") {
            BOBN_WriteStatus(static_cast<uint32_t>(std::atol(arg(1))));
            i += 1;
        } else if (op == "write-in") {
            auto bytes = fromHex(arg(3));
            bytes.resize(50);
            std::printf("result=%u\n", BOBN_WriteCAN_In(std::atoi(arg(1)), std::atoi(arg(2)), bytes.data()));
            i += 3;
        } else if (op == "read-in") {
            uint8_t buf[50] = {};
            const int n = std::atoi(arg(2));
            std::printf("result=%u ", BOBN_ReadCAN_In(std::atoi(arg(1)), n, buf));
            for (int k = 0; k < n && k < 50; ++k) std::printf("%02X", buf[k]);
            std::printf("\n");
            i += 2;
        } else if (op == "send") {
            const uint8_t data[2] = {0xAB, 0x01};
            std::printf("result=%u\n", LoomCAN_Send(std::atoi(arg(1)), std::strtoul(arg(2), nullptr, 0), 0, 0, 2, data));
            i += 2;
        } else if (op == "wake") {
            std::printf("result=%u\n", BOBN_WakeUpAP(static_cast<uint32_t>(std::atol(arg(1)))));
            i += 1;
        } else if (op == "fork-hold") {
            std::fflush(stdout);
            if (::fork() == 0) {
                sleepMs(arg(1));
                std::exit(0);
            }
            i += 1;
        } else if (op == "sleep") {
            sleepMs(arg(1));
            i += 1;
        } else if (op == "crash") {
            std::fflush(stdout);
            ::raise(SIGKILL);
        } else {
            std::fprintf(stderr, "hub_peer: unknown operation %s\n", op.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
