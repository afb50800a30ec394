// The .tdb file as a whole: exact bytes of what the server writes, what it reads, and
// every way a file is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "loomcan/opc/tagdb/doc.h"
#include "tdb_test_files.h"

namespace loomcan::opc::tagdb {
namespace {

using testing::Bytes;
using testing::fromHex;

std::string readSource(const std::string& relative) {
    std::ifstream in(std::string(LOOMCAN_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes of the first ```hex block of a page, comments after '#' left out.
std::vector<std::uint8_t> hexBlockOf(const std::string& page) {
    const auto start = page.find("```hex\n");
    const auto end = page.find("```", start + 7);
    if (start == std::string::npos || end == std::string::npos) return {};
    std::string hex;
    std::istringstream lines(page.substr(start + 7, end - start - 7));
    for (std::string line; std::getline(lines, line);) hex += line.substr(0, line.find('#')) + " ";
    return fromHex(hex);
}

LoadError load(CDoc& doc, const Bytes& b) { return LoadDocument(doc, b.v); }

TEST(TdbFile, NewEmptyDocumentIsTheDocumentedExample) {
    const auto expected = fromHex(testing::kEmptyDocumentHex);
    ASSERT_EQ(expected.size(), 294u);
    EXPECT_EQ(hexBlockOf(readSource("docs/formats/tdb.md")), expected);

    CDoc doc;
    doc.NewDocument();
    EXPECT_EQ(SaveDocument(doc), expected);

    CDoc loaded;
    ASSERT_EQ(LoadDocument(loaded, expected), LoadError::None);
    ASSERT_EQ(loaded.ports.size(), 9u);
    EXPECT_EQ(loaded.ports[8]->name, "COM9");
    EXPECT_EQ(loaded.ports[8]->setting2, 19200u);
    EXPECT_EQ(loaded.root.name, "Group");
    EXPECT_EQ(loaded.pDevices, nullptr);
}

TEST(TdbFile, DeviceWithTwoTagsFullRecordsThenReferences) {
    const Bytes file = testing::deviceWithTwoTags();
    CDoc doc;
    ASSERT_EQ(load(doc, file), LoadError::None);
    ASSERT_EQ(doc.root.groups.size(), 1u);
    auto* device = DynamicDowncast<OLoomCANDevice>(doc.root.groups[0].get());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(doc.pDevices, device);
    EXPECT_EQ(device->parent, &doc.root);
    EXPECT_EQ(device->name, "LoomCAN_Port_03");
    EXPECT_EQ(device->portNo, 3);
    EXPECT_EQ(device->baudIndex, 6);
    EXPECT_EQ(device->accCodeValue(), 0x44332211u);
    EXPECT_EQ(device->accMaskValue(), 0xFFFFFFFFu);
    EXPECT_EQ(device->params.nID, 0x4000u);
    EXPECT_EQ(device->params.deviceKind, 3u);
    EXPECT_EQ(device->nextTagNumber, 3);
    ASSERT_EQ(device->tags.size(), 2u);
    auto* in = DynamicDowncast<OLoomCANTag>(device->tags[0].get());
    auto* out = DynamicDowncast<OLoomCANTag>(device->tags[1].get());
    ASSERT_TRUE(in && out);
    EXPECT_EQ(in->name, "CAN_Tag1");
    EXPECT_EQ(in->m_CANCH, 23);
    EXPECT_EQ(in->pGroup, device);
    EXPECT_EQ(in->canonicalType, com::VT_BSTR);
    EXPECT_EQ(in->value.vt(), com::VT_BSTR);  // the empty value of its canonical type
    EXPECT_EQ(in->quality, com::OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(out->name, "CAN_Tag2");
    EXPECT_EQ(out->m_CANCH, 24);
    EXPECT_EQ(out->port, 7);
    EXPECT_EQ(out->scaled, 1u);
    EXPECT_EQ(out->accessRights, 3u);
    EXPECT_EQ(out->value.vt(), com::VT_R8);
    EXPECT_EQ(out->analog->euHigh, 100.0);
    EXPECT_EQ(out->analog->flags, 0x80);
    EXPECT_EQ(out->analog->units, "V");

    // Writing the same tree gives the same bytes (references where the classes repeat).
    EXPECT_EQ(SaveDocument(doc), file.v);
}

TEST(TdbFile, EveryRecordKindLoadsAndSavesByteForByte) {
    const Bytes file = testing::everyKind();
    CDoc doc;
    ASSERT_EQ(load(doc, file), LoadError::None);
    EXPECT_EQ(SaveDocument(doc), file.v);

    ASSERT_EQ(doc.root.groups.size(), 2u);
    auto* module = DynamicDowncast<ODevice>(doc.root.groups[1].get());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->params.boards[0].entries.size(), 2u);
    EXPECT_EQ(module->params.boards[0].entries[1][10], 21);
    auto* rs485 = DynamicDowncast<ORS485Tag>(module->tags[0].get());
    ASSERT_NE(rs485, nullptr);
    EXPECT_EQ(rs485->rangeNumber, 2u);
    EXPECT_EQ(rs485->pGroup, module);
    auto* sub = doc.root.groups[0]->groups[0].get();
    EXPECT_EQ(sub->parent, doc.root.groups[0].get());
    EXPECT_EQ(sub->tags[0]->pGroup, sub);
    EXPECT_EQ(sub->GetDevice(), doc.root.groups[0].get());
    EXPECT_EQ(sub->GetPath(), "LoomCAN_Port_49.Sub.");
    EXPECT_EQ(doc.root.groups[0]->description.size(), 255u);
}

TEST(TdbFile, StrRangeDecidesTheRangeNumber) {
    struct Case { const char* range; std::uint32_t stored; std::int16_t loaded; };
    const Case cases[] = {{"CAN Out", 23, 24}, {"CAN In", 99, 23}, {"No such range", 23, 25},
                          {"can in", 23, 25}, {"End Command", 23, 25}, {"Analog Input", 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        CDoc doc;
        ASSERT_EQ(load(doc, testing::deviceWithTwoTags(c.range, c.stored)), LoadError::None);
        EXPECT_EQ(static_cast<OLoomCANTag&>(*doc.root.groups[0]->tags[0]).m_CANCH, c.loaded);
    }
}

// The root's name written as 16-bit text: FF, FFFE, then the length in characters.
TEST(TdbFile, SixteenBitTextBecomesUtf8) {
    struct Case { const char* name; Bytes text; std::string utf8; };
    const Case cases[] = {
        {"ascii", Bytes{}.b(0xFF).w(0xFFFE).b(3).w('C').w('A').w('N'), "CAN"},
        {"accented", Bytes{}.b(0xFF).w(0xFFFE).b(2).w(0xE9).w(0x20AC), "\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", Bytes{}.b(0xFF).w(0xFFFE).b(2).w(0xD83D).w(0xDE00), "\xF0\x9F\x98\x80"},
        {"lone surrogate", Bytes{}.b(0xFF).w(0xFFFE).b(1).w(0xD800), "\xEF\xBF\xBD"},
        {"word length", Bytes{}.b(0xFF).w(0xFFFE).b(0xFF).w(1).w('x'), "x"},
        {"dword length", Bytes{}.b(0xFF).w(0xFFFE).b(0xFF).w(0xFFFF).d(1).w('y'), "y"},
        {"empty", Bytes{}.b(0xFF).w(0xFFFE).b(0), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        file.newClass("CDoc").w(1).w(0).newClass("OTagGroup").append(c.text).text("").w(1).w(0).w(0);
        CDoc doc;
        ASSERT_EQ(load(doc, file), LoadError::None);
        EXPECT_EQ(doc.root.name, c.utf8);
    }
}

TEST(TdbFile, EveryTruncationIsRefused) {
    const Bytes file = testing::deviceWithTwoTags();
    for (std::size_t n = 0; n < file.v.size(); ++n) {
        CDoc doc;
        ASSERT_EQ(LoadDocument(doc, std::span(file.v.data(), n)), LoadError::UnexpectedFileFormat) << n;
        EXPECT_TRUE(doc.root.groups.empty() && doc.ports.empty());
    }
}

// A file whose nesting of groups is `depth` deep below the root.
Bytes nestedGroups(int depth) {
    Bytes b;
    b.newClass("CDoc").w(1).w(0).newClass("OTagGroup").text("Group").text("").w(1).w(0).w(1);
    for (int i = 0; i < depth; ++i) {
        b.classRef(2).text("g").text("").w(1).w(0).w(i + 1 < depth ? 1 : 0);
    }
    return b;
}

TEST(TdbFile, MalformedFilesAreRefused) {
    const auto empty = fromHex(testing::kEmptyDocumentHex);
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes, std::size_t replace = 0) {
        std::vector<std::uint8_t> v = empty;
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + replace));
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        return v;
    };
    constexpr std::size_t kFirstPort = 14;   // the first port's class record
    constexpr std::size_t kSecondPort = 50;  // the second port's class reference
    constexpr std::size_t kPortCount = 12;
    constexpr std::size_t kRootTag = 266;    // class tag OTagGroup
    ASSERT_EQ(empty[kSecondPort], 0x02);
    ASSERT_EQ(empty[kRootTag + 6], 'O');

    struct Case { const char* name; std::vector<std::uint8_t> bytes; LoadError error; };
    const std::string name64(64, 'A');
    Bytes longName;
    longName.w(0xFFFF).w(1).w(64).raw(name64);
    Bytes nonArrayTag = testing::fileStart();
    nonArrayTag.w(1).newClass("OLoomCANDevice").d(0).b(0).b(0).d(0).d(0).newClass("OLoomCANDeviceParams").d(0x4000).w(3);
    nonArrayTag.classRef(4).text("d").text("").w(1).w(1).newClass("OTag").text("t").text("").d(0).w(0x2003).d(1);
    nonArrayTag.newClass("OAnalogData", 2).append(testing::analogData()).w(0);
    const Case cases[] = {
        {"unknown class", patched(kFirstPort + 10, {'x'}, 1), LoadError::UnexpectedFileFormat},
        {"class name of 64 characters", patched(kFirstPort, longName.v, 11), LoadError::UnexpectedFileFormat},
        {"class index not read yet", patched(kSecondPort, {0x05, 0x80}, 2), LoadError::UnexpectedFileFormat},
        {"class index 0", patched(kSecondPort, {0x00, 0x80}, 2), LoadError::UnexpectedFileFormat},
        {"big class index not read yet", patched(kSecondPort, {0xFF, 0x7F, 0x02, 0x00, 0x00, 0x81}, 2),
         LoadError::UnexpectedFileFormat},
        {"wrong class at a class tag", patched(kRootTag, {0x02, 0x80}, 15), LoadError::UnexpectedFileFormat},
        {"wrong class in the port list", patched(kSecondPort, {0x01, 0x80}, 2), LoadError::UnexpectedFileFormat},
        {"a port where the document's class belongs", patched(0, Bytes{}.newClass("OPort").v, 10),
         LoadError::UnexpectedFileFormat},
        {"object reference in a list", patched(kSecondPort, {0x03, 0x00}, 2), LoadError::UnexpectedFileFormat},
        {"no object in a list", patched(kSecondPort, {0x00, 0x00}, 2), LoadError::UnexpectedFileFormat},
        {"count beyond the bytes left", patched(kPortCount, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 2),
         LoadError::UnexpectedFileFormat},
        {"text beyond the bytes left", patched(kFirstPort + 11, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 1),
         LoadError::UnexpectedFileFormat},
        {"16-bit text beyond the bytes left", patched(kFirstPort + 11, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, 1),
         LoadError::UnexpectedFileFormat},
        {"groups nested too deep", nestedGroups(40).v, LoadError::UnexpectedFileFormat},
        {"groups nested deep but not too deep", nestedGroups(20).v, LoadError::None},
        {"a canonical type without an empty value", nonArrayTag.v, LoadError::FailedToOpenDocument},
        {"empty file", {}, LoadError::UnexpectedFileFormat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDoc doc;
        EXPECT_EQ(LoadDocument(doc, c.bytes), c.error);
    }
    EXPECT_STREQ(LoadErrorMessage(LoadError::UnexpectedFileFormat), "Unexpected file format.");
    EXPECT_STREQ(LoadErrorMessage(LoadError::FailedToOpenDocument), "Failed to open document.");
}

TEST(TdbFile, FilesOnDisk) {
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "/tdbfile_test.tdb";
    CDoc doc;
    doc.NewDocument();
    ASSERT_TRUE(SaveDocumentFile(doc, path));
    CDoc loaded;
    EXPECT_EQ(LoadDocumentFile(loaded, path), LoadError::None);
    EXPECT_EQ(loaded.ports.size(), 9u);
    EXPECT_EQ(LoadDocumentFile(loaded, dir + "/no_such_file.tdb"), LoadError::FailedToOpenDocument);
    EXPECT_TRUE(loaded.ports.empty());
    EXPECT_FALSE(SaveDocumentFile(doc, dir + "/no_such_dir/x.tdb"));
    std::remove(path.c_str());
}

// The fuzz target's seeds are the test files.
TEST(TdbFile, FuzzSeedsAreTheTestFiles) {
    struct Case { const char* file; std::vector<std::uint8_t> bytes; };
    const Case cases[] = {{"empty.tdb", fromHex(testing::kEmptyDocumentHex)},
                          {"two_tags.tdb", testing::deviceWithTwoTags().v},
                          {"every_kind.tdb", testing::everyKind().v}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string seed = readSource(std::string("tests/fuzz/tdb_seeds/") + c.file);
        EXPECT_EQ(std::vector<std::uint8_t>(seed.begin(), seed.end()), c.bytes);
    }
}

}  // namespace
}  // namespace loomcan::opc::tagdb
