// vestrel-tdb and its JSON form: round trips through JSON keep every byte, and the program's
// exit status tells a bad file from bad arguments.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loomcan/opc/tagdb/ranges.h"
#include "tdb_json.h"
#include "tdb_test_files.h"

namespace loomcan::opc::tagdb {
namespace {

// Everything a test looks at after one run. The initial -1 can't be mistaken for one of the
// program's own exit statuses 0, 1 and 2.
struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Binary mode keeps every byte as it is on disk. A file that can't be opened reads as an empty
// string, not as an error, so the tests check the exit status before they compare files.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is closed and its data written out at the end of the statement,
// before a later run() opens the file. An existing file is replaced.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bytesOf(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

class VestrelTdb : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart. The tests of one process
    // use the same directory one after the other, which is why TearDown removes it.
    std::string dir = ::testing::TempDir() + "/vestrel_tdb_" + std::to_string(::getpid());
    // create_directories returns false for a directory that is already there; the second check
    // lets that case pass.
    void SetUp() override { ASSERT_TRUE(std::filesystem::create_directories(dir) || std::filesystem::is_directory(dir)); }
    void TearDown() override {
        // With an error_code, remove_all reports a failure instead of throwing, so a failed
        // clean-up doesn't fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    // The shell splits `args`, so callers put paths in single quotes. Both output files have fixed
    // names and are overwritten by the next run, so their contents are read into the result before
    // returning.
    ProgramRun run(const std::string& args) const {
        const std::string out = path("stdout"), err = path("stderr");
        const std::string command = std::string(VESTREL_TDB) + " " + args + " >'" + out + "' 2>'" + err + "'";
        // std::system gives a wait status, not an exit code: on Linux an exit status of 2 arrives
        // as 512, and WEXITSTATUS takes the 2 out again. When the shell couldn't be started or
        // didn't exit normally, the result is -1.
        const int raw = std::system(command.c_str());
        return ProgramRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
    }
};

TEST_F(VestrelTdb, NewDumpBuildGivesTheSameBytes) {
    ASSERT_EQ(run("new '" + path("a.tdb") + "'").status, 0);
    // Comparing with fixed bytes ties the round trip to a known file; the last comparison alone
    // would also pass if `new` wrote something wrong that dump and build carried along faithfully.
    EXPECT_EQ(readFile(path("a.tdb")), bytesOf(testing::fromHex(testing::kEmptyDocumentHex)));
    const ProgramRun dumped = run("dump '" + path("a.tdb") + "'");
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    const Json json = Json::parse(dumped.out);
    EXPECT_EQ(json["ports"][0]["name"], "COM1");
    EXPECT_EQ(json["ports"][0]["settings"], Json::parse("[1, 19200, 8, 0, 2, 0, 0]"));
    EXPECT_EQ(json["root"]["name"], "Group");
    // The captured output goes back in unedited, so dump must print nothing but the JSON on
    // standard output.
    writeFile(path("a.json"), dumped.out);
    ASSERT_EQ(run("build '" + path("a.json") + "' -o '" + path("b.tdb") + "'").status, 0);
    EXPECT_EQ(readFile(path("b.tdb")), readFile(path("a.tdb")));
}

TEST_F(VestrelTdb, EveryRecordKindThroughJsonAndCopy) {
    const std::string file = bytesOf(testing::everyKind().v);
    writeFile(path("every.tdb"), file);
    // copy loads and saves without going through JSON. If this step fails, the fault is in loading
    // or saving; if only the later comparison fails, it is in the JSON conversion.
    ASSERT_EQ(run("copy '" + path("every.tdb") + "' '" + path("copy.tdb") + "'").status, 0);
    EXPECT_EQ(readFile(path("copy.tdb")), file);

    const ProgramRun dumped = run("dump '" + path("every.tdb") + "'");
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    const Json json = Json::parse(dumped.out);
    const Json& device = json["root"]["groups"][0];
    EXPECT_EQ(device["class"], "OLoomCANDevice");
    EXPECT_EQ(device["accCode"], Json::parse("[1, 2, 3, 4]"));
    EXPECT_EQ(device["tags"][0]["m_CANCH"], 24);
    EXPECT_EQ(device["tags"][0]["analog"]["units"], "mA");
    const Json& module = json["root"]["groups"][1];
    EXPECT_EQ(module["class"], "ODevice");
    // Legacy records list their fields by position, not by key: the third entry is a nested record
    // that carries its own class name.
    EXPECT_EQ(module["fields"][2]["class"], "ODeviceParams");
    EXPECT_EQ(module["tags"][0]["class"], "ORS485Tag");
    EXPECT_EQ(module["tags"][0]["fields"][1], "Digital Input");
    writeFile(path("every.json"), dumped.out);
    ASSERT_EQ(run("build '" + path("every.json") + "' -o '" + path("built.tdb") + "'").status, 0);
    EXPECT_EQ(readFile(path("built.tdb")), file);
}

TEST_F(VestrelTdb, ExitStatus) {
    writeFile(path("junk.tdb"), "not a configuration");
    writeFile(path("bad.json"), "{\"root\": ");
    // This file and the next are well-formed JSON, so the parser accepts them and the conversion
    // to a document must refuse them: one for a key it doesn't know, one because 300 doesn't fit
    // the single byte of portNo.
    writeFile(path("unknown.json"), R"({"root": {"groups": [{"portNo": 1, "colour": "red"}]}})");
    writeFile(path("range.json"), R"({"root": {"groups": [{"portNo": 300}]}})");
    // `err` is a part of the expected message. An empty one is found in every text, so those rows
    // check the status alone.
    struct Case { std::string args; int status; const char* err; };
    // bad.json appears twice on purpose. Without -o the argument parser refuses the command before
    // the file is opened, giving 2; with -o the file is read and found broken, giving 1.
    const Case cases[] = {
        {"--help", 0, ""},
        {"", 2, ""},
        {"frobnicate x", 2, ""},
        {"dump", 2, ""},
        {"build '" + path("bad.json") + "'", 2, ""},
        {"dump '" + path("junk.tdb") + "'", 1, "Unexpected file format."},
        {"copy '" + path("junk.tdb") + "' '" + path("out.tdb") + "'", 1, "Unexpected file format."},
        {"dump '" + path("missing.tdb") + "'", 1, "Failed to open document."},
        {"build '" + path("bad.json") + "' -o '" + path("out.tdb") + "'", 1, "bad.json"},
        {"build '" + path("unknown.json") + "' -o '" + path("out.tdb") + "'", 1, "unknown key \"colour\""},
        {"build '" + path("range.json") + "' -o '" + path("out.tdb") + "'", 1, "portNo: out of range"},
        {"new '" + path("no/such/dir.tdb") + "'", 1, "Failed to save document."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Help goes to standard output, not standard error, and includes the footer that explains the
    // statuses.
    EXPECT_NE(run("--help").out.find("Exit status"), std::string::npos);
}

// Doubles that JSON has no number for (infinities and NaNs with any sign and payload, as a
// fuzzed or foreign file holds them): dump writes them as texts, build reads them back, and
// the file comes back byte for byte.
TEST_F(VestrelTdb, EveryDoubleSurvivesDumpAndBuild) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Builds a double from its exact bits, the way to get a NaN with a chosen sign and payload.
    const auto bits = [](std::uint64_t b) { return std::bit_cast<double>(b); };
    struct Case {
        const char* name;
        double values[5];      // spare, euLow, euHigh, rawLow, rawHigh
        const char* texts[5];  // as dump writes them (nullptr: a JSON number)
    };
    // Only the bits 0x7FF8000000000000 are written as plain "NaN"; setting the sign bit, as in
    // 0xFFF8000000000000, already calls for the long form. -0.0 and 5e-324, the smallest positive
    // double, stay JSON numbers, so their text must keep the sign and the last bit.
    const Case cases[] = {
        {"infinities", {kInf, -kInf, 1.5, -0.0, 5e-324}, {"Infinity", "-Infinity", nullptr, nullptr, nullptr}},
        {"quiet NaN", {bits(0x7FF8000000000000), 0.0, 10.0, 0.0, 1000.0}, {"NaN", nullptr, nullptr, nullptr, nullptr}},
        {"NaNs with sign and payload",
         {bits(0xFFF8000000000000), bits(0x7FF0000000000001), bits(0x7FF8DEADBEEF0001), bits(0xFFFFFFFFFFFFFFFF),
          -kInf},
         {"NaN(0xfff8000000000000)", "NaN(0x7ff0000000000001)", "NaN(0x7ff8deadbeef0001)", "NaN(0xffffffffffffffff)",
          "-Infinity"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CDoc doc;
        auto device = std::make_unique<OLoomCANDevice>();
        auto tag = std::make_unique<OLoomCANTag>();
        // The number and the range texts must agree, because loading recomputes m_CANCH from
        // strRange.
        tag->m_CANCH = kRangeCanIn;
        tag->strRange = tag->strRange2 = std::string(RangeName(kRangeCanIn));
        OAnalogData& a = *tag->analog;
        // Same order as `values`, `texts` and `keys`; the loops pair them by index.
        double* fields[] = {&a.spare, &a.euLow, &a.euHigh, &a.rawLow, &a.rawHigh};
        for (int i = 0; i < 5; ++i) *fields[i] = c.values[i];
        // The two deadbands get special values as well, but only the byte comparison at the end
        // covers them.
        a.deadband = c.values[0];
        a.logDeadband = c.values[4];
        device->InsertTagByName(std::move(tag));
        doc.root.groups.push_back(std::move(device));
        const auto file = SaveDocument(doc);
        writeFile(path("doubles.tdb"), bytesOf(file));

        const ProgramRun dumped = run("dump '" + path("doubles.tdb") + "'");
        ASSERT_EQ(dumped.status, 0) << dumped.err;
        // The JSON library writes an infinity or a NaN stored as a number as null, which would
        // lose its bits. A null here means a double was not turned into a text.
        EXPECT_EQ(dumped.out.find("null"), std::string::npos) << dumped.out;
        // Taken as a copy, since the parsed document is a temporary that is gone after this
        // statement.
        const Json analog = Json::parse(dumped.out)["root"]["groups"][0]["tags"][0]["analog"];
        const char* keys[] = {"spare", "euLow", "euHigh", "rawLow", "rawHigh"};
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(keys[i]);
            if (c.texts[i] != nullptr)
                EXPECT_EQ(analog[keys[i]], c.texts[i]);
            else
                EXPECT_TRUE(analog[keys[i]].is_number());
        }
        writeFile(path("doubles.json"), dumped.out);
        const ProgramRun built = run("build '" + path("doubles.json") + "' -o '" + path("built.tdb") + "'");
        ASSERT_EQ(built.status, 0) << built.err;
        // Bytes are compared, not values: a NaN is unequal even to itself, and 0.0 equals -0.0.
        EXPECT_EQ(readFile(path("built.tdb")), bytesOf(file));
    }
}

TEST(TdbJson, TextsThatAreNoDoubleAreRefused) {
    struct Case {
        const char* value;
        const char* error;
    };
    // The spelling must match exactly, and the long form needs 16 digits; the rows here have 4 and
    // 17. 0x3ff0000000000000 is 1.0 and 0x7ff0000000000000 is infinity, so both are well written
    // but not NaNs. The j in the raw strings is needed because the text itself contains a
    // parenthesis followed by a quote.
    const Case cases[] = {
        {R"("nan")", "expected a number"},
        {R"("Inf")", "expected a number"},
        {R"j("NaN(0x7ff8)")j", "expected a number"},
        {R"j("NaN(0x7ff80000000000000)")j", "expected a number"},
        {R"j("NaN(0x7ff800000000000g)")j", "not a hex digit"},
        {R"j("NaN(0x3ff0000000000000)")j", "are not a NaN"},
        {R"j("NaN(0x7ff0000000000000)")j", "are not a NaN"},
        {"null", "expected a number"},
        {"[1]", "expected a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        CDoc doc;
        // The value goes in as it stands; text cases bring their own quotes, so null and [1] can
        // be tried too.
        const std::string json =
            std::string(R"({"root": {"groups": [{"tags": [{"analog": {"euLow": )") + c.value + "}}]}]}}";
        try {
            DocumentFromJson(Json::parse(json), doc);
            ADD_FAILURE() << "accepted";
        } catch (const JsonFormatError& e) {
            // The message must name the key as well as the reason, so that a user can find the
            // place in a large file.
            EXPECT_NE(std::string(e.what()).find("euLow"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// A device whose acceptance code and mask are left out hears every identifier, as a new
// device from the device dialog does: code 00 00 00 00, mask FF FF FF FF in the file.
TEST_F(VestrelTdb, LeftOutAcceptanceFilterPassesEverything) {
    struct Case {
        const char* name;
        std::string keys;    // accCode/accMask given in the JSON
        std::string filter;  // the device record's eight filter bytes
    };
    // The length 8 is given because a string built from a plain literal ends at its first zero
    // byte, which would leave the first filter empty.
    const Case cases[] = {
        {"both left out", "", std::string("\0\0\0\0\xFF\xFF\xFF\xFF", 8)},
        {"code given", R"("accCode": [1, 2, 3, 4], )", std::string("\1\2\3\4\xFF\xFF\xFF\xFF", 8)},
        {"both given", R"("accCode": [1, 2, 3, 4], "accMask": [0, 0, 0, 0], )", std::string("\1\2\3\4\0\0\0\0", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The README's minimal configuration.
        writeFile(path("minimal.json"),
                  R"({"root": {"groups": [{"class": "OLoomCANDevice", "name": "LoomCAN_Port_03", )" + c.keys +
                      R"("portNo": 3, "baudIndex": 6, "tags": [{"name": "CAN_Tag1",
            "strRange": "CAN In", "strRange2": "CAN In", "_whichDeviceType": 3, "canonicalType": 8}]}]}})");
        const ProgramRun built = run("build '" + path("minimal.json") + "' -o '" + path("minimal.tdb") + "'");
        ASSERT_EQ(built.status, 0) << built.err;
        // Class name, DWORD simulate, BYTE portNo, BYTE baudIndex, then the filter.
        const std::string record = std::string("OLoomCANDevice") + std::string("\0\0\0\0\3\6", 6) + c.filter;
        // Searching for the record avoids depending on what precedes it in the file; the class
        // name in front pins the match to the device.
        EXPECT_NE(readFile(path("minimal.tdb")).find(record), std::string::npos);
    }
}

TEST(TdbJson, LeftOutKeysTakeInitialValues) {
    CDoc doc;
    DocumentFromJson(Json::parse(R"({"root": {"groups": [{"class": "OLoomCANDevice", "portNo": 5,
        "tags": [{"name": "T", "strRange": "CAN Out"}]}]}})"), doc);
    EXPECT_EQ(doc.nextDeviceNumber, 1);
    EXPECT_TRUE(doc.ports.empty());
    auto* device = DynamicDowncast<OLoomCANDevice>(doc.root.groups.at(0).get());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->name, "LoomCAN_Port");
    EXPECT_EQ(device->portNo, 5);
    EXPECT_EQ(device->params.nID, 0x4000u);
    EXPECT_EQ(device->params.deviceKind, 3u);
    // The links to the parent here and to the group below aren't in the JSON; the conversion sets
    // them.
    EXPECT_EQ(device->parent, &doc.root);
    auto* tag = DynamicDowncast<OLoomCANTag>(device->tags.at(0).get());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->spare1, 3u);
    EXPECT_EQ(tag->_whichDeviceType, 1u);
    EXPECT_EQ(tag->accessRights, 1u);
    EXPECT_EQ(tag->analog->rawHigh, 1000.0);
    EXPECT_EQ(tag->pGroup, device);

