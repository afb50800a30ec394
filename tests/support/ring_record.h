#pragma once
// A 30-byte ring record whose every byte follows from its sequence number (little-endian in
// bytes 0-1), so a record made of two writers' halves is told from a whole one.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace loomcan::testing {

inline constexpr std::size_t kRingRecordBytes = 30;

inline std::uint8_t ringRecordByte(std::uint16_t seq, std::size_t i) {
    return static_cast<std::uint8_t>(seq * 31u + i * 7u + (seq >> 8));
}

inline void fillRingRecord(std::uint8_t* record, std::uint16_t seq) {
    record[0] = static_cast<std::uint8_t>(seq);
    record[1] = static_cast<std::uint8_t>(seq >> 8);
    for (std::size_t i = 2; i < kRingRecordBytes; ++i) record[i] = ringRecordByte(seq, i);
}

// The sequence number of a whole record; nothing for a torn one.
inline std::optional<std::uint16_t> wholeRingRecord(const std::uint8_t* record) {
    const auto seq = static_cast<std::uint16_t>(record[0] | (record[1] << 8));
    for (std::size_t i = 2; i < kRingRecordBytes; ++i)
        if (record[i] != ringRecordByte(seq, i)) return std::nullopt;
    return seq;
}

}  // namespace loomcan::testing
