// The .tdb file as a whole: exact bytes of what the server writes, what it reads, and
// every way a file is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loomcan/opc/tagdb/doc.h"
#include "tdb_test_files.h"
#include "test_support.h"

namespace loomcan::opc::tagdb {
namespace {

using testing::Bytes;
using testing::fromHex;

// A file that cannot be opened gives an empty string, which the callers' comparisons then report.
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
    // Both results are tested: without an opening fence, start + 7 wraps to 6 and end alone proves
    // nothing. The 7 is the length of the opening fence with its line break.
    if (start == std::string::npos || end == std::string::npos) return {};
    std::string hex;
    std::istringstream lines(page.substr(start + 7, end - start - 7));
    // A line without '#' is taken whole, since find then gives npos; the added space keeps the
    // bytes of adjacent lines apart.
    for (std::string line; std::getline(lines, line);) hex += line.substr(0, line.find('#')) + " ";
    return fromHex(hex);
}

LoadError load(CDoc& doc, const Bytes& b) { return LoadDocument(doc, b.v); }

// Ties three things to one another: the byte constant, the example in the format page and what a
// new document saves.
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
    // NewDocument sets only the port names, so this value comes from the defaults of OPort by way
    // of the file.
    EXPECT_EQ(loaded.ports[8]->setting2, 19200u);
    EXPECT_EQ(loaded.root.name, "Group");
    EXPECT_EQ(loaded.pDevices, nullptr);
}

// Checks the loaded tree field by field before the round trip, because two matching errors in
// reading and writing would still reproduce the bytes.
TEST(TdbFile, DeviceWithTwoTagsFullRecordsThenReferences) {
    const Bytes file = testing::deviceWithTwoTags();
    CDoc doc;
    ASSERT_EQ(load(doc, file), LoadError::None);
    ASSERT_EQ(doc.root.groups.size(), 1u);
    auto* device = DynamicDowncast<OLoomCANDevice>(doc.root.groups[0].get());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(doc.pDevices, device);
    // Neither parent nor pGroup is in the file; the load sets them from the nesting.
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
    // A plain group asks its parent for the device. The path is built from the top: nothing for
    // the root, then "LoomCAN_Port_49." and "Sub.".
    EXPECT_EQ(sub->GetDevice(), doc.root.groups[0].get());
    EXPECT_EQ(sub->GetPath(), "LoomCAN_Port_49.Sub.");
    // 255 is the first length that no longer fits the one-byte form, so the WORD form is read and
    // written here.
    EXPECT_EQ(doc.root.groups[0]->description.size(), 255u);
}

TEST(TdbFile, StrRangeDecidesTheRangeNumber) {
    struct Case { const char* range; std::uint32_t stored; std::int16_t loaded; };
    // The text wins over the stored number: 99 with "CAN In" loads as 23. Unknown or differently
    // cased text gives 25, and so does "End Command", because the search stops before that entry.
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
    // Lengths after the marker count 16-bit units, not bytes: the two units E9 and 20AC become
    // five UTF-8 bytes, and a surrogate pair counts as two. Later cases put the WORD and DWORD
    // length forms and a zero length behind the marker.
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
        // The smallest document: next device number 1, no ports, then the root with the name under
        // test, an empty description, next tag number 1, no tags and no sub-groups.
        file.newClass("CDoc").w(1).w(0).newClass("OTagGroup").append(c.text).text("").w(1).w(0).w(0);
        CDoc doc;
        ASSERT_EQ(load(doc, file), LoadError::None);
        EXPECT_EQ(doc.root.name, c.utf8);
    }
}

TEST(TdbFile, EveryTruncationIsRefused) {
    const Bytes file = testing::deviceWithTwoTags();
    // Each proper prefix is tried, from no bytes to all but the last; the full file is left out
    // because it loads.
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
        // OTagGroup has index 2, after CDoc; the groups themselves take later indexes without
        // changing that. Each group announces one child except the last, which ends the chain.
        b.classRef(2).text("g").text("").w(1).w(0).w(i + 1 < depth ? 1 : 0);
    }
    return b;
}

