#pragma once
// The clock every simulator paces itself by: CLOCK_MONOTONIC, absolute-time sleeps.
#include <cstdint>

namespace loomcan::sim {

std::uint64_t monotonicNs();

// Sleeps until an absolute CLOCK_MONOTONIC time (returns at once when it has passed). The
// calling thread's timer slack is lowered on first use, so wake-ups come within
// microseconds rather than the default 50.
void sleepUntilNs(std::uint64_t ns);

}  // namespace loomcan::sim
