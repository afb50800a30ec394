// The tag tree's operations: usage counting, device and path lookup, tag list order,
// copying, scaling and the range table.
#include <gtest/gtest.h>

#include <cmath>

#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::tagdb {
namespace {

// root -> device "Dev" -> group "Sub" -> tag "T"; root -> group "Plain" -> group "Inner".
struct Tree : ::testing::Test {
    // Owns the whole tree; the raw pointers below only look into it.
    CDoc doc;
    OLoomCANDevice* device = nullptr;
    OTagGroup* sub = nullptr;
    OTagGroup* plain = nullptr;
    OTagGroup* inner = nullptr;
    OTag* tag = nullptr;

    void SetUp() override {
        auto d = std::make_unique<OLoomCANDevice>();
        // Taken before the move, which leaves d empty.
        device = d.get();
        device->name = "Dev";
        // Adding to groups does not set parent, and usage counting, GetDevice and GetPath all
        // climb through it.
        device->parent = &doc.root;
        doc.root.groups.push_back(std::move(d));
        sub = addGroup(*device, "Sub");
        plain = addGroup(doc.root, "Plain");
        inner = addGroup(*plain, "Inner");
        auto t = std::make_unique<OLoomCANTag>();
        t->name = "T";
        tag = t.get();
        // The name must be set before this call because it decides the position. The call also
        // sets pGroup, which links the tag to "Sub" for usage counting.
        sub->InsertTagByName(std::move(t));
    }
    static OTagGroup* addGroup(OTagGroup& parent, const char* name) {
        auto g = std::make_unique<OTagGroup>();
        g->name = name;
        g->parent = &parent;
        parent.groups.push_back(std::move(g));
        // Points to the group itself, not to its slot in the vector, so it stays valid when more
        // groups are added.
        return parent.groups.back().get();
    }
};

TEST_F(Tree, UsageStopsAtTheDevice) {
    // Each call climbs from tag to sub to device, so two calls leave 2 at all three levels.
    tag->AddUsage();
    tag->AddUsage();
    EXPECT_EQ(tag->usageCount, 2);
    EXPECT_EQ(sub->usageCount, 2);
    EXPECT_EQ(device->usageCount, 2);
    EXPECT_EQ(doc.root.usageCount, 0);  // a device does not pass the call up
    tag->ReleaseUsage();
    EXPECT_EQ(tag->usageCount, 1);
    EXPECT_EQ(device->usageCount, 1);
    inner->AddUsage();  // plain groups pass it up to the root
    EXPECT_EQ(plain->usageCount, 1);
    EXPECT_EQ(doc.root.usageCount, 1);
}

TEST_F(Tree, DeviceAndPath) {
    EXPECT_EQ(sub->GetDevice(), device);
    EXPECT_EQ(device->GetDevice(), device);
    // The climb from "Inner" passes only plain groups and ends at the root, which has no parent.
    EXPECT_EQ(inner->GetDevice(), nullptr);
    // Each level below the root adds its name and a dot; the root adds nothing.
    EXPECT_EQ(sub->GetPath(), "Dev.Sub.");
    EXPECT_EQ(device->GetPath(), "Dev.");
    EXPECT_EQ(inner->GetPath(), "Plain.Inner.");
    EXPECT_EQ(doc.root.GetPath(), "");
}

TEST(TagGroup, InsertTagByNameIgnoresCase) {
    OTagGroup group;
    // A case-sensitive sort would put "ALPHA" before "Alpha" and "can_tag1" after both "CAN_Tag"
    // names, so this input tells the two orders apart.
    const char* order[] = {"CAN_Tag2", "CAN_Tag10", "can_tag1", "zeta", "Alpha", "ALPHA"};
    for (const char* name : order) {
        auto t = std::make_unique<OLoomCANTag>();
        t->name = name;
        EXPECT_EQ(group.InsertTagByName(std::move(t)), 1);
    }
    std::vector<std::string> names;
    for (auto& t : group.tags) {
        names.push_back(t->name);
        EXPECT_EQ(t->pGroup, &group);
    }
    // Equal names keep their insertion order; digits compare as text.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "ALPHA", "can_tag1", "CAN_Tag10", "CAN_Tag2", "zeta"}));

    // Index 1 holds "ALPHA". Removing it destroys the tag, so second must not be used afterwards,
    // and "can_tag1" moves into its place.
    OTag* second = group.tags[1].get();
    group.RemoveTag(second);
    EXPECT_EQ(group.tags.size(), 5u);
    EXPECT_EQ(group.tags[1]->name, "can_tag1");
    // Never inserted, and RemoveTag searches by address, so the list must stay unchanged.
    OLoomCANTag stranger;
    group.RemoveTag(&stranger);
    EXPECT_EQ(group.tags.size(), 5u);
}

TEST(LoomCANTag, CopyFromTakesTheConfigurationOnly) {
    OLoomCANTag from;
    from.name = "N";
    from.description = "D";
    from.canonicalType = com::VT_R8;
    from.accessRights = 3;
    from.timestamp = com::FILETIME::fromTicks(1234);
    from.scaled = 1;
    from.analog->euHigh = 55.0;
    from.value = com::Variant(2.5);
    from.quality = com::OPC_QUALITY_GOOD;
    from.strRange = "CAN Out";
    from.m_CANCH = 24;
    from.strRange2 = "CAN Out";
    from.LoomCANPortNo = 9;
    from.port = 4;
    // The four spares get different numbers so that a copy into the wrong one shows up.
    from.spare1 = 11;
    from.spare2 = 12;
    from.spare3 = 13;
    from.spare4 = 14;
    from._whichDeviceType = 3;

    OTagGroup group;
    OLoomCANTag to;
    // The target gets its own group, second range text and ports, so the checks can tell fields
    // left alone from fields copied.
    to.pGroup = &group;
    to.strRange2 = "CAN In";
    to.LoomCANPortNo = 2;
    to.port = 1;
    const OAnalogData* oldAnalog = to.analog.get();
    to.CopyFrom(from);
    EXPECT_EQ(to.name, "N");
    EXPECT_EQ(to.description, "D");
    EXPECT_EQ(to.canonicalType, com::VT_R8);
    EXPECT_EQ(to.accessRights, 3u);
    EXPECT_EQ(to.timestamp.ticks(), 1234u);
    EXPECT_EQ(to.scaled, 1u);
    // Each tag owns its analog data, so the copy must be a separate object with equal contents.
    EXPECT_NE(to.analog.get(), from.analog.get());
    // The new object is built while the old one still exists, so the two addresses differ.
    EXPECT_NE(to.analog.get(), oldAnalog);
    EXPECT_EQ(to.analog->euHigh, 55.0);
    EXPECT_EQ(to.value, com::Variant(2.5));
    EXPECT_EQ(to.strRange, "CAN Out");
    EXPECT_EQ(to.m_CANCH, 24);
    EXPECT_EQ(to.spare1, 11u);
    EXPECT_EQ(to.spare2, 12);
    EXPECT_EQ(to.spare3, 13);
    EXPECT_EQ(to.spare4, 14u);
    EXPECT_EQ(to._whichDeviceType, 3u);
    // Left as they were:
    EXPECT_EQ(to.quality, com::OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(to.strRange2, "CAN In");
    EXPECT_EQ(to.LoomCANPortNo, 2);
    EXPECT_EQ(to.port, 1);
    EXPECT_EQ(to.pGroup, &group);

    const OAnalogData* own = to.analog.get();
    // Copying a tag to itself returns early; otherwise the analog data would be replaced by an
    // equal object at another address.
    to.CopyFrom(to);
    EXPECT_EQ(to.analog.get(), own);
}

TEST(Tag, SetValueScales) {
    // One row per input type or exception. Scaled rows expect a double whatever the input type: I2
    // 200 gives 200 / 4 + 10 = 60. Results are not clamped: UI2 40000 gives 10010, far above
    // euHigh, and I4 -40 gives 0, below euLow.
    struct Case {
        const char* name;
        std::uint32_t scaled;
        // SetValue only checks whether this is VT_BOOL; the type of the input picks the
        // conversion.
        com::VARTYPE canonical;
        // 0x80 selects the square root curve: 100 gives 10 + 10 * 100 / 20 = 60.
        std::uint16_t flags;
        com::Variant in;
        com::Variant expected;
    };
    // euLow 10, euHigh 110, rawLow 0, rawHigh 400: linear v/4 + 10; square root
    // 10 + sqrt(v) * 100 / 20.
    const Case cases[] = {
        {"unscaled keeps the value", 0, com::VT_I2, 0, com::Variant(std::int16_t{200}), com::Variant(std::int16_t{200})},
        {"linear I2", 1, com::VT_I2, 0, com::Variant(std::int16_t{200}), com::Variant(60.0)},
        {"linear I4 negative", 1, com::VT_I4, 0, com::Variant(std::int32_t{-40}), com::Variant(0.0)},
        {"linear R4", 1, com::VT_R4, 0, com::Variant(100.0f), com::Variant(35.0)},
        {"linear R8", 1, com::VT_R8, 0, com::Variant(400.0), com::Variant(110.0)},
        {"linear UI1", 1, com::VT_UI1, 0, com::Variant(std::uint8_t{8}), com::Variant(12.0)},
        {"linear UI2", 1, com::VT_UI2, 0, com::Variant(std::uint16_t{40000}), com::Variant(10010.0)},
        {"linear UI4", 1, com::VT_UI4, 0, com::Variant(std::uint32_t{4000000000u}), com::Variant(1000000010.0)},
        {"square root", 1, com::VT_R8, 0x80, com::Variant(100.0), com::Variant(60.0)},
        {"square root of 0", 1, com::VT_I4, 0x80, com::Variant(std::int32_t{0}), com::Variant(10.0)},
        {"Boolean tags are never scaled", 1, com::VT_BOOL, 0, com::Variant(std::int16_t{200}),
         com::Variant(std::int16_t{200})},
        {"text is kept", 1, com::VT_BSTR, 0, com::Variant::text("t1232AB01"), com::Variant::text("t1232AB01")},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        OTag tag;
        tag.scaled = c.scaled;
        tag.canonicalType = c.canonical;
        tag.analog->euLow = 10;
        tag.analog->euHigh = 110;
        tag.analog->rawLow = 0;
        tag.analog->rawHigh = 400;
        tag.analog->flags = c.flags;
        EXPECT_EQ(tag.SetValue(c.in), 1);
        EXPECT_EQ(tag.value, c.expected);
    }
}

TEST(Ranges, NamesAndTagKinds) {
    EXPECT_EQ(GetRangeNum("CAN In"), 23);
    EXPECT_EQ(GetRangeNum("CAN Out"), 24);
    // 0 is a valid range number, so it cannot be used to mean "not found"; 25 has that role.
    EXPECT_EQ(GetRangeNum("Analog Input"), 0);
    EXPECT_EQ(GetRangeNum("End Command"), 25);  // the end marker is never a tag's range
    // The trailing space makes the name unknown: the comparison is exact and nothing is trimmed.
    EXPECT_EQ(GetRangeNum("CAN In "), 25);

    bool error = false;
    std::vector<std::int16_t> kinds;
    // Walks the list as a caller would: position 0 gives 23, 1 gives 24, and 2 gives kRangeEnd,
    // which stops the loop without an error.
    for (int i = 0; GetTagKind(kLoomCANDeviceId, i, error) != kRangeEnd; ++i) kinds.push_back(GetTagKind(kLoomCANDeviceId, i, error));
    EXPECT_EQ(kinds, (std::vector<std::int16_t>{23, 24}));
    EXPECT_FALSE(error);
    // Returns the same kRangeEnd as a normal end of list; only the error flag tells them apart.
    EXPECT_EQ(GetTagKind(kLoomCANDeviceId, 26, error), kRangeEnd);
    EXPECT_TRUE(error);
    // GetTagKind sets the flag but never clears it, so it has to be reset between calls.
    error = false;
    EXPECT_EQ(GetTagKind(kLoomCANDeviceId, -1, error), kRangeEnd);
    EXPECT_TRUE(error);
}

TEST(Doc, LiveDocumentFollowsTheLastOne) {
    {
        // The inner scope destroys this document before the last check, which would otherwise not
        // see the pointer being cleared.
        CDoc first;
        EXPECT_EQ(LiveDocument(), &first);
    }
    EXPECT_EQ(LiveDocument(), nullptr);
}

}  // namespace
}  // namespace loomcan::opc::tagdb