TEST(TdbFile, MalformedFilesAreRefused) {
    const auto empty = fromHex(testing::kEmptyDocumentHex);
    // Removes as many bytes as the last argument says and puts the new ones there; with the
    // default of 0 it only inserts. Working on a copy keeps the valid document intact for the next
    // case.
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes, std::size_t replace = 0) {
        std::vector<std::uint8_t> v = empty;
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + replace));
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
        return v;
    };
    // The offsets follow from the layout: the CDoc record takes 10 bytes, the device number 2 and
    // the port count 2, giving 14. The first port has an 11-byte class record and 25 bytes of
    // data, so the second starts at 50; eight ports of 27 bytes each lead to 266.
    constexpr std::size_t kFirstPort = 14;   // the first port's class record
    constexpr std::size_t kSecondPort = 50;  // the second port's class reference
    constexpr std::size_t kPortCount = 12;
    constexpr std::size_t kRootTag = 266;    // class tag OTagGroup
    // Guards the offsets: 02 is the low byte of the reference to OPort, class index 2, and the
    // class name starts six bytes into a full record.
    ASSERT_EQ(empty[kSecondPort], 0x02);
    ASSERT_EQ(empty[kRootTag + 6], 'O');

    struct Case { const char* name; std::vector<std::uint8_t> bytes; LoadError error; };
    const std::string name64(64, 'A');
    Bytes longName;
    longName.w(0xFFFF).w(1).w(64).raw(name64);
    // The record is well formed but has a canonical type of 0x2003, VT_ARRAY with VT_I4. It fails
    // for its meaning, not its layout, hence the other error code.
    Bytes nonArrayTag = testing::fileStart();
    nonArrayTag.w(1).newClass("OLoomCANDevice").d(0).b(0).b(0).d(0).d(0).newClass("OLoomCANDeviceParams").d(0x4000).w(3);
    nonArrayTag.classRef(4).text("d").text("").w(1).w(1).newClass("OTag").text("t").text("").d(0).w(0x2003).d(1);
    nonArrayTag.newClass("OAnalogData", 2).append(testing::analogData()).w(0);
    // When the second port is due, CDoc is 1, OPort 2 and the first port object 3. So 0x8005 is
    // out of range, 0x8001 names a class that is no OPort, and 0x0003 and 0 lack the class flag.
    // In the 16-bit text case the letters COM1 that follow are read as the DWORD length, far
    // beyond the file. Nesting of 40 is refused and 20 accepted, so the limit lies between.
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
    // The document still holds nine ports here, so the failing load has to clear them.
    EXPECT_EQ(LoadDocumentFile(loaded, dir + "/no_such_file.tdb"), LoadError::FailedToOpenDocument);
    EXPECT_TRUE(loaded.ports.empty());
    EXPECT_FALSE(SaveDocumentFile(doc, dir + "/no_such_dir/x.tdb"));
    std::remove(path.c_str());
}

// Saving in a directory others may write: the document goes to a new file of a random name,
// never through anything planted at a name, and the file keeps its mode.
class TdbSave : public ::testing::Test {
protected:
    // The process number keeps concurrent runs apart; leftovers are removed first because mkdir
    // fails on an existing directory.
    void SetUp() override {
        m_dir = loomcan::testing::scratchDirectory() + "/save-" + std::to_string(::getpid());
        std::filesystem::remove_all(m_dir);
        ASSERT_EQ(::mkdir(m_dir.c_str(), 0700), 0);
        m_doc.NewDocument();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir)) names.push_back(e.path().filename());
        // directory_iterator gives no fixed order, so the names are sorted for comparison with
        // literal lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string contents(const std::string& path) const { return loomcan::testing::readFile(path); }
    std::string saved() {
        const auto b = SaveDocument(m_doc);
        return std::string(b.begin(), b.end());
    }

    std::string m_dir;
    CDoc m_doc;
};

