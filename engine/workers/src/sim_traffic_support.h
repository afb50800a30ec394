#pragma once
// What the tests of the workers against the simulators share: frames built in one line,
// and traffic put into and taken from the hub's rings (through the client API) and a peer
// on the virtual bus, every wait with a deadline.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace loomcan::engine::testing {

// The bit rate the tests open their ports at: baud-rate code 6.
inline constexpr std::uint8_t kCode500k = 6;
inline constexpr std::uint32_t k500k = 500'000;

inline sim::CanFrame frame(std::uint32_t id, bool extended, bool remote, std::uint8_t length,
                           std::vector<std::uint8_t> data = {}) {
    sim::CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = length;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
}

inline std::string describe(const sim::CanFrame& f) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%X len %u%s", f.extended ? "x" : "", f.id, f.length, f.remote ? " remote" : "");
    return text;
}

inline void sendToCanOut(std::uint8_t port, const sim::CanFrame& f) {
    ASSERT_EQ(LoomCAN_Send(port, f.id, f.extended ? 1 : 0, f.remote ? 1 : 0, f.length, f.data), BOBN_OK);
}

// Frames taken from the port's CAN In ring until `count` have arrived or `limit` passed.
inline std::vector<sim::CanFrame> takeCanIn(std::uint8_t port, std::size_t count,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<sim::CanFrame> got;
    loomcan::testing::waitUntil(
        [&] {
            sim::CanFrame f;
            std::uint8_t mode = 0, rtr = 0;
            std::uint64_t stamp = 0;
            while (got.size() < count &&
                   LoomCAN_Receive(port, &f.id, &mode, &rtr, &f.length, f.data, &stamp) == BOBN_OK) {
                f.extended = mode != 0;
                f.remote = rtr != 0;
                got.push_back(f);
            }
            return got.size() >= count;
        },
        limit);
    return got;
}

// Frames the bus peer hears until `count` have arrived or `limit` passed.
inline std::vector<sim::CanFrame> takeFromBus(sim::BusPort& port, std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::vector<sim::CanFrame> got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline)
        if (auto r = port.receive(std::chrono::milliseconds(20))) got.push_back(r->frame);
    return got;
}

}  // namespace loomcan::engine::testing
