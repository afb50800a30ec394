/*
 * Compares the bytes of finished streams with expected ones built by hand from the layout. The
 * expected side uses its own small helpers and literal sizes rather than the writer's functions,
 * so a mistake in the writer cannot cancel itself out. Texts, text arrays with and without
 * timestamps, and write-complete streams are covered.
 */
#include "loomcan/opc/objects/data_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace loomcan::opc {
namespace {

using namespace com;
using Bytes = std::vector<std::uint8_t>;

// Little-endian pieces for expected streams, written from the documented layout.
void put(Bytes& b, std::uint64_t v, int n) {
    // Lowest byte first: put(b, 60, 4) appends 3C 00 00 00.
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putText(Bytes& b, std::u16string_view s) {
    put(b, s.size() * 2, 4);
    for (char16_t c : s) put(b, c, 2);
    put(b, 0, 2);
}

Bytes take(HGLOBAL block) {
    // The block is handed to a GlobalMemory, which owns it from here while its bytes are copied
    // out.
    GlobalMemory m(block);
    return m.bytes();
}

TEST(DataStream, OneThreeCharacterTextIs60BytesWithItsValueAt32) {
    const Variant v = Variant::text("abc");
    // The item has a timestamp although the stream is asked for without times; if it slipped in,
    // the size would be 68.
    const StreamItem item{5, 0xC0, FILETIME::fromTicks(0x1122334455667788), &v};
    Bytes expected;
    // 60 = 20 for the group header + 12 for the item header + 16 for the value + 12 for the text.
    put(expected, 60, 4), put(expected, 1, 4), put(expected, 9, 4), put(expected, 0, 4), put(expected, 0, 4);
    put(expected, 5, 4), put(expected, 32, 4), put(expected, 0xC0, 2), put(expected, 0, 2);
    put(expected, VT_BSTR, 2), put(expected, 0, 6), put(expected, 0, 8);
    putText(expected, u"abc");
    EXPECT_EQ(take(writeDataStream(9, 0, false, {&item, 1})), expected);
}

TEST(DataStream, StringArrayCarriesEveryElementInBothKinds) {
    SafeArray a(VT_BSTR, 3);
    a.set(0, Variant::text("x")), a.set(1, Variant::text("yz")), a.set(2, Variant::text(""));
    const Variant v(std::move(a));
    const StreamItem item{1, 0xC0, FILETIME::fromTicks(7), &v};
    for (bool withTime : {false, true}) {
        SCOPED_TRACE(withTime);
        const std::size_t valueAt = 20 + (withTime ? 20 : 12);
        Bytes expected;
        // Without times this is 32 + 16 + 24 + 12 + 8 + 10 + 6 = 108, with times 116. The empty
        // text still takes 6 bytes.
        const std::size_t total = valueAt + 16 + 24 + 3 * 4 + (6 + 2) + (6 + 4) + 6;
        put(expected, total, 4), put(expected, 1, 4), put(expected, 3, 4), put(expected, 4, 4), put(expected, 0, 4);
        put(expected, 1, 4), put(expected, valueAt, 4), put(expected, 0xC0, 2), put(expected, 0, 2);
        if (withTime) put(expected, 7, 8);
        // The 14 zeros are 6 bytes of padding and the 8-byte value field, unused for an array.
        put(expected, VT_ARRAY | VT_BSTR, 2), put(expected, 0, 14);
        put(expected, 1, 2), put(expected, kFadfBstr, 2), put(expected, 4, 4), put(expected, 0, 8);
        put(expected, 3, 4), put(expected, 0, 4);
        // One empty four-byte slot for each of the three texts.
        put(expected, 0, 12);
        putText(expected, u"x"), putText(expected, u"yz"), putText(expected, u"");
        EXPECT_EQ(take(writeDataStream(3, 4, withTime, {&item, 1})), expected);
    }
}

TEST(DataStream, WriteCompleteOfTwoItemsOneFailedIs32BytesStatus1) {
    const OPCHANDLE handles[] = {11, 12};
    const HRESULT errors[] = {S_OK, OPC_E_BADRIGHTS};
    Bytes expected;
    // This header has no size field: 16 bytes, then 8 for each item, make 32. Its last field is 1
    // because one of the two writes failed.
    put(expected, 2, 4), put(expected, 9, 4), put(expected, 42, 4), put(expected, 1, 4);
    put(expected, 11, 4), put(expected, 0, 4), put(expected, 12, 4), put(expected, 0xC0040006, 4);
    EXPECT_EQ(take(writeWriteCompleteStream(9, 42, handles, errors)), expected);
}

}  // namespace
}  // namespace loomcan::opc
