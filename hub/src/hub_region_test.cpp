// The region's bytes as other processes see them: the test maps the shared object itself
// and checks records at the offsets of the published layout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/platform/paths.h"

namespace {

// Checks the region byte by byte, writing through the exported functions and reading back through
// a read-only mapping of its own. Offsets and sizes are spelled as literal numbers, not taken from
// the layout header, so moving a field there cannot move the expectation with it. The fixture maps
// the region anew for each test, but the bytes belong to the hub and outlast it, so the ring and
// version checks need a region nobody has written to before.
class RegionBytes : public ::testing::Test {
protected:
    // The exported call has to come first: shm_open is given no O_CREAT, so it fails unless the
    // object already exists.
    void SetUp() override {
        uint32_t v = 0;
        ASSERT_EQ(BOBN_ReadVer(&v), BOBN_OK);  // attached
        const std::string name = "/" + *loomcan::platform::hubInstanceName() + ".region";
        m_fd = ::shm_open(name.c_str(), O_RDONLY, 0);
        ASSERT_GE(m_fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(m_fd, &st), 0);
        m_size = static_cast<std::size_t>(st.st_size);
        m_bytes = static_cast<const uint8_t*>(::mmap(nullptr, m_size, PROT_READ, MAP_SHARED, m_fd, 0));
        ASSERT_NE(m_bytes, MAP_FAILED);
    }
    // GoogleTest runs this even after a failed assertion in SetUp, so the mapping and the
    // descriptor may each be missing. A failed mmap leaves MAP_FAILED, not null, in m_bytes.
    void TearDown() override {
        if (m_bytes != nullptr && m_bytes != MAP_FAILED) ::munmap(const_cast<uint8_t*>(m_bytes), m_size);
        if (m_fd >= 0) ::close(m_fd);
    }
    // Copies without a bounds check: offset + n must stay within m_size. No hub mutex is taken, so
    // call it only when no writer is at work.
    std::vector<uint8_t> at(std::size_t offset, std::size_t n) const {
        return std::vector<uint8_t>(m_bytes + offset, m_bytes + offset + n);
    }
    uint16_t u16(std::size_t offset) const { return static_cast<uint16_t>(m_bytes[offset] | (m_bytes[offset + 1] << 8)); }

