// The four programs run as users run them, against a hub of the test's own where the test
// plays the engine: it publishes status and mapping, puts received frames into CAN In
// rings, and takes what the programs send from CAN Out rings.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A message record as the engine moves it (32 bytes): timestamp u64 @0, mode @8, id u32
// @9, RTR @13, length @14, data @15.
struct Record {
    // mode is 1 for a 29-bit identifier and rtr is 1 for a remote request. The timestamp is left
    // out, so comparing two records ignores it.
    std::uint32_t id = 0;
    std::uint8_t mode = 0, rtr = 0, length = 0;
    std::array<std::uint8_t, 8> data{};
    bool operator==(const Record&) const = default;
};

// Lets gtest print a record when a comparison fails. The byte fields go through int, since a
// stream would show them as characters, and std::dec restores the number base for later output.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    os << std::hex << "{id " << r.id << " mode " << int(r.mode) << " rtr " << int(r.rtr) << " len " << int(r.length)
       << " data";
    for (auto b : r.data) os << ' ' << int(b);
    return os << '}' << std::dec;
}

Record rec(std::uint32_t id, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
           std::array<std::uint8_t, 8> data = {}) {
    return Record{id, mode, rtr, length, data};
}

// Plays the engine's receive side. Numbers are written lowest byte first: id 0x1ABCDEF0 becomes F0
// DE BC 1A at offsets 9 to 12. Bytes 23 to 31 stay zero, and a timestamp of 0 marks a frame that
// carries no time.
void deliver(unsigned port, const Record& r, std::uint64_t timestamp = 0) {
    std::uint8_t bytes[32] = {};
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
    bytes[8] = r.mode;
    for (int i = 0; i < 4; ++i) bytes[9 + i] = static_cast<std::uint8_t>(r.id >> (8 * i));
    bytes[13] = r.rtr;
    bytes[14] = r.length;
    for (int i = 0; i < 8; ++i) bytes[15 + i] = r.data[i];
    // A failed ASSERT leaves only deliver(); the calling test goes on.
    ASSERT_EQ(BOBN_WriteCAN_In(port, 32, bytes), BOBN_OK);
}

// Reverses deliver(), except that the timestamp is dropped. The array reference makes the compiler
// refuse a buffer of another size.
Record decode(const std::uint8_t (&bytes)[32]) {
    Record r;
    r.mode = bytes[8];
    // The cast comes before the shift, so the top byte is not shifted into the sign bit of an int.
    for (int i = 0; i < 4; ++i) r.id |= static_cast<std::uint32_t>(bytes[9 + i]) << (8 * i);
    r.rtr = bytes[13];
    r.length = bytes[14];
    for (int i = 0; i < 8; ++i) r.data[i] = bytes[15 + i];
    return r;
}

// Everything waiting in a port's CAN Out ring, oldest first.
std::vector<Record> takeSent(unsigned port) {
    // Reading removes the records, so a second call right away returns nothing. Tests that use one
    // port for several cases rely on this to start each case with an empty ring.
    std::vector<Record> out;
    std::uint8_t bytes[32];
    while (BOBN_ReadCAN_Out(port, 32, bytes) == BOBN_OK) out.push_back(decode(bytes));
    return out;
}

struct Device {
    std::int32_t type, id;
    std::uint8_t localPort, devicePorts;
};

// The engine's part at the end of its start-up: tables, then status "ready".
void publishEngine(const std::vector<Device>& ports) {
    // The hub functions take parallel arrays, so the devices are split into one column per field.
    // Index i in each column describes LoomCAN port i.
    std::vector<std::int32_t> types, ids;
    std::vector<std::uint8_t> local, counts;
    for (const auto& d : ports) {
        types.push_back(d.type);
        ids.push_back(d.id);
        local.push_back(d.localPort);
        counts.push_back(d.devicePorts);
    }
    const auto n = static_cast<std::uint8_t>(ports.size());
    BOBN_WriteVer(512);
    // The two calls differ in their last column: the module info takes the number of ports on the
    // device, the mapping takes the position on it.
    BOBN_WriteModuleInfo(n, types.data(), ids.data(), counts.data());
    BOBN_WriteLoomCANMapping(n, types.data(), ids.data(), local.data());
    // Written last, because programs accept the engine once the status is 10002 and must then find
    // the tables in place.
    BOBN_WriteStatus(10002);
}

// Four ports: a Gannet converter, a Dunlin converter and a two-port board.
const std::vector<Device> kPlant = {
    {1000, static_cast<std::int32_t>(0xC0A8000A), 1, 1}, {1002, 3, 1, 1}, {2002, 0, 1, 2}, {2002, 0, 2, 2}};

struct Outcome {
    int exit = -1;
    std::string out, err;
};

