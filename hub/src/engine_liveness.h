#pragma once
// Whether the engine that the status word announces is alive.
//
// Status 10001 (starting) and 10002 (ready) say that an engine runs. A process that writes
// one of them holds <runtime dir>/engine.alive exclusively from then until it writes
// another status or ends, however it ends. A process that reads 10001 or 10002 while
// nobody holds that lock has found an engine that died without closing: it writes status
// 10000 and version 0, as the engine's close would, and reads those.
#include <cstdint>

#include "hub_instance.h"

namespace loomcan::hub {

inline constexpr std::uint32_t kStatusStarting = 10001;
inline constexpr std::uint32_t kStatusReady = 10002;

// Stores a status word, taking or giving up this process's claim on the engine's lock.
void storeEngineStatus(const Hub& hub, std::uint32_t status);

// Loads the status word after settling a claim whose process is gone.
std::uint32_t loadEngineStatus(const Hub& hub);

}  // namespace loomcan::hub
