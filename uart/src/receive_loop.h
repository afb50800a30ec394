#pragma once
// The receive loop shared by every receiving export: non-blocking read attempts, and when
// one finds nothing, a wait for input of at most 1 ms that stands for the rest of a round
// of 200 attempts and the 1 ms pause after it (it ends early when input arrives, and
// counts as 200 empty attempts per millisecond waited). The time-out is the longest
// silence allowed before the first byte and between bytes; at most kReplyLimit bytes are
// stored, followed by a zero byte.
#include <cstddef>
#include <cstdint>

#include "port_table.h"

namespace loomcan::uart {

inline constexpr unsigned kAttemptsPerRound = 200;

enum class EndRule {
    Cr,           // a CR ends the reply and is not stored; read a byte at a time
    EndChar,      // the end character ends the reply and is stored as its last byte
    CrInAttempt,  // up to 4 bytes per read; the reply ends before a CR among them, and
                  // whatever followed the CR in that read is dropped
    Terminator,   // the terminator bytes in sequence; a byte that breaks a partly
                  // received terminator ends the exchange with 12
    ByteCount,    // `byteCount` bytes, read as many at a time as are still wanted
};

struct ReplyRule {
    EndRule rule = EndRule::Cr;
    bool checksum = false;  // reply checksum test (not for ByteCount)
    std::uint8_t endChar = 0;
    const std::uint8_t* terminator = nullptr;
    std::size_t terminatorLength = 0;
    std::size_t byteCount = 0;  // at least 1
};

struct ReplyOutcome {
    std::uint16_t code = 0;       // 0, 1, 7, 12 or 15
    std::uint16_t waitCount = 0;  // (empty attempts mod 65536) / 200: about the ms waited
};

// `reply` must hold kReplyLimit + 1 bytes (ByteCount: min(byteCount, kReplyLimit) + 1).
// The port must be open.
ReplyOutcome receiveReply(Port& port, std::uint8_t* reply, std::uint16_t timeoutMs, const ReplyRule& rule);

}  // namespace loomcan::uart