// One run of a program, started by the constructor, with output and errors going to files of its
// own. Files let a test look at the output while the program still runs, and finish() reads both
// in full once it has ended.
class Program {
public:
    Program(const std::string& name, const std::vector<std::string>& args) {
        // Shared by all instances in this process, so two runs of one program write to different
        // files, for example loomcan-gen-0.out and then loomcan-gen-1.out.
        static int counter = 0;
        const std::string base = loomcan::testing::scratchDirectory() + "/" + name + "-" + std::to_string(counter++);
        m_outPath = base + ".out";
        m_errPath = base + ".err";
        loomcan::testing::ProgramStart how;
        how.outputPath = m_outPath;
        how.errorPath = m_errPath;
        m_pid = loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/" + name, args, how);
    }
    // A copy would hold the same pid and paths, and both destructors would wait for one child and
    // remove the same files.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Covers tests that leave early through a failed ASSERT: the child gets one more second and
    // does not outlive the test.
    ~Program() {
        if (m_pid > 0) finish(1s);
    }

    // Works until finish() removes the file. The text may break off in the middle of a line.
    std::string outputSoFar() const { return loomcan::testing::readFile(m_outPath); }
    // Must come before finish(), which sets m_pid to -1: kill() with -1 addresses every process
    // the caller may signal.
    void interrupt() const { ::kill(m_pid, SIGINT); }

    // Exit status and output; the program is killed when it outlives `limit`.
    Outcome finish(std::chrono::milliseconds limit = 20s) {
        Outcome r;
        r.exit = loomcan::testing::waitChild(m_pid, limit);
        // Marks the child as waited for, so the destructor does not wait again.
        m_pid = -1;
        r.out = loomcan::testing::readFile(m_outPath);
        r.err = loomcan::testing::readFile(m_errPath);
        ::unlink(m_outPath.c_str());
        ::unlink(m_errPath.c_str());
        return r;
    }

private:
    pid_t m_pid = -1;
    std::string m_outPath, m_errPath;
};

Outcome run(const std::string& name, const std::vector<std::string>& args) { return Program(name, args).finish(); }

// A final newline adds no empty entry, and empty text gives no entries, which is how a case can
// expect silence.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// ---------------------------------------------------------------------------------------
// Errors every program shares: malformed arguments exit 2, refusals exit 1, and nothing is
// sent or opened.

struct ErrorCase {
    const char* program;
    std::vector<std::string> args;
    // true publishes kPlant with its ports 0-3 before the run; false sets the status word to
    // 10000.
    bool engineReady;
    int exit;
    const char* message;
};