    // Saved and loaded, m_CANCH follows strRange.
    CDoc loaded;
    // The JSON gave no m_CANCH. Loading derives it from strRange, and "CAN Out" gives 24.
    ASSERT_EQ(LoadDocument(loaded, SaveDocument(doc)), LoadError::None);
    EXPECT_EQ(static_cast<OLoomCANTag&>(*loaded.root.groups[0]->tags[0]).m_CANCH, 24);
}

TEST(TdbJson, TextsThatAreNotUtf8TravelAsHex) {
    CDoc doc;
    doc.root.name = std::string("caf\xE9", 4);  // Windows-1252, not UTF-8
    doc.root.description = "caf\xC3\xA9";       // UTF-8
    const Json json = DocumentToJson(doc);
    // 63 61 66 are the letters "caf". The lone E9 would begin a three-byte UTF-8 sequence, but
    // nothing follows it, so the whole text is written as hex.
    EXPECT_EQ(json["root"]["name"], Json::parse(R"({"hex": "636166e9"})"));
    EXPECT_EQ(json["root"]["description"], "caf\xC3\xA9");
    CDoc back;
    // Going through text matters: the library's dump throws on a string that isn't valid UTF-8, so
    // this would fail if the raw bytes had been stored.
    DocumentFromJson(Json::parse(json.dump()), back);
    EXPECT_EQ(back.root.name, doc.root.name);
    EXPECT_EQ(back.root.description, doc.root.description);
}

}  // namespace
}  // namespace loomcan::opc::tagdb
