#include "receive_loop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "serial_device.h"

namespace loomcan::uart {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRoundPause = std::chrono::milliseconds(1);
constexpr std::size_t kCrInAttemptBytes = 4;
constexpr std::uint16_t kEndOk = 0, kEndTooLong = 1, kEndChecksum = 7, kEndTerminatorBroken = 12, kEndTimeout = 15;

// Empty attempts a wait of `waited` stands for: kAttemptsPerRound per millisecond.
std::uint32_t attemptsFor(Clock::duration waited) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
    return static_cast<std::uint32_t>(us * kAttemptsPerRound / 1000);
}

std::uint16_t checksumResult(const ReplyRule& rule, const std::uint8_t* reply, std::size_t length) {
    if (!rule.checksum) return kEndOk;
    return replyChecksumPasses({reply, length}) ? kEndOk : kEndChecksum;
}

// Bytes the next read may take: never past kReplyLimit stored bytes, never past the end
// of the reply for the rules that must leave later bytes waiting in the device.
std::size_t bytesWanted(const ReplyRule& rule, std::size_t stored) {
    const std::size_t room = kReplyLimit - stored;
    switch (rule.rule) {
        case EndRule::CrInAttempt: return std::min(kCrInAttemptBytes, room);
        case EndRule::ByteCount: return std::min(rule.byteCount - stored, room);
        default: return 1;
    }
}

}  // namespace

ReplyOutcome receiveReply(Port& port, std::uint8_t* reply, std::uint16_t timeoutMs, const ReplyRule& rule) {
    const int fd = port.device.get();
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    std::size_t stored = 0;
    std::size_t matched = 0;  // terminator bytes received in sequence (stored, for now)
    std::uint32_t emptyAttempts = 0;
    reply[0] = 0;
    auto deadline = Clock::now() + timeout;

    auto finish = [&](std::uint16_t code) {
        reply[stored] = 0;
        port.receivePosition = static_cast<std::uint32_t>(stored);
        return ReplyOutcome{code, static_cast<std::uint16_t>((emptyAttempts & 0xFFFFu) / kAttemptsPerRound)};
    };

    bool wokenByInput = false;
    for (;;) {
        // Every rule reads into the reply itself, behind the stored bytes: stored stays
        // below kReplyLimit here, and bytesWanted() keeps the read inside the buffer.
        std::uint8_t* const in = reply + stored;
        const long n = readReceived(port, in, bytesWanted(rule, stored));
        if (n <= 0) {
            ++emptyAttempts;
            if (Clock::now() > deadline) return finish(kEndTimeout);
            // The rest of a round of attempts would find nothing either: wait for input
            // instead, for at most the pause that ends a round, and count the time waited
            // as the attempts it stands for. Input that woke the wait but gave nothing to
            // read must not make a busy loop: then the next pause is a plain sleep.
            const auto waitStart = Clock::now();
            if (wokenByInput) {
                std::this_thread::sleep_for(kRoundPause);
                wokenByInput = false;
            } else {
                wokenByInput = device::waitForInput(fd, kRoundPause);
            }
            emptyAttempts += attemptsFor(Clock::now() - waitStart);
            continue;
        }
        wokenByInput = false;
        const auto got = static_cast<std::size_t>(n);
        switch (rule.rule) {
            case EndRule::Cr:
                if (in[0] == kCr) return finish(checksumResult(rule, reply, stored));
                ++stored;
                break;
            case EndRule::EndChar:
                ++stored;
                if (in[0] == rule.endChar) return finish(checksumResult(rule, reply, stored - 1));
                break;
            case EndRule::CrInAttempt:
                if (const void* cr = std::memchr(in, kCr, got)) {
                    stored += static_cast<std::size_t>(static_cast<const std::uint8_t*>(cr) - in);
                    return finish(checksumResult(rule, reply, stored));
                }
                stored += got;
                break;
            case EndRule::Terminator:
                if (matched > 0 && in[0] != rule.terminator[matched]) return finish(kEndTerminatorBroken);
                if (matched > 0 || (rule.terminatorLength > 0 && in[0] == rule.terminator[0])) ++matched;
                ++stored;
                if (matched > 0 && matched == rule.terminatorLength) {
                    stored -= matched;
                    return finish(checksumResult(rule, reply, stored));
                }
                break;
            case EndRule::ByteCount:
                stored += got;
                if (stored == rule.byteCount) return finish(kEndOk);
                break;
        }
        if (stored >= kReplyLimit) return finish(kEndTooLong);
        deadline = Clock::now() + timeout;
    }
}

}  // namespace loomcan::uart