// The rows with exit code 2 run with a ready engine, so the refusal can only come from the
// arguments. In the row 123#00 800#00 the first frame is well-formed, and the check for waiting
// frames shows that it was held back too.
TEST(ToolsPrograms, RefuseWithClearErrors) {
    const ErrorCase cases[] = {
        {"loomcan-send", {"3", "12#AB"}, true, 2, "malformed frame \"12#AB\": the identifier takes 3 hex digits"},
        {"loomcan-send", {"3", "123#ABC"}, true, 2, "malformed frame \"123#ABC\""},
        {"loomcan-send", {"3", "123#R9"}, true, 2, "a remote request's length is one digit 0-8"},
        {"loomcan-send", {"3", "123#00", "800#00"}, true, 2, "an 11-bit identifier is at most 7FF"},
        {"loomcan-send", {"50", "123#00"}, true, 2, "port 50 is out of range: ports are 0-49"},
        {"loomcan-send", {"can0", "123#00"}, true, 2, "\"can0\" is not a port"},
        {"loomcan-send", {"7", "123#00"}, true, 1, "port 7 has no hardware: the engine maps ports 0-3"},
        {"loomcan-send", {"3", "123#00"}, false, 1, "the LoomCAN engine is not running (status word 10000, stopped)"},
        {"loomcan-send", {"-P", "333k", "3", "123#00"}, true, 2, "bit rate \"333k\" is not one of"},
        {"loomcan-send", {"-b", "500k", "3", "123#00"}, true, 2, "option -b is refused: the bit rate to open the port with is -P"},
        {"loomcan-send", {"3"}, true, 2, "frames is required"},
        {"loomcan-dump", {"50"}, true, 2, "port 50 is out of range"},
        {"loomcan-dump", {"3,12G:7FF"}, true, 2, "malformed filter \"12G:7FF\""},
        {"loomcan-dump", {"3", "-t", "x"}, true, 2, "--timestamp"},
        {"loomcan-dump", {"3", "-A", "0:FFFFFFFFF"}, true, 2, "malformed acceptance filter"},
        {"loomcan-dump", {"3", "-a", "0:FFFFFFFF"}, true, 2, "option -a is refused: candump's -a adds ASCII output; the hardware acceptance filter is -A"},
        {"loomcan-dump", {"-b500k", "3"}, true, 2, "option -b is refused: candump's -b bridges to another interface; the bit rate"},
        {"loomcan-dump", {"3", "-T", "-5"}, true, 2, "--timeout: Value -5 not in range"},
        {"loomcan-dump", {"3", "-n", "-1"}, true, 2, "--count: Value -1 not in range"},
        {"loomcan-dump", {"9"}, true, 1, "port 9 has no hardware"},
        {"loomcan-dump", {"any"}, false, 1, "engine is not running"},
        {"loomcan-gen", {"loomcan50"}, true, 2, "port 50 is out of range"},
        {"loomcan-gen", {"3", "-I", "800"}, true, 2, "identifier \"800\""},
        {"loomcan-gen", {"3", "-L", "9"}, true, 2, "length \"9\""},
        {"loomcan-gen", {"3", "-D", "XY"}, true, 2, "data \"XY\""},
        {"loomcan-gen", {"3", "-n", "1"}, false, 1, "engine is not running"},
        {"loomcan-gen", {"3", "-n", "-1"}, true, 2, "--count: Value -1 not in range"},
        {"loomcan-gen", {"3", "-r", "nan"}, true, 2, "rate nan: expected 0 (flat out) or 0.001-1000000"},
        {"loomcan-gen", {"3", "-r", "1e-300"}, true, 2, "rate 1e-300: expected"},
        {"loomcan-gen", {"3", "-r", "2e6"}, true, 2, "rate 2e+06: expected"},
        {"loomcan-gen", {"3", "-b", "500k"}, true, 2, "cangen's -b sends CAN FD frames with bit rate switch; the bit rate"},
        {"loomcan-gen", {"4", "-n", "1"}, true, 1, "port 4 has no hardware"},
        {"loomcan-ports", {}, false, 1, "engine is not running"},
        {"loomcan-ports", {"extra"}, true, 2, "extra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + joined(c.args));
        if (c.engineReady) publishEngine(kPlant);
        else BOBN_WriteStatus(10000);
        const Outcome r = run(c.program, c.args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        // No waiting frame and no setting on the mapped ports shows that the program gave up
        // before it opened or sent anything. Nothing is cleared between cases, so one that leaves
        // a setting makes the later ones fail as well.
        for (unsigned p = 0; p < 4; ++p) {
            std::uint16_t waiting = 0;
            BOBN_GetCAN_Out_TotalCount(p, &waiting);
            EXPECT_EQ(waiting, 0) << "port " << p;
            std::uint8_t code;
            std::uint32_t acc, mask;
            EXPECT_EQ(BOBN_ReadLoomCANSetting(p, &code, &acc, &mask), BOBN_NO_SETTING) << "port " << p << " was opened";
        }
    }
}

// ---------------------------------------------------------------------------------------
// loomcan-send

TEST(ToolsPrograms, SendPutsTheFramesItIsGivenIntoCanOut) {
    struct Case {
        std::vector<std::string> args;
        unsigned port;
        std::vector<Record> sent;
    };
    // Eight digits make 00000001 a 29-bit frame (mode 1) although 1 would fit in 11 bits. 123#R4
    // has length 4 and no data bytes. The last row checks that several frames keep the order of
    // the arguments.
    const Case cases[] = {
        {{"3", "123#AB01"}, 3, {rec(0x123, 0, 0, 2, {0xAB, 0x01})}},
        {{"loomcan0", "1ABCDEF0#11"}, 0, {rec(0x1ABCDEF0, 1, 0, 1, {0x11})}},
        {{"1", "123#R"}, 1, {rec(0x123, 0, 1, 0)}},
        {{"1", "123#R4"}, 1, {rec(0x123, 0, 1, 4)}},
        {{"2", "7FF#", "00000001#01.02.03.04.05.06.07.08", "000#FF"},
         2,
         {rec(0x7FF, 0, 0, 0), rec(1, 1, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}), rec(0, 0, 0, 1, {0xFF})}},
    };
    publishEngine(kPlant);
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = run("loomcan-send", c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(takeSent(c.port), c.sent);
    }
}

// Brings port 3 into a known state, runs one program and compares the setting it leaves. An
// unopened port gets code 6 and a filter that takes everything, unless options say otherwise. On
// an open port -P replaces the code alone and -A the filter alone: code 3 with filter 12/34 and
// --bitrate 1000000 becomes code 8, still with 12/34.
TEST(ToolsPrograms, ProgramsOpenAPortNobodyOpenedAndKeepAnotherProgramsSetting) {
    struct Case {
        std::vector<std::string> args;
        int presentCode;  // -1: port not open before; else open with this code, filter 12/34
        std::uint8_t code;
        std::uint32_t acceptanceCode, acceptanceMask;
    };
    const Case cases[] = {
        {{"loomcan-send", "3", "123#00"}, -1, 6, 0, 0xFFFFFFFF},  // 500 kbit/s, everything
        {{"loomcan-send", "-P", "125k", "3", "123#00"}, -1, 4, 0, 0xFFFFFFFF},
        {{"loomcan-send", "3", "123#00"}, 3, 3, 0x12, 0x34},  // somebody's setting stays
        {{"loomcan-send", "--bitrate", "1000000", "3", "123#00"}, 3, 8, 0x12, 0x34},
        {{"loomcan-gen", "3", "-n", "1", "-q"}, 2, 2, 0x12, 0x34},
        {{"loomcan-gen", "3", "-n", "1", "-q"}, -1, 6, 0, 0xFFFFFFFF},
        {{"loomcan-dump", "3", "-T", "1"}, -1, 6, 0, 0xFFFFFFFF},
        {{"loomcan-dump", "3", "-T", "1", "-P", "20000"}, 5, 1, 0x12, 0x34},
        {{"loomcan-dump", "3", "-T", "1", "-A", "00006024:FFFF1F00"}, -1, 6, 0x6024, 0xFFFF1F00},
        {{"loomcan-dump", "3", "-T", "1", "-A", "0:ffffffff"}, 5, 5, 0, 0xFFFFFFFF},
    };
    publishEngine(kPlant);
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // All cases use port 3, so the setting left by the previous program has to go first.
        BOBN_ClearLoomCANSetting(3);
        if (c.presentCode >= 0) BOBN_WriteLoomCANSetting(3, static_cast<std::uint8_t>(c.presentCode), 0x12, 0x34);
        const std::vector<std::string> args(c.args.begin() + 1, c.args.end());
        const Outcome r = run(c.args[0], args);
        EXPECT_EQ(r.exit, 0) << r.err;
        std::uint8_t code = 0;
        std::uint32_t acc = 0, mask = 0;
        ASSERT_EQ(BOBN_ReadLoomCANSetting(3, &code, &acc, &mask), BOBN_OK);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(acc, c.acceptanceCode);
        EXPECT_EQ(mask, c.acceptanceMask);
        // Keeps frames from the sending cases from piling up in the ring.
        takeSent(3);
    }
}

