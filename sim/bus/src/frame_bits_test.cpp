#include <gtest/gtest.h>

#include <random>
#include <string>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim {
namespace {

// An independent reference: the frame as a text of '0' and '1', the CRC by polynomial long
// division of the text followed by 15 zeros, stuffing by looking back over the output.
std::string bitsOf(std::uint32_t value, int count) {
    std::string s;
    for (int i = count - 1; i >= 0; --i) s += ((value >> i) & 1U) ? '1' : '0';
    return s;
}

std::string crcText(const std::string& message) {
    const std::string poly = "1100010110011001";  // x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
    std::string work = message + std::string(15, '0');
    for (std::size_t i = 0; i + poly.size() <= work.size(); ++i) {
        if (work[i] != '1') continue;
        for (std::size_t j = 0; j < poly.size(); ++j) work[i + j] = work[i + j] == poly[j] ? '0' : '1';
    }
    return work.substr(work.size() - 15);
}

unsigned referenceBits(const CanFrame& f) {
    std::string s = "0";
    if (f.extended) {
        s += bitsOf(f.id >> 18, 11) + "11" + bitsOf(f.id & 0x3FFFF, 18) + (f.remote ? "1" : "0") + "00";
    } else {
        s += bitsOf(f.id, 11) + (f.remote ? "1" : "0") + "00";
    }
    s += bitsOf(f.length, 4);
    if (!f.remote)
        for (int i = 0; i < f.length; ++i) s += bitsOf(f.data[i], 8);
    s += crcText(s);
    std::string out;
    for (char c : s) {
        out += c;
        if (out.size() >= 5 && out.substr(out.size() - 5) == std::string(5, out.back()))
            out += out.back() == '0' ? '1' : '0';
    }
    return static_cast<unsigned>(out.size()) + 13;
}

CanFrame frame(std::uint32_t id, bool extended, bool remote, std::vector<std::uint8_t> data, std::uint8_t length = 0xFF) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = length == 0xFF ? static_cast<std::uint8_t>(data.size()) : length;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
}

TEST(FrameBits, WorkedExamples) {
    struct Case {
        const char* name;
        CanFrame f;
        unsigned bits;
    };
    // Identifier 0, no data: every bit up to the end of the CRC (which is 0) is
    // dominant, so a stuff bit follows every fifth: 34 bits + 6 + 13 = 53.
    const Case cases[] = {
        {"no data", frame(0, false, false, {}), 53},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frameBits(c.f), c.bits);
        EXPECT_EQ(referenceBits(c.f), c.bits);
    }
}

TEST(FrameBits, MatchesReferenceForManyFrames) {
    std::mt19937 rng(4711);
    for (int i = 0; i < 3000; ++i) {
        const bool extended = (rng() & 1U) != 0;
        const bool remote = (rng() % 4) == 0;
        const auto length = static_cast<std::uint8_t>(rng() % 9);
        std::vector<std::uint8_t> data(length);
        // Runs of equal bytes make stuffing frequent.
        for (auto& b : data) b = (rng() & 1U) ? static_cast<std::uint8_t>(rng()) : ((rng() & 1U) ? 0x00 : 0xFF);
        const std::uint32_t id = extended ? rng() & 0x1FFFFFFF : rng() & 0x7FF;
        const CanFrame f = frame(id, extended, remote, data);
        SCOPED_TRACE(testing::Message() << "id " << std::hex << id << " ext " << extended << " rtr " << remote
                                        << " len " << int(length));
        ASSERT_EQ(frameBits(f), referenceBits(f));
    }
}

TEST(FrameBits, StaysWithinTheUnstuffedAndWorstCaseLengths) {
    // Unstuffed: 47 + 8n (standard), 67 + 8n (extended); stuffing adds at most one bit per
    // four after the first of the stuffed region.
    for (std::uint8_t n = 0; n <= 8; ++n) {
        std::vector<std::uint8_t> zeros(n, 0), ones(n, 0xFF);
        for (const auto& f : {frame(0, false, false, zeros), frame(0x7FF, false, false, ones),
                              frame(0x555, false, false, ones)}) {
            EXPECT_GE(frameBits(f), 47U + 8U * n);
            EXPECT_LE(frameBits(f), 47U + 8U * n + (34U + 8U * n - 1U) / 4U);
        }
        for (const auto& f : {frame(0, true, false, zeros), frame(0x1FFFFFFF, true, false, ones)}) {
            EXPECT_GE(frameBits(f), 67U + 8U * n);
            EXPECT_LE(frameBits(f), 67U + 8U * n + (54U + 8U * n - 1U) / 4U);
        }
    }
}

TEST(FrameBits, RemoteFramesCarryNoData) {
    const CanFrame data = frame(0x123, false, false, {1, 2, 3, 4});
    CanFrame remote = data;
    remote.remote = true;
    EXPECT_EQ(frameBits(remote), referenceBits(remote));
    EXPECT_LT(frameBits(remote), 47U + 8U + 8U);
    EXPECT_NE(frameBits(remote), frameBits(data));
}

TEST(FrameBits, FrameTimeAtBitRate) {
    const CanFrame f = frame(0, false, false, {});  // 53 bits
    EXPECT_EQ(frameTime(f, 1'000'000).count(), 53'000);
    EXPECT_EQ(frameTime(f, 125'000).count(), 424'000);
    EXPECT_EQ(frameTime(f, 0).count(), 0);
}

}  // namespace
}  // namespace loomcan::sim
