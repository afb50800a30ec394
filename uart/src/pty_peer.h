#pragma once
// Test side of a COM port: a pseudo-terminal whose slave the library opens through the
// symlink <COM dir>/COM<n>, while the test holds the master. The COM dir is the test's
// scratch directory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace loomcan::uart::testing {

using namespace std::chrono_literals;

// Points LOOMCAN_COM_DIR at the test's scratch directory and returns it.
std::string useScratchComDirectory();

class PtyPeer {
public:
    explicit PtyPeer(unsigned comNumber);
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return m_master >= 0; }
    int master() const { return m_master; }
    const std::string& linkPath() const { return m_link; }
    const std::string& slavePath() const { return m_slave; }

    // Writes all of `bytes` (waiting for room at most 5 s).
    bool send(std::string_view bytes);
    // Reads until `count` bytes arrived or `limit` passed.
    std::string receive(std::size_t count, std::chrono::milliseconds limit = 2s);
    // Reads until what arrived ends with `end`, or `limit` passed.
    std::string receiveUntil(std::string_view end, std::chrono::milliseconds limit = 2s);
    // Reads until nothing arrived for `quiet`.
    std::string receiveUntilQuiet(std::chrono::milliseconds quiet = 50ms);
    // Closes the master: the library's side hangs up.
    void closeMaster();

    // The slave's kernel settings as the master sees them.
    struct KernelLine {
        std::uint32_t speed = 0;
        std::uint32_t cflag = 0;
        std::uint32_t iflag = 0;
        std::uint32_t lflag = 0;
        std::uint8_t startChar = 0, stopChar = 0;
    };
    KernelLine kernelLine() const;

private:
    int m_master = -1;
    std::string m_slave;
    std::string m_link;
};

// Every test of the library: COM ports live in the scratch directory, and every port is
// closed again afterwards, so tests that share a process do not meet.
class UartTest : public ::testing::Test {
protected:
    void SetUp() override { useScratchComDirectory(); }
    void TearDown() override;
};

// Runs `body` on a thread of its own, joined when this goes out of scope.
class Background {
public:
    explicit Background(std::function<void()> body) : m_thread(std::move(body)) {}
    ~Background() { m_thread.join(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    std::thread m_thread;
};

}  // namespace loomcan::uart::testing