TEST(ToolsPrograms, SendWarnsWhenAFullTransmitRingDropsTheOldestFrame) {
    publishEngine(kPlant);
    // Fills every slot with a record of identifier 0x55, so that one more frame has to push one
    // out.
    for (int i = 0; i < BOBN_RING_SLOTS; ++i) {
        std::uint8_t bytes[30] = {};
        bytes[9] = 0x55;
        BOBN_WriteCAN_Out(1, 30, bytes);
    }
    const Outcome r = run("loomcan-send", {"1", "123#AB"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_THAT(r.err, HasSubstr("port 1's transmit ring was full; its oldest waiting frame was dropped"));
    const auto sent = takeSent(1);
    // Still 1000, as one record was lost and one gained. The new frame is the newest and stands
    // last.
    ASSERT_EQ(sent.size(), 1000u);
    EXPECT_EQ(sent.back(), rec(0x123, 0, 0, 1, {0xAB}));
}

// ---------------------------------------------------------------------------------------
// loomcan-dump

// CLOCK_MONOTONIC in microseconds: the clock the engine stamps with where the hardware
// gives none, and that the simulated hardware counts.
std::uint64_t monotonicUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
    // width of tv_sec. Nanoseconds are cut, not rounded: 2500 ns count as 2 microseconds.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// A filter id:mask passes a frame when both agree in the mask's bits: 1ABCDEF0 & 7FF is 6F0, so
// 6F0:7FF takes that 29-bit frame. Bit 31 in the mask compares the frame format and bit 30 the
// remote flag, hence 123:800007FF shows both 123 frames and 123:C00007FF just the data frame. A ~
// inverts the match.
TEST(ToolsPrograms, DumpShowsFramesAsListLinesOrLogLines) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expected;  // regular expressions, one per line
    };
    // The first two frames were received 3 s and 1.25 s ago by the hardware's clock; the
    // other two carry no time (a converter that gives none), so they count as shown.
    const Case cases[] = {
        {{"--consume", "--backlog", "3", "-n", "4"},
         {R"(  loomcan3   123   \[2\]  AB 01)", R"(  loomcan3   1ABCDEF0   \[1\]  11)",
          R"(  loomcan3   123   \[4\]  remote request)", R"(  loomcan3   7FF   \[0\])"}},
        {{"--consume", "--backlog", "-L", "loomcan3", "-n", "4"},
         {R"(\(\d{10}\.\d{6}\) loomcan3 123#AB01)", R"(\(\d{10}\.\d{6}\) loomcan3 1ABCDEF0#11)",
          R"(\(\d{10}\.\d{6}\) loomcan3 123#R4)", R"(\(\d{10}\.\d{6}\) loomcan3 7FF#)"}},
        {{"--consume", "--backlog", "-L", "-t", "z", "3", "-n", "3"},
         {R"(\(0\.000000\) loomcan3 123#AB01)", R"(\(1\.750000\) loomcan3 1ABCDEF0#11)",
          R"(\(3\.0\d{5}\) loomcan3 123#R4)"}},
        {{"--consume", "--backlog", "-t", "d", "3", "-n", "2"},
         {R"(\(0\.000000\)  loomcan3   123   \[2\]  AB 01)", R"(\(1\.750000\)  loomcan3   1ABCDEF0   \[1\]  11)"}},
        {{"--consume", "--backlog", "3,123:800007FF", "-T", "200"},
         {R"(  loomcan3   123   \[2\]  AB 01)", R"(  loomcan3   123   \[4\]  remote request)"}},
        {{"--consume", "--backlog", "3,123:C00007FF", "-T", "200"}, {R"(  loomcan3   123   \[2\]  AB 01)"}},
        // No format bit in the mask: 29-bit frames count too, as candump's filters take them.
        {{"--consume", "--backlog", "3,6F0:7FF", "-T", "200"}, {R"(  loomcan3   1ABCDEF0   \[1\]  11)"}},
        {{"--consume", "--backlog", "3,1ABCDE00:1FFFFF00,7F0:7F0", "-T", "200"},
         {R"(  loomcan3   1ABCDEF0   \[1\]  11)", R"(  loomcan3   7FF   \[0\])"}},
        {{"--consume", "--backlog", "3,123~800007FF", "-T", "200"},
         {R"(  loomcan3   1ABCDEF0   \[1\]  11)", R"(  loomcan3   7FF   \[0\])"}},
        // Without --backlog what waited before the start is not shown (and is taken).
        {{"--consume", "3", "-T", "200"}, {}},
    };
    publishEngine(kPlant);
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // A run with -n 2 ends after two of the four frames; what it left must not reach the next
        // case.
        BOBN_ClearCAN_In(3);
        // Both stamps come from one clock reading, so they lie exactly 1.75 s apart and the rows
        // with -t z and -t d can expect 1.750000. The third frame is timed when it is shown, about
        // 3 s after the first; its pattern leaves room for just under 0.1 s of delay.
        const std::uint64_t now = monotonicUs();
        deliver(3, rec(0x123, 0, 0, 2, {0xAB, 0x01}), now - 3'000'000);
        deliver(3, rec(0x1ABCDEF0, 1, 0, 1, {0x11}), now - 1'250'000);
        deliver(3, rec(0x123, 0, 1, 4));
        deliver(3, rec(0x7FF, 0, 0, 0));
        const Outcome r = run("loomcan-dump", c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        const auto got = lines(r.out);
        // ASSERT, because the loop below uses the index of a printed line to read from expected.
        ASSERT_EQ(got.size(), c.expected.size()) << r.out;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(std::regex_match(got[i], std::regex(c.expected[i]))) << got[i] << " vs " << c.expected[i];
        // Starts at 1, so a count that was never written fails the check.
        std::uint16_t left = 1;
        BOBN_GetCAN_In_TotalCount(3, &left);
        // Picks the runs that end by -T 200; one that ends by -n may stop while frames are still
        // waiting.
        if (c.args.back() == "200") {
            EXPECT_EQ(left, 0) << "--consume takes what it sees";
        }
    }
}

