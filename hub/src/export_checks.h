#pragma once
// Argument rules shared by every export: refusals happen before anything is touched.
#include <cstdint>

#include "hub_instance.h"
#include "loomcan/bobbin.h"

namespace loomcan::hub {

// Ports use the low 8 bits of their argument; 50 and above are refused.
inline bool validPort(std::uint32_t portArg, std::size_t& port) {
    port = portArg & 0xFFu;
    return port < kPorts;
}

}  // namespace loomcan::hub

#define BOBN_EXPORT extern "C" __attribute__((visibility("default")))
