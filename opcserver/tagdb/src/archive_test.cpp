// The archive's item forms: text lengths, counts and class records with large indexes.
#include <gtest/gtest.h>

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/legacy.h"
#include "test_bytes.h"

namespace loomcan::opc::tagdb {
namespace {

using testing::Bytes;

TEST(TdbArchive, TextLengthForms) {
    struct Case { std::size_t length; Bytes prefix; };
    const Case cases[] = {
        {0, Bytes{}.b(0)},
        {254, Bytes{}.b(0xFE)},
        {255, Bytes{}.b(0xFF).w(0x00FF)},
        {65533, Bytes{}.b(0xFF).w(0xFFFD)},
        {65534, Bytes{}.b(0xFF).w(0xFFFF).d(65534)},  // FFFE would be the 16-bit marker
        {70000, Bytes{}.b(0xFF).w(0xFFFF).d(70000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        if (c.length > 0) text.front() = '\x80';  // bytes are kept as they are
        Archive out;
        out.Text(text);
        const auto& bytes = out.bytes();
        ASSERT_EQ(bytes.size(), c.prefix.v.size() + c.length);
        EXPECT_TRUE(std::equal(c.prefix.v.begin(), c.prefix.v.end(), bytes.begin()));

        Archive in(bytes);
        std::string back;
        in.Text(back);
        EXPECT_EQ(back, text);
        EXPECT_EQ(in.remaining(), 0u);
    }
    // A WORD length below 255 is read although never written.
    const Bytes shortInWordForm = Bytes{}.b(0xFF).w(2).raw("ab");
    Archive in(shortInWordForm.v);
    std::string back;
    in.Text(back);
    EXPECT_EQ(back, "ab");
}

TEST(TdbArchive, CountForms) {
    struct Case { std::uint32_t count; Bytes bytes; };
    const Case cases[] = {{0, Bytes{}.w(0)}, {65534, Bytes{}.w(0xFFFE)}, {65535, Bytes{}.w(0xFFFF).d(65535)},
                          {70000, Bytes{}.w(0xFFFF).d(70000)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Archive out;
        out.Count(c.count);
        EXPECT_EQ(out.bytes(), c.bytes.v);
    }
}

// From index 7FFF on a class reference is WORD 7FFF and DWORD 80000000 | index.
TEST(TdbArchive, LargeClassIndexes) {
    constexpr std::uint32_t kPorts = 0x7FFF;
    Archive out;
    OPort port;
    for (std::uint32_t i = 0; i < kPorts; ++i) out.WriteObject(port);  // OPort is 1, objects 2..8000
    out.ClassTag(OTagGroup::kClass);                                    // new: index 8001
    out.ClassTag(OTagGroup::kClass);
    out.ClassTag(OPort::kClass);
    const std::vector<std::uint8_t>& bytes = out.bytes();
    const Bytes tail = Bytes{}.w(0x7FFF).d(0x80008001).w(0x8001);
    ASSERT_GT(bytes.size(), tail.v.size());
    EXPECT_TRUE(std::equal(tail.v.begin(), tail.v.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.v.size())));

    Archive in(bytes);
    for (std::uint32_t i = 0; i < kPorts; ++i) ASSERT_NE(in.ReadObject(OPort::kClass), nullptr);
    in.ClassTag(OTagGroup::kClass);
    in.ClassTag(OTagGroup::kClass);
    in.ClassTag(OPort::kClass);
    EXPECT_EQ(in.remaining(), 0u);
}

}  // namespace
}  // namespace loomcan::opc::tagdb