// On the taps it shows frames from its start on, or the journal's backlog too, each with
// its own time stamp placed on the wall clock.
TEST(ToolsPrograms, DumpOnTapsShowsFramesFromItsStartOrTheBacklogWithTheirTimeStamps) {
    publishEngine(kPlant);
    // Appends one record for port 1 to the tap. The fields sit where deliver() puts them, but the
    // record ends after the data at byte 22. The stamp is a separate argument, and bytes 0 to 7
    // stay zero.
    auto tapFrame = [](std::uint32_t id, std::uint32_t direction, std::uint64_t stamp) {
        std::uint8_t record[23] = {};
        for (int i = 0; i < 4; ++i) record[9 + i] = static_cast<std::uint8_t>(id >> (8 * i));
        record[14] = 1;
        record[15] = 0x42;
        BOBN_TapAppend(1, direction, record, stamp);
    };
    const std::uint64_t old = monotonicUs() - 2'000'000;
    std::uint64_t sentAt = 0;
    tapFrame(0x101, BOBN_TAP_RECEIVED, old);
    // The backlog round has to come first, while the journal holds just frame 101. After the other
    // round it would also hold that round's 102 and 103, and old frames would use up -n 3.
    for (const bool backlog : {true, false}) {
        SCOPED_TRACE(backlog ? "--backlog" : "from the start");
        std::vector<std::string> args{"-L", "1", "-n", backlog ? "3" : "2"};
        if (backlog) args.push_back("--backlog");
        Program dump("loomcan-dump", args);
        std::this_thread::sleep_for(300ms);  // it opens its taps first
        const std::uint64_t now = monotonicUs();
        sentAt = now - 500'000;
        tapFrame(0x102, BOBN_TAP_SENT, sentAt);
        tapFrame(0x103, BOBN_TAP_RECEIVED, now);
        const Outcome r = dump.finish();
        EXPECT_EQ(r.exit, 0) << r.err;
        std::vector<std::string> got = lines(r.out);
        ASSERT_EQ(got.size(), backlog ? 3u : 2u) << r.out;
        // Wall-clock seconds of each line: their distances are those of the stamps.
        std::vector<double> at;
        // A line begins with "(seconds.microseconds)": substr(1) skips the bracket, and stod stops
        // at the closing one.
        for (const auto& line : got) at.push_back(std::stod(line.substr(1)));
        if (backlog) {
            EXPECT_THAT(got[0], HasSubstr(" loomcan1 101#42"));
            // Distances are compared because the exact wall-clock time is not known in advance.
            // The tolerance of 1.5 microseconds covers the six printed decimals and the rounding
            // of a double of this size.
            EXPECT_NEAR(at[1] - at[0], static_cast<double>(sentAt - old) / 1e6, 0.0000015);
            // Drops the old frame so that indexes 0 and 1 mean 102 and 103 in both rounds.
            got.erase(got.begin());
            at.erase(at.begin());
        }
        EXPECT_THAT(got[0], HasSubstr(" loomcan1 102#42 T"));
        EXPECT_THAT(got[1], HasSubstr(" loomcan1 103#42"));
        EXPECT_NEAR(at[1] - at[0], 0.5, 0.0000015);
        const double wallNow = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Shows that the stamp was moved to the wall clock; a plain monotonic time counts from
        // another starting point and would be far off.
        EXPECT_NEAR(at[1], wallNow, 1.0);
    }
}

