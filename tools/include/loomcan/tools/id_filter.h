#pragma once
// Identifier filters and port selections of loomcan-dump, in the usual utilities' form:
//   "3"                      every frame of port 3 ("loomcan3" is the same port)
//   "3,123:7FF"              frames whose identifier & 7FF == 123 & 7FF, 11-bit and
//                            29-bit alike (the mask has no format bit)
//   "3,123:800007FF"         the same, 11-bit frames only: mask bit 31 compares the frame
//                            format, which 3 identifier digits make 11-bit, 8 make 29-bit
//   "3,1ABCDEF0:9FFFFF00"    29-bit frames (8 identifier digits) under a mask
//   "3,123:C00007FF"         mask bit 30: data frames only
//   "3,123~7FF"              every frame except those "123:7FF" takes
//   "any"                    every port the engine maps
// A frame passes a port's filters when any of them takes it; no filter takes everything.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "loomcan/platform/result.h"
#include "loomcan/tools/frame_text.h"

namespace loomcan::tools {

// Mask bits above the 29 identifier bits.
inline constexpr std::uint32_t kFormatBit = 0x80000000u;  // compare the frame format
inline constexpr std::uint32_t kRemoteBit = 0x40000000u;  // take data frames only

struct IdFilter {
    std::uint32_t id = 0;
    std::uint32_t mask = 0;
    bool extended = false;  // the identifier was written with 8 digits (29-bit); counts with kFormatBit
    bool inverted = false;  // takes exactly the frames the plain filter refuses

    bool takes(const CanFrame& frame) const;
    bool operator==(const IdFilter&) const = default;
};

struct PortSelection {
    std::optional<unsigned> port;  // none: every mapped port
    std::vector<IdFilter> filters;

    bool takes(const CanFrame& frame) const;
};

platform::Result<IdFilter> parseIdFilter(std::string_view text);
platform::Result<PortSelection> parsePortSelection(std::string_view text);

}  // namespace loomcan::tools
