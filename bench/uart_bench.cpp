// Serial library figures against baselines measured in the same run, on one pty:
//  1. 64 KiB received with Receive_Binary (blocks of at most 1022 bytes, as the library
//     stores at most that many per call) from a peer writing as fast as the pty allows,
//     against a plain non-blocking read loop on the same pty (goal: ratio >= 0.8). The
//     plain loop reads whatever is waiting and waits in poll() when nothing is: a loop
//     that spins on EAGAIN instead starves the kernel worker that feeds the pty whenever
//     the two share a processor, and its figures then swing tenfold from run to run.
//     The same loop in reads of at most 1022 bytes is printed too: Receive_Binary stores
//     at most 1022 bytes per call, and that block size alone costs a part of the rate;
//  2. the processor time one 20 ms Receive_Cmd time-out costs on a silent line.
// Runs without a hub: the COM dir is a scratch directory of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/loomcan_uart.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 64 * 1024;
constexpr uint32_t kPort = 1;
constexpr int kRounds = 41;

uint8_t patternByte(std::size_t i) { return static_cast<uint8_t>(i * 7 + (i >> 8)); }

// Writes the 64 KiB pattern into the master as fast as the pty takes it.
void writeBlock(int master) {
    static const std::vector<uint8_t> block = [] {
        std::vector<uint8_t> b(kBlock);
        for (std::size_t i = 0; i < kBlock; ++i) b[i] = patternByte(i);
        return b;
    }();
    std::size_t done = 0;
    while (done < kBlock) {
        const ssize_t n = ::write(master, block.data() + done, kBlock - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (errno != EINTR) return;
    }
}

bool checkPattern(const std::vector<uint8_t>& got) {
    for (std::size_t i = 0; i < kBlock; ++i)
        if (got[i] != patternByte(i)) return false;
    return true;
}

double librarySeconds(int master, bool& ok) {
    std::vector<uint8_t> got(kBlock + 1);
    const auto start = Clock::now();
    std::thread peer(writeBlock, master);
    std::size_t have = 0;
    while (have < kBlock) {
        const auto want = static_cast<uint16_t>(std::min<std::size_t>(LOOMCAN_UART_REPLY_LIMIT, kBlock - have));
        uint8_t buffer[LOOMCAN_UART_REPLY_LIMIT + 1];
        if (Receive_Binary(kPort, buffer, 1000, want, nullptr) != LOOMCAN_UART_OK) {
            ok = false;
            break;
        }
        std::memcpy(got.data() + have, buffer, want);
        have += want;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    ok = ok && checkPattern(got);
    return seconds;
}

double plainLoopSeconds(int master, int slave, std::size_t readLimit, bool& ok) {
    std::vector<uint8_t> got(kBlock);
    const auto start = Clock::now();
    std::thread peer(writeBlock, master);
    std::size_t have = 0;
    while (have < kBlock) {
        const ssize_t n = ::read(slave, got.data() + have, std::min(readLimit, kBlock - have));
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{slave, POLLIN, 0};
            ::poll(&p, 1, 1000);
        } else if (n == 0 || errno != EINTR) {
            ok = false;
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peer.join();
    ok = ok && checkPattern(got);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
    const char* scratch = std::getenv("LOOMCAN_TEST_SCRATCH");
    char made[] = "/tmp/uart-bench.XXXXXX";
    const std::string dir = scratch != nullptr ? scratch : (::mkdtemp(made) != nullptr ? made : "/tmp");
    ::setenv("LOOMCAN_COM_DIR", dir.c_str(), 1);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slavePath[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slavePath, sizeof slavePath) != 0) {
        std::fprintf(stderr, "uart_bench: no pseudo-terminal\n");
        return 1;
    }
    const std::string link = dir + "/COM" + std::to_string(kPort);
    ::unlink(link.c_str());
    if (::symlink(slavePath, link.c_str()) != 0 || Open_Com(kPort, 921600, 8, 0, 0) != LOOMCAN_UART_OK) {
        std::fprintf(stderr, "uart_bench: cannot open %s\n", link.c_str());
        return 1;
    }
    // The baseline reads the same slave through a descriptor of its own (raw mode is a
    // property of the line, set by the library).
    const int slave = ::open(slavePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return 1;

    std::vector<double> library, plain, plainBlocks;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        library.push_back(librarySeconds(master, ok));
        plain.push_back(plainLoopSeconds(master, slave, kBlock, ok));
        plainBlocks.push_back(plainLoopSeconds(master, slave, LOOMCAN_UART_REPLY_LIMIT, ok));
    }
    if (!ok) {
        std::fprintf(stderr, "uart_bench: data lost or corrupted\n");
        return 1;
    }
    const double mib = static_cast<double>(kBlock) / (1024.0 * 1024.0);
    const double libRate = mib / median(library), plainRate = mib / median(plain);
    const double blockRate = mib / median(plainBlocks);
    std::printf("64 KiB from a pty writer, median of %d rounds:\n", kRounds);
    std::printf("  plain non-blocking read loop           : %8.1f MiB/s (%.3f ms)\n", plainRate, median(plain) * 1e3);
    std::printf("  the same loop, reads of <= 1022 bytes  : %8.1f MiB/s (%.3f ms)\n", blockRate,
                median(plainBlocks) * 1e3);
    std::printf("  Receive_Binary, 1022-byte blocks       : %8.1f MiB/s (%.3f ms)\n", libRate, median(library) * 1e3);
    std::printf("  ratio to the plain loop %.2f (goal >= 0.8), to the 1022-byte loop %.2f\n", libRate / plainRate,
                libRate / blockRate);

    // A silent line: every call runs its full 20 ms time-out.
    constexpr int kTimeouts = 50;
    char reply[LOOMCAN_UART_REPLY_LIMIT + 1];
    uint16_t wait = 0;
    const double cpuStart = threadCpuSeconds();
    const auto wallStart = Clock::now();
    for (int i = 0; i < kTimeouts; ++i) {
        if (Receive_Cmd(kPort, reply, 20, 0, &wait) != LOOMCAN_UART_TIMEOUT) {
            std::fprintf(stderr, "uart_bench: the silent line answered\n");
            return 1;
        }
    }
    const double cpu = (threadCpuSeconds() - cpuStart) / kTimeouts;
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count() / kTimeouts;
    std::printf("Receive_Cmd 20 ms time-out on a silent line, mean of %d:\n", kTimeouts);
    std::printf("  processor time %.3f ms per time-out (%.1f %% of its %.2f ms), wait count %u\n", cpu * 1e3,
                100.0 * cpu / wall, wall * 1e3, wait);

    Close_Com(kPort);
    ::close(slave);
    ::close(master);
    ::unlink(link.c_str());
    if (scratch == nullptr) ::rmdir(dir.c_str());
    return 0;
}