TEST(ToolsPrograms, DumpWaitsForFramesOnEveryPortItWatches) {
    publishEngine(kPlant);
    // With the settings cleared, one that appears on port 3 comes from the program, which the wait
    // below relies on.
    for (unsigned p = 0; p < 4; ++p) BOBN_ClearLoomCANSetting(p);
    Program dump("loomcan-dump", {"--consume", "-L", "any", "-n", "3"});
    // It opens the ports it watches once it runs.
    ASSERT_TRUE(loomcan::testing::waitUntil([] {
        std::uint8_t code;
        std::uint32_t acc, mask;
        return BOBN_ReadLoomCANSetting(3, &code, &acc, &mask) == BOBN_OK;
    }));
    // Delivered after the program has opened port 3, since without --backlog frames that waited
    // before its start are not shown. The checks look for each line by itself, so the order of
    // output across ports is left open.
    deliver(0, rec(0x100, 0, 0, 1, {1}));
    deliver(3, rec(0x300, 0, 0, 1, {3}));
    deliver(2, rec(0x200, 0, 0, 1, {2}));
    const Outcome r = dump.finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(" loomcan0 100#01\n"));
    EXPECT_THAT(r.out, HasSubstr(" loomcan2 200#02\n"));
    EXPECT_THAT(r.out, HasSubstr(" loomcan3 300#03\n"));
    EXPECT_EQ(lines(r.out).size(), 3u);
}

TEST(ToolsPrograms, DumpStopsOnInterruptAndAfterItsTimeOut) {
    publishEngine(kPlant);
    // No frame arrives, so the time-out ends the run, and that counts as success.
    const Outcome quiet = run("loomcan-dump", {"--consume", "1", "-T", "50"});
    EXPECT_EQ(quiet.exit, 0);
    EXPECT_EQ(quiet.out, "");

    // --backlog makes the frame appear whether it is delivered before or after the program starts
    // reading.
    Program dump("loomcan-dump", {"--consume", "--backlog", "1"});
    deliver(1, rec(0x101, 0, 0, 0));
    // Waits for the frame to be shown, so that the interrupt cannot overtake it.
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return dump.outputSoFar().find("101") != std::string::npos; }));
    dump.interrupt();
    const Outcome r = dump.finish(5s);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "  loomcan1   101   [0]\n");
}

// ---------------------------------------------------------------------------------------
// loomcan-gen

TEST(ToolsPrograms, GenSendsTheFramesItIsAskedFor) {
    struct Case {
        std::vector<std::string> args;
        std::vector<Record> sent;
    };
    // With i, the identifier, length and data count up from 0: the third frame has identifier 2,
    // length 2 and first data byte 2. Eight identifier digits give a 29-bit frame without -e, and
    // -D 11 with -L 4 is filled with zeros to four bytes.
    const Case cases[] = {
        {{"2", "-n", "3", "-r", "0", "-I", "123", "-D", "AB01"},
         {rec(0x123, 0, 0, 2, {0xAB, 1}), rec(0x123, 0, 0, 2, {0xAB, 1}), rec(0x123, 0, 0, 2, {0xAB, 1})}},
        {{"2", "-n", "3", "-r", "0", "-I", "i", "-L", "i", "-D", "i"},
         {rec(0, 0, 0, 0), rec(1, 0, 0, 1, {1}), rec(2, 0, 0, 2, {2})}},
        {{"2", "-n", "2", "-r", "0", "-I", "i", "-e", "-L", "3", "-D", "i"},
         {rec(0, 1, 0, 3), rec(1, 1, 0, 3, {1})}},
        {{"2", "-n", "2", "-r", "500", "-R", "-I", "1ABCDEF0", "-L", "4"}, {rec(0x1ABCDEF0, 1, 1, 4), rec(0x1ABCDEF0, 1, 1, 4)}},
        {{"2", "-n", "1", "-r", "0", "-I", "7FF", "-L", "4", "-D", "11"}, {rec(0x7FF, 0, 0, 4, {0x11})}},
    };
    publishEngine(kPlant);
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome r = run("loomcan-gen", c.args);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_THAT(r.out, HasSubstr(std::to_string(c.sent.size()) + " frames sent on port 2"));
        EXPECT_EQ(takeSent(2), c.sent);
    }
}

