// The wire form of a VARIANT, (qv): what appendWire writes is what an sdbus::Variant made by
// toWire writes, and what readWireBody reads is what fromWire makes of it, for every type the
// wire carries and for values whose type code and D-Bus type disagree.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loomcan/opc/dbus/wire.h"

namespace sdbus {
// A message of no connection (the one an sdbus::Variant holds); sdbus-c++ exports it.
PlainMessage createPlainMessage();
}  // namespace sdbus

namespace loomcan::opc::dbus {
namespace {

using namespace com;

// The sd-bus message under an sdbus::Message.
struct RawMessage : sdbus::Message {
    static sd_bus_message* of(const sdbus::Message& m) { return static_cast<sd_bus_message*>(m.*(&RawMessage::msg_)); }
};

// The message's signature and every value in it, as sd-bus lists them: two messages with the
// same listing have the same bytes (the D-Bus encoding is a function of types and values).
std::string listing(sdbus::PlainMessage& m) {
    m.seal();
    char* text = nullptr;
    std::size_t size = 0;
    FILE* f = ::open_memstream(&text, &size);
    ::sd_bus_message_dump(RawMessage::of(m), f, 0);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

Variant arrayOf(VARTYPE element, const std::vector<Variant>& items) {
    SafeArray a(element, items.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(a.set(i, items[i]), S_OK);
    return Variant(std::move(a));
}

std::vector<Variant> everyType() {
    return {
        Variant(),
        Variant::null(),
        Variant::text(""),
        Variant::text("t1232AB01 gr\xC3\xBCn \xE2\x9C\x93"),
        Variant(Bstr(std::u16string{u'a', char16_t(0xD800), u'b'})),  // a lone surrogate
        Variant(true),
        Variant(false),
        Variant(std::int16_t{-5}),
        Variant(std::int32_t{-70000}),
        Variant::vtInt(7),
        Variant::error(static_cast<SCODE>(0x80004005)),
        Variant(1.5f),
        Variant(-2.25),
        Variant::date(45000.5),
        Variant(std::int8_t{-3}),
        Variant(std::uint8_t{200}),
        Variant(std::uint16_t{60000}),
        Variant(std::uint32_t{4000000000u}),
        Variant::vtUint(9),
        Variant(std::int64_t{-1} << 40),
        Variant(std::uint64_t{1} << 63),
        Variant::ofBits(6, 42),  // a type the wire does not carry (VT_CY)
        arrayOf(VT_I4, {Variant(std::int32_t{1}), Variant(std::int32_t{-2}), Variant(std::int32_t{3})}),
        arrayOf(VT_BSTR, {Variant::text("a"), Variant::text(""), Variant::text("\xC3\xA9t\xC3\xA9")}),
        arrayOf(VT_R4, {Variant(0.5f), Variant(-1.0f)}),
        arrayOf(VT_R8, {Variant(1e300)}),
        arrayOf(VT_DATE, {Variant::date(1.25)}),
        arrayOf(VT_BOOL, {Variant(true), Variant(false)}),
        arrayOf(VT_I1, {Variant(std::int8_t{-1})}),
        arrayOf(VT_UI1, {}),
        arrayOf(VT_UI2, {Variant(std::uint16_t{1})}),
        arrayOf(VT_UI4, {Variant(std::uint32_t{2})}),
        arrayOf(VT_I8, {Variant(std::int64_t{-3})}),
        arrayOf(VT_UI8, {Variant(std::uint64_t{4})}),
        arrayOf(VT_VARIANT, {Variant(std::int32_t{5}), Variant::text("six"), Variant(), Variant(7.0)}),
    };
}

TEST(WireTest, ValuesWrittenStraightIntoTheMessageHaveTheVariantsBytes) {
    const auto values = everyType();
    for (const Variant& v : values) {
        SCOPED_TRACE("vt " + std::to_string(v.vt()));
        auto viaVariant = sdbus::createPlainMessage();
        viaVariant << toWire(v);
        auto straight = sdbus::createPlainMessage();
        appendWire(straight, v);
        EXPECT_EQ(listing(straight), listing(viaVariant));
    }
    // All of them in one array, after a value that shifts the alignment.
    std::vector<WireVariant> wire;
    for (const Variant& v : values) wire.push_back(toWire(v));
    auto viaVariant = sdbus::createPlainMessage();
    viaVariant << std::uint8_t{1} << wire;
    auto straight = sdbus::createPlainMessage();
    straight << std::uint8_t{1} << WireValues{values.data(), values.size()};
    EXPECT_EQ(listing(straight), listing(viaVariant));
}

// What readWireBody and fromWire make of one (qv).
struct Both {
    bool direct = false, viaVariant = false;
    Variant directValue, viaVariantValue;
};

Both readBoth(const WireVariant& w) {
    Both r;
    auto m = sdbus::createPlainMessage();
    m << w << std::uint32_t{0xC0FFEE};
    m.seal();
    m.rewind(true);
    m.enterStruct("qv");
    r.direct = readWireBody(m, r.directValue);
    m.exitStruct();
    std::uint32_t after = 0;
    m >> after;
    EXPECT_EQ(after, 0xC0FFEEu) << "the value was not read past";
    r.viaVariant = fromWire(w, r.viaVariantValue);
    return r;
}

TEST(WireTest, ValuesReadStraightFromTheMessageAreFromWiresValues) {
    for (const Variant& v : everyType()) {
        SCOPED_TRACE("vt " + std::to_string(v.vt()));
        const Both r = readBoth(toWire(v));
        EXPECT_EQ(r.direct, r.viaVariant);
        if (r.direct && r.viaVariant) {
            EXPECT_TRUE(r.directValue == r.viaVariantValue);
        }
    }
}

TEST(WireTest, AValueWhoseCodeAndTypeDisagreeIsRefusedAndReadPast) {
    const std::uint16_t array = VT_ARRAY;
    const struct {
        const char* what;
        WireVariant wire;
    } cases[] = {
        {"VT_I4 carrying a text", {VT_I4, sdbus::Variant(std::string("x"))}},
        {"VT_BSTR carrying an int32", {VT_BSTR, sdbus::Variant(std::int32_t{1})}},
        {"VT_R4 carrying an int16", {VT_R4, sdbus::Variant(std::int16_t{1})}},
        {"VT_EMPTY carrying a double", {VT_EMPTY, sdbus::Variant(1.0)}},
        {"an unknown code", {0x77, sdbus::Variant(std::uint8_t{0})}},
        {"an array of I4 carrying texts",
         {static_cast<std::uint16_t>(array | VT_I4), sdbus::Variant(std::vector<std::string>{"a"})}},
        {"an array of I4 carrying one int32", {static_cast<std::uint16_t>(array | VT_I4), sdbus::Variant(std::int32_t{1})}},
        {"an array with a by-reference flag",
         {static_cast<std::uint16_t>(array | 0x4000 | VT_I4), sdbus::Variant(std::vector<std::int32_t>{1})}},
        {"an array of VT_EMPTY", {static_cast<std::uint16_t>(array | VT_EMPTY), sdbus::Variant(std::vector<std::uint8_t>{0})}},
        {"an array of variants holding an array",
         {static_cast<std::uint16_t>(array | VT_VARIANT),
          sdbus::Variant(std::vector<WireVariant>{toWire(Variant(std::int32_t{1})),
                                                  toWire(arrayOf(VT_I4, {Variant(std::int32_t{2})})),
                                                  toWire(Variant(std::int32_t{3}))})}},
        {"an array of variants holding a bad one",
         {static_cast<std::uint16_t>(array | VT_VARIANT),
          sdbus::Variant(std::vector<WireVariant>{{VT_I2, sdbus::Variant(std::string("no"))}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Both r = readBoth(c.wire);
        EXPECT_FALSE(r.viaVariant);
        EXPECT_FALSE(r.direct);
    }
    // In a list, a refused value comes in empty and the next one is read whole.
    auto m = sdbus::createPlainMessage();
    m << std::vector<WireVariant>{cases[0].wire, toWire(Variant::text("next")), cases[9].wire,
                                  toWire(Variant(std::int32_t{8}))};
    m.seal();
    m.rewind(true);
    WireValuesIn in;
    m >> in;
    ASSERT_EQ(in.values.size(), 4u);
    EXPECT_TRUE(in.values[0].isEmpty());
    EXPECT_TRUE(in.values[1] == Variant::text("next"));
    EXPECT_TRUE(in.values[2].isEmpty());
    EXPECT_TRUE(in.values[3] == Variant(std::int32_t{8}));
}

TEST(WireTest, FixedArraysReadInOneCopyAreTheElementsSent) {
    const std::vector<std::uint32_t> u{1, 0xFFFFFFFFu, 7};
    const std::vector<std::uint16_t> q{0xC0, 0};
    const std::vector<std::uint64_t> t{std::uint64_t{1} << 60, 3};
    auto m = sdbus::createPlainMessage();
    // A byte first, so the 64-bit elements need padding.
    m << std::uint8_t{1} << u << q << std::vector<std::uint64_t>{} << t << std::uint32_t{0xC0FFEE};
    m.seal();
    m.rewind(true);
    std::uint8_t first = 0;
    FixedIn<std::uint32_t> inU;
    FixedIn<std::uint16_t> inQ;
    FixedIn<std::uint64_t> none, inT;
    std::uint32_t after = 0;
    m >> first >> inU >> inQ >> none >> inT >> after;
    EXPECT_EQ(inU.items, u);
    EXPECT_EQ(inQ.items, q);
    EXPECT_TRUE(none.items.empty());
    EXPECT_EQ(inT.items, t);
    EXPECT_EQ(after, 0xC0FFEEu);
    // An array of another element type is an error, as sdbus-c++'s own read makes it.
    m.rewind(true);
    m >> first;
    FixedIn<std::uint16_t> wrong;
    EXPECT_THROW(m >> wrong, sdbus::Error);
}

}  // namespace
}  // namespace loomcan::opc::dbus