    int m_fd = -1;
    std::size_t m_size = 0;
    const uint8_t* m_bytes = nullptr;
};

// Standard data frame 0x123, data AB 01, no timestamp, as documented.
const std::vector<uint8_t> kExampleRecord = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x23, 0x01, 0x00,
                                             0x00, 0x00, 0x02, 0xAB, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST_F(RegionBytes, FirstLoaderStartsWithVersion16AndStatus10000) {
    EXPECT_EQ(m_size, 0x4DF000u);
    // 10000 is 0x2710, so its low byte 0x10 comes first.
    EXPECT_EQ(at(0, 8), (std::vector<uint8_t>{16, 0, 0, 0, 0x10, 0x27, 0, 0}));
    uint32_t version = 0, status = 0;
    EXPECT_EQ(BOBN_ReadVer(&version), BOBN_OK);
    EXPECT_EQ(BOBN_ReadStatus(&status), BOBN_OK);
    EXPECT_EQ(version, 16u);
    EXPECT_EQ(status, 10000u);
}

TEST_F(RegionBytes, RecordsLandAtTheirSlotOffsets) {
    struct Case { uint32_t port; int earlierWrites; bool canOut; };
    // Each case has a port and direction of its own, so every ring starts empty with its tail at
    // slot 0.
    const Case cases[] = {{0, 0, false}, {7, 3, false}, {49, 1, false}, {0, 0, true}, {12, 5, true}, {49, 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + (c.canOut ? " CAN Out" : " CAN In"));
        auto write = c.canOut ? BOBN_WriteCAN_Out : BOBN_WriteCAN_In;
        const uint8_t filler[30] = {0xEE};
        for (int i = 0; i < c.earlierWrites; ++i) ASSERT_EQ(write(c.port, 30, filler), BOBN_OK);
        ASSERT_EQ(write(c.port, 23, kExampleRecord.data()), BOBN_OK);
        const std::size_t base = c.canOut ? 0x262CB4 : 0x000714;
        const std::size_t slot = static_cast<std::size_t>(c.earlierWrites);
        // Port 7 after 3 writes: 0x714 + (7 * 1000 + 3) * 50 = 0x55EDA.
        EXPECT_EQ(at(base + (c.port * 1000 + slot) * 50, 23), kExampleRecord);
        const std::size_t counts = c.canOut ? 0x4C5380 : 0x4C5254;
        EXPECT_EQ(u16(counts + 2 * c.port), c.earlierWrites + 1);        // count
        // Each index array is 50 two-byte values, so heads start 100 bytes after the counts and
        // tails 200. The head stays 0 because a write moves it only when the ring is full.
        EXPECT_EQ(u16(counts + 100 + 2 * c.port), 0);                     // head
        EXPECT_EQ(u16(counts + 200 + 2 * c.port), c.earlierWrites + 1);  // tail
        if (c.canOut) {
            EXPECT_EQ(at(0x4DE63C + c.port * 50, 23), kExampleRecord);  // last CAN Out
        }
    }
}

TEST_F(RegionBytes, ControlRecordsAtTheirOffsets) {
    ASSERT_EQ(BOBN_WriteLoomCANSetting(4, 3, 0x11223344, 0xFFFFFFFF), BOBN_OK);
    EXPECT_EQ(at(0x4B8 + 4 * 12, 12),
              (std::vector<uint8_t>{'$', 3, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}));

    const int32_t names[2] = {1000, 2001};
    const int32_t ids[2] = {0x0500007F, 3};
    const uint8_t local[2] = {1, 2};
    ASSERT_EQ(BOBN_WriteLoomCANMapping(2, names, ids, local), BOBN_OK);
    // The second entry, 12 bytes in: 2001 is 0x07D1. Only the 9 bytes that carry fields are
    // compared.
    EXPECT_EQ(at(0x260 + 12, 9), (std::vector<uint8_t>{0xD1, 0x07, 0, 0, 3, 0, 0, 0, 2}));
    EXPECT_EQ(m_bytes[0x711], 2);
    // A count of 1 takes just the first element of the same arrays.
    ASSERT_EQ(BOBN_WriteModuleInfo(1, names, ids, local), BOBN_OK);
    EXPECT_EQ(at(0x8, 9), (std::vector<uint8_t>{0xE8, 0x03, 0, 0, 0x7F, 0, 0, 0x05, 1}));
    EXPECT_EQ(m_bytes[0x710], 1);

    ASSERT_EQ(BOBN_WriteFunction(9, 0x3068, 0, nullptr), BOBN_OK);
    // The code sits unaligned between the two markers, low byte first. With length 0 a null data
    // pointer is accepted.
    EXPECT_EQ(at(0x4C54AC + 9 * 1024, 6), (std::vector<uint8_t>{'@', 0x68, 0x30, '!', 0, 0}));
    const uint8_t payload[3] = {1, 2, 3};
    ASSERT_EQ(BOBN_WriteFunctionResp(9, 0x0102, 3, payload), BOBN_OK);
    EXPECT_EQ(at(0x4D1CAC + 9 * 1024, 9), (std::vector<uint8_t>{'@', 0x02, 0x01, '!', 3, 0, 1, 2, 3}));

    ASSERT_EQ(BOBN_WriteHWStatus(49, 1997100), BOBN_OK);
    // The last port's word: 1997100 is 0x1E792C.
    EXPECT_EQ(at(0x4DE4AC + 49 * 4, 4), (std::vector<uint8_t>{0x2C, 0x79, 0x1E, 0x00}));
}

}  // namespace