TEST_F(TdbSave, PlantedLinksAreNeverWrittenThrough) {
    const std::string target = m_dir + "/plant.tdb", victim = m_dir + "/victim.txt";
    struct Case {
        const char* what;
        std::string link;                // where a link to the victim is planted
        std::vector<std::string> after;  // the directory afterwards
    };
    // The link at the file's own name is replaced by a regular file, while the one beside it
    // remains, which is why the second case lists three entries.
    const Case cases[] = {
        {"nothing planted", "", {"plant.tdb", "victim.txt"}},
        {"a link at the temporary name of old", target + ".tmp", {"plant.tdb", "plant.tdb.tmp", "victim.txt"}},
        {"a link at the file's own name", target, {"plant.tdb", "victim.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_dir);
        ASSERT_EQ(::mkdir(m_dir.c_str(), 0700), 0);
        std::ofstream(victim) << "victim";
        if (!c.link.empty()) {
            ASSERT_EQ(::symlink(victim.c_str(), c.link.c_str()), 0);
        }
        ASSERT_TRUE(SaveDocumentFile(m_doc, target));
        EXPECT_EQ(contents(victim), "victim");
        struct stat st {};
        // lstat looks at the name itself; stat would follow a link and report the victim's regular
        // file.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(contents(target), saved());
        EXPECT_EQ(entries(), c.after);  // no temporary left behind, the planted link untouched
    }
}

TEST_F(TdbSave, TheFileKeepsItsMode) {
    const std::string target = m_dir + "/plant.tdb";
    struct Case {
        mode_t mode;  // the existing file's, or 0 for none
        mode_t umask;
        mode_t after;
    };
    // An existing file's mode is kept whatever the umask, even when read-only or with the
    // set-group-ID bit. Without one, 0666 less the umask applies: 022 gives 0644 and 077 gives
    // 0600.
    const Case cases[] = {
        {0600, 022, 0600},   {0640, 077, 0640}, {0644, 077, 0644}, {0444, 022, 0444},
        {02660, 022, 02660}, {0, 022, 0644},    {0, 077, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " umask " + std::to_string(c.umask));
        ::unlink(target.c_str());
        if (c.mode != 0) {
            std::ofstream(target) << "old";
            // Set explicitly, because the mode that ofstream creates is subject to the umask of
            // the test run.
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        }
        // The umask belongs to the whole process, so it is put back before the assertion, which
        // can leave the function early.
        const mode_t before = ::umask(c.umask);
        const bool ok = SaveDocumentFile(m_doc, target);
        ::umask(before);
        ASSERT_TRUE(ok);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(contents(target), saved());
    }
}

// A save that cannot be completed (here: the file size limit stops the write) leaves the
// old file and nothing else.
TEST_F(TdbSave, AFailedSaveLeavesTheFileAsItWas) {
    const std::string target = m_dir + "/plant.tdb";
    std::ofstream(target) << "the old configuration";
    // Runs in a child process so that the ignored signal and the size limit do not reach the other
    // tests.
    const int status = loomcan::testing::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write past 100 bytes fails instead of ending the process; the
        // new document is 294 bytes long.
        const rlimit limit{100, 100};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        // The save is expected to fail, so failure gives 0, success 1 and a limit that could not
        // be set 3.
        return SaveDocumentFile(m_doc, target) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(target), "the old configuration");
    EXPECT_EQ(entries(), std::vector<std::string>{"plant.tdb"});
    EXPECT_FALSE(SaveDocumentFile(m_doc, m_dir + "/no_such_dir/x.tdb"));
    EXPECT_FALSE(SaveDocumentFile(m_doc, m_dir + "/"));
    EXPECT_EQ(entries(), std::vector<std::string>{"plant.tdb"});
}

// Root saving another user's file in a shared (sticky, world-writable) directory where that
// user planted a link at the old temporary name: the victim stays as it was, and the file
// keeps its owner and mode.
TEST(TdbSaveAsRoot, AnotherUsersFileKeepsItsOwnerAndNoLinkIsFollowed) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to act as a second user";
    }
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char made[] = "/tmp/loomcan-shared.XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string dir = made;
    // mkdtemp creates the directory with mode 0700; it has to be opened for the second user, with
    // the sticky bit of a shared directory.
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    const std::string victim = dir + "/victim.txt", target = dir + "/plant.tdb";
    std::ofstream(victim) << "victim";
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    // User 65534 creates the target under umask 077, hence the mode 0600 expected later, and
    // plants the link at the .tmp name. The save below runs as root.
    const int planted = loomcan::testing::runProgram(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
         "umask 077 && echo mine > '" + target + "' && ln -s '" + victim + "' '" + target + ".tmp'"});
    ASSERT_EQ(planted, 0);
    CDoc doc;
    doc.NewDocument();
    EXPECT_TRUE(SaveDocumentFile(doc, target));
    EXPECT_EQ(loomcan::testing::readFile(victim), "victim");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Root writes the new file, so without handing it back to its owner these would be 0.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto bytes = SaveDocument(doc);
    EXPECT_EQ(loomcan::testing::readFile(target), std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(::lstat((target + ".tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    std::filesystem::remove_all(dir);
}

// The fuzz target's seeds are the test files.
TEST(TdbFile, FuzzSeedsAreTheTestFiles) {
    struct Case { const char* file; std::vector<std::uint8_t> bytes; };
    const Case cases[] = {{"empty.tdb", fromHex(testing::kEmptyDocumentHex)},
                          {"two_tags.tdb", testing::deviceWithTwoTags().v},
                          {"every_kind.tdb", testing::everyKind().v}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Changing one of the test files means renewing its seed, or this comparison fails.
        const std::string seed = readSource(std::string("tests/fuzz/tdb_seeds/") + c.file);
        EXPECT_EQ(std::vector<std::uint8_t>(seed.begin(), seed.end()), c.bytes);
    }
}

}  // namespace
}  // namespace loomcan::opc::tagdb