// The fixed seed makes both runs draw the same frames. Taking the first run's frames out before
// the second starts keeps the two lists apart.
TEST(ToolsPrograms, GenRandomFramesStayInRangeAndRepeatWithTheSeed) {
    publishEngine(kPlant);
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "29-bit" : "11-bit");
        std::vector<std::string> args{"1", "-n", "200", "-r", "0", "-s", "42", "-q"};
        if (extended) args.push_back("-e");
        ASSERT_EQ(run("loomcan-gen", args).exit, 0);
        const auto first = takeSent(1);
        ASSERT_EQ(run("loomcan-gen", args).exit, 0);
        EXPECT_EQ(takeSent(1), first);
        ASSERT_EQ(first.size(), 200u);
        bool lengthsVary = false;
        for (const auto& r : first) {
            EXPECT_LE(r.id, extended ? 0x1FFFFFFFu : 0x7FFu);
            EXPECT_EQ(r.mode, extended ? 1 : 0);
            EXPECT_LE(r.length, 8);
            for (int i = r.length; i < 8; ++i) EXPECT_EQ(r.data[i], 0) << "byte past the length";
            // Guards against a generator that stays in range by using one length throughout.
            lengthsVary = lengthsVary || r.length != first[0].length;
        }
        EXPECT_TRUE(lengthsVary);
    }
}

// A load generator that overwrote the ring would throw away the frames it generated.
TEST(ToolsPrograms, GenWaitsWhileTheTransmitRingIsFullInsteadOfOverwriting) {
    publishEngine(kPlant);
    // Each record carries its index as identifier, low byte first (999 is E7 03), so the test can
    // tell which ones are still there.
    for (int i = 0; i < BOBN_RING_SLOTS; ++i) {
        std::uint8_t bytes[30] = {};
        bytes[9] = static_cast<std::uint8_t>(i);
        bytes[10] = static_cast<std::uint8_t>(i >> 8);
        BOBN_WriteCAN_Out(0, 30, bytes);
    }
    Program gen("loomcan-gen", {"0", "-n", "5", "-r", "0", "-I", "7FF", "-L", "0"});
    std::this_thread::sleep_for(200ms);
    std::uint8_t oldest[32];
    // Looks at the oldest record without taking it, which is why the front is 5, not 6, after the
    // five reads below.
    ASSERT_EQ(BOBN_MonitCAN_Out(0, 32, oldest), BOBN_OK);
    EXPECT_EQ(decode(oldest).id, 0u) << "the oldest waiting frame was overwritten";
    // The engine takes five frames; the generator fills exactly those slots.
    for (int i = 0; i < 5; ++i) BOBN_ReadCAN_Out(0, 32, oldest);
    const Outcome r = gen.finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto sent = takeSent(0);
    ASSERT_EQ(sent.size(), 1000u);
    // Identifiers 0 to 4 were taken, so index n holds n + 5, up to 999 at index 994. The five new
    // frames fill indexes 995 to 999.
    EXPECT_EQ(sent.front().id, 5u);
    EXPECT_EQ(sent[994].id, 999u);
    for (std::size_t i = 995; i < 1000; ++i) EXPECT_EQ(sent[i], rec(0x7FF, 0, 0, 0));
}

