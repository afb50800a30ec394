/*
 * Maps range names to numbers and back, and lists the kinds a device offers by position. kRangeEnd
 * is both the end marker and the result for an unknown name.
 */
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::tagdb {

namespace {
// Kinds of a LoomCAN device: "CAN In", "CAN Out", end.
constexpr std::array<std::int16_t, 3> kLoomCANKinds = {kRangeCanIn, kRangeCanOut, kRangeEnd};
}  // namespace

// The number is the index in kRangeNames. The loop stops before kRangeEnd, so the marker's own
// name is never matched, yet yields the same number.
std::int16_t GetRangeNum(std::string_view text) {
    for (std::size_t i = 0; i < kRangeEnd; ++i) {
        if (kRangeNames[i] == text) return static_cast<std::int16_t>(i);
    }
    return kRangeEnd;
}

std::string_view RangeName(int number) {
    if (number < 0 || static_cast<std::size_t>(number) >= kRangeCount) return {};
    return kRangeNames[static_cast<std::size_t>(number)];
}

// A position past the device's kinds but inside the table, or another nID, ends the list without
// setting error.
std::int16_t GetTagKind(std::uint32_t nID, int position, bool& error) {
    if (position < 0 || position >= static_cast<int>(kRangeCount)) {
        error = true;
        return kRangeEnd;
    }
    if (nID == kLoomCANDeviceId && static_cast<std::size_t>(position) < kLoomCANKinds.size()) {
        return kLoomCANKinds[static_cast<std::size_t>(position)];
    }
    return kRangeEnd;
}

}  // namespace loomcan::opc::tagdb
