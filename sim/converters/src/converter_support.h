#pragma once
// Pieces the simulated converters share: bit-rate codes, the acceptance filter, a bounded
// queue between threads, an eventfd to wake a poll loop, and socket helpers.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim::detail {

// CAN bit rate of baud-rate codes 0-8, bit/s.
inline constexpr std::uint32_t kCodeBitRates[9] = {10'000, 20'000, 50'000, 100'000, 125'000,
                                                   250'000, 500'000, 800'000, 1'000'000};

// The controller's single acceptance filter. Code and mask are four bytes, byte 0 the least
// significant; a mask bit 1 means "don't care". The frame is laid over the bytes as
//   11-bit identifier: byte 0 = id bits 10-3; byte 1 bits 7-5 = id bits 2-0, bit 4 = RTR;
//                      byte 2 = data byte 0; byte 3 = data byte 1
//   29-bit identifier: bytes 0-2 = id bits 28-5; byte 3 bits 7-3 = id bits 4-0, bit 2 = RTR
// Unused bits, and data bytes the frame does not carry, are never compared. Code 0 with mask
// FFFFFFFF takes every frame.
bool acceptancePasses(std::uint32_t code, std::uint32_t mask, const CanFrame& frame);

// A frame in a converter's transmit queue, with the time it became ready to go.
struct QueuedFrame {
    CanFrame frame;
    std::uint64_t readyNs = 0;
};

// A bounded FIFO between threads.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity) {}

    // False (and nothing queued) when full.
    bool tryPush(T value) {
        {
            std::lock_guard guard(m_mutex);
            if (m_items.size() >= m_capacity) return false;
            m_items.push_back(std::move(value));
        }
        m_changed.notify_all();
        return true;
    }
    // Queues even beyond the capacity (replies that must not be lost).
    void push(T value) {
        {
            std::lock_guard guard(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    std::optional<T> pop(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_items.empty() || m_closed; })) return std::nullopt;
        if (m_items.empty()) return std::nullopt;
        T value = std::move(m_items.front());
        m_items.pop_front();
        lock.unlock();
        m_changed.notify_all();
        return value;
    }
    // Waits until fewer than `level` items are queued.
    bool waitBelow(std::size_t level, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_items.size() < level || m_closed; });
    }
    std::size_t size() {
        std::lock_guard guard(m_mutex);
        return m_items.size();
    }
    std::size_t capacity() const { return m_capacity; }
    void clear() {
        {
            std::lock_guard guard(m_mutex);
            m_items.clear();
        }
        m_changed.notify_all();
    }
    // Wakes every waiter for good.
    void close() {
        {
            std::lock_guard guard(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }

private:
    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<T> m_items;  // guarded by m_mutex
    bool m_closed = false;  // guarded by m_mutex
};

// An eventfd that wakes a poll loop.
class Waker {
public:
    Waker();
    int fd() const { return m_fd.get(); }
    void wake();
    void drain();

private:
    platform::UniqueFd m_fd;
};

// Parses dotted IPv4 text into network order.
std::optional<in_addr> parseAddress(const std::string& text);
std::string addressText(in_addr address);

// A TCP socket listening on address:port (SO_REUSEADDR, non-blocking, close-on-exec).
platform::Result<platform::UniqueFd> listenTcp(in_addr address, std::uint16_t port);

// Writes all of `text` to a non-blocking socket or pty, waiting for room at most `limit`
// in all. False when the peer is gone or the time ran out.
bool writeAll(int fd, const std::string& text, std::chrono::milliseconds limit, bool socket);

// Closes a TCP connection with a reset instead of an orderly shutdown.
void resetConnection(platform::UniqueFd& fd);

}  // namespace loomcan::sim::detail