TEST(ToolsPrograms, ProgramsThatRunOnEndWhenTheEngineDies) {
    // The engine is a process of its own here, killed without closing: the hub then
    // reports it stopped and the programs say so instead of waiting for ever.
    struct Case { const char* name; std::vector<std::string> args; bool fillRing; };
    const Case cases[] = {
        {"loomcan-gen waiting on a full ring", {"0", "-n", "5", "-r", "0"}, true},
        {"loomcan-dump waiting for frames", {"0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t engine = loomcan::testing::startChild([] {
            publishEngine(kPlant);
            ::pause();
        });
        // Without this wait the program could start before the engine is ready and exit 1 with the
        // very message expected, so the test would pass without an engine dying.
        ASSERT_TRUE(loomcan::testing::waitUntil([] {
            std::uint32_t status = 0;
            return BOBN_ReadStatus(&status) == BOBN_OK && status == 10002;
        }));
        ASSERT_EQ(BOBN_ClearCAN_Out(0), BOBN_OK);
        if (c.fillRing) {
            std::uint8_t bytes[30] = {};
            for (int i = 0; i < BOBN_RING_SLOTS; ++i) BOBN_WriteCAN_Out(0, 30, bytes);
        }
        // Index 8 is the first letter after "loomcan-"; the name goes on with a description for
        // the trace and cannot be used as the program's name.
        Program program(c.name[8] == 'g' ? "loomcan-gen" : "loomcan-dump", c.args);
        // Lets the program get through its start-up checks and into its waiting; an earlier kill
        // would test the refusal at the start instead.
        std::this_thread::sleep_for(300ms);
        ::kill(engine, SIGKILL);
        // Returns once the child has ended, so the 5 s below count from the engine's death.
        loomcan::testing::waitChild(engine);
        const Outcome r = program.finish(5s);
        EXPECT_EQ(r.exit, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("the LoomCAN engine is not running"));
    }
}

// ---------------------------------------------------------------------------------------
// loomcan-ports

TEST(ToolsPrograms, PortsShowsTheEngineAndEveryMappedPort) {
    // Type 2999 has no name and no family, so port 5 shows the bare identifier 9, and its status
    // word is read by range as serial error 26.
    publishEngine({{1000, static_cast<std::int32_t>(0xC0A8000A), 1, 1},
                   {1002, 3, 1, 1},
                   {2002, 0, 1, 2},
                   {2002, 0, 2, 2},
                   {1004, 7, 2, 2},
                   {2999, 9, 1, 1}});
    // Ports 0 and 2 get a setting and show 500k and 1000k for codes 6 and 8; the others show as
    // closed.
    BOBN_WriteLoomCANSetting(0, 6, 0, 0xFFFFFFFF);
    BOBN_WriteLoomCANSetting(2, 8, 0, 0xFFFFFFFF);
    BOBN_WriteHWStatus(0, 0);
    BOBN_WriteHWStatus(1, 1997100);
    BOBN_WriteHWStatus(2, 1997501);
    BOBN_WriteHWStatus(3, 0);
    BOBN_WriteHWStatus(4, 1997403);
    BOBN_WriteHWStatus(5, 1997226);
    const Outcome r = run("loomcan-ports", {});
    EXPECT_EQ(r.exit, 0) << r.err;
    const auto got = lines(r.out);
    // " +" between the columns leaves their widths free, while regex_match() still compares the
    // whole line.
    const std::vector<std::string> expected = {
        R"(engine: version 512, status 10002 \(ready\))",
        R"(port +device +identifier +local port +bit rate +load +rx-drops +hw-lost +bus-errs +hardware status)",
        R"( +0 +Gannet +192\.168\.0\.10 +1 of 1 +500k +0% +0 +0 +0 +0 working)",
        R"( +1 +Dunlin +COM3 +1 of 1 +closed +0% +0 +0 +0 +1997100 no port setting \(port not open\))",
        R"( +2 +Corvina-B2 +board 0 +1 of 2 +1000k +0% +0 +0 +0 +1997501 board driver result 1)",
        R"( +3 +Corvina-B2 +board 0 +2 of 2 +closed +0% +0 +0 +0 +0 working)",
        R"( +4 +Tarrock-2 +COM7 +2 of 2 +closed +0% +0 +0 +0 +1997403 high-speed USB driver result 3)",
        R"( +5 +unknown type 2999 +9 +1 of 1 +closed +0% +0 +0 +0 +1997226 serial error 26: device absent or in use)",
    };
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i]);
        EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << expected[i];
    }
}

TEST(ToolsPrograms, PortsSaysSoWhenTheEngineIsNotRunningOrFoundNothing) {
    // Has to stay first: version 16 and status 10000 are what the program shows before this test
    // writes anything to the hub.
    const Outcome stopped = run("loomcan-ports", {});
    EXPECT_EQ(stopped.exit, 1);
    EXPECT_EQ(stopped.out, "engine: version 16, status 10000 (stopped)\n");
    EXPECT_THAT(stopped.err, HasSubstr("loomcan-ports: error: the LoomCAN engine is not running"));

    // Starting is not ready yet, but the engine line comes out before readiness is checked.
    BOBN_WriteStatus(10001);
    EXPECT_THAT(run("loomcan-ports", {}).out, HasSubstr("status 10001 (starting)"));

    publishEngine({});
    const Outcome empty = run("loomcan-ports", {});
    EXPECT_EQ(empty.exit, 0);
    EXPECT_THAT(empty.out, HasSubstr("no ports: the engine found no hardware"));
    EXPECT_THAT(empty.out, Not(HasSubstr("port  device")));
}

}  // namespace
