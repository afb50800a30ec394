// The stand-in driver libraries as the engine meets them: loaded with dlopen by full path
// from the build's driver directory, every operation looked up by name, the plant named by
// LOOMCAN_SIM_PLANT.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/drivers/corvina.h"
#include "loomcan/drivers/tvora_can.h"
#include "loomcan/platform/dynamic_library.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace {

using loomcan::platform::DynamicLibrary;
using loomcan::testing::scratchDirectory;
using loomcan::testing::waitUntil;

// Checks both driver libraries purely through their exported C operations. CorvinaApi and TvoraApi
// each hold a loaded library and one function pointer per operation, while the DriverLibraryTest
// fixture writes kPlant to a scratch file and names it in the environment before a test body loads
// a library. Board numbers in the tests are positions of board lines in kPlant, so 0 is b2 and 2
// is b4; COM numbers are the com= values. Fault tests replace the plant file and then poll,
// because a driver takes up the new contents some time after the rename.
const std::string kDriverDir = LOOMCAN_TEST_DRIVER_DIR;

// Eight boards of the board table, a board of another vendor, and two Tarrock modules.
const char* const kPlant = R"(bus lineA
bus lineB
board b2    vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 bus=lineA
board s2    vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC250 ports=2 bus=lineB
board b4    vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC410 ports=4 bus=lineA,lineA,lineB,lineB
board s4    vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC450 ports=4 bus=lineB
board a2    vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC200 ports=2 bus=lineB
board n2    vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC280 ports=2 bus=lineB
board a4    vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC400 ports=4 bus=lineB
board n4    vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC480 ports=4 bus=lineB
board other vendor=0x8086 device=0x1234 subvendor=0x1111 subsystem=0x2222 aux=0x33 ports=1 bus=lineB
tarrock one com=3 ports=1 bus=lineA
tarrock two com=4 ports=2 bus=lineA,lineB
)";

// The library handle sits beside the pointers because they point into the loaded image. They are
// null until load() has looked them up, so an object is usable only after load() returned true.
struct CorvinaApi {
    DynamicLibrary library;
// Expands once per operation in the list: CAN_Init becomes CAN_Init_Fn* CAN_Init = nullptr, which
// lets a test write c.CAN_Init(0, 1) as if it were linked to the library.
#define LOOMCAN_FIELD(name) name##_Fn* name = nullptr;
    CORVINA_OPERATIONS(LOOMCAN_FIELD)
#undef LOOMCAN_FIELD

    // Loads like the engine: every one of the 25 operations or nothing.
    bool load(const std::string& path) {
        auto opened = DynamicLibrary::open(path);
        if (!opened) return false;
        // Moved into the member before the lookups, since the macro below resolves names through
        // library.
        library = std::move(opened.value());
// The return inside the macro leaves load() itself at the first name that is not found. Pointers
// looked up before it stay set, so a false result means a partly filled object.
#define LOOMCAN_LOOKUP(name)                                    \
    name = library.function<name##_Fn*>(#name);                 \
    if (name == nullptr) return false;
        CORVINA_OPERATIONS(LOOMCAN_LOOKUP)
#undef LOOMCAN_LOOKUP
        return true;
    }
};

// Tests hold several of these at once, one per copied file. The driver's state belongs to the
// loaded file and not to this struct, so two objects that load the same path work on the same
// module.
struct TvoraApi {
    DynamicLibrary library;
#define LOOMCAN_FIELD(name) name##_Fn* name = nullptr;
    TVORA_OPERATIONS(LOOMCAN_FIELD)
#undef LOOMCAN_FIELD

    bool load(const std::string& path) {
        auto opened = DynamicLibrary::open(path);
        if (!opened) return false;
        library = std::move(opened.value());
#define LOOMCAN_LOOKUP(name)                                    \
    name = library.function<name##_Fn*>(#name);                 \
    if (name == nullptr) return false;
        TVORA_OPERATIONS(LOOMCAN_LOOKUP)
#undef LOOMCAN_LOOKUP
        return true;
    }
};

// The names a shared object defines in its dynamic symbol table.
std::set<std::string> definedDynamicSymbols(const std::string& path) {
    // Walks the ELF structures of the file itself instead of asking the loader, because dlsym can
    // only confirm a name that is already known and could not reveal an extra export.
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    // A file that could not be opened reads as empty and ends here too. The caller then compares
    // an empty set with the expected names and fails.
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    // Copied out instead of cast, so that neither the alignment of the byte buffer nor its element
    // type matters.
    std::memcpy(&header, file.data(), sizeof header);
    // The section headers lie back to back from e_shoff. With 64 bytes each, header 3 starts at
    // e_shoff + 192.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i)
        std::memcpy(&sections[i], file.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
    for (const auto& s : sections) {
        // Only the dynamic table counts, as it holds the names visible to dlsym. An ordinary
        // symbol table may also list internal names.
        if (s.sh_type != SHT_DYNSYM) continue;
        // For a symbol table, sh_link is the index of the section that holds its strings.
        const Elf64_Shdr& strings = sections[s.sh_link];
        // Starts one entry in, because entry 0 of a symbol table is the reserved null symbol. With
        // 24-byte entries and a size of 72, the entries at 24 and 48 are read.
        for (std::size_t off = sizeof(Elf64_Sym); off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + s.sh_offset + off, sizeof sym);
            // Undefined entries are imports, such as C library functions, and not something the
            // object offers.
            if (sym.st_shndx == SHN_UNDEF) continue;
            // st_name is a byte offset into the string section, where the name ends at its NUL.
            // Collecting into a set makes the comparison independent of the table's order.
            names.insert(file.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
}

class DriverLibraryTest : public ::testing::Test {
protected:
    // Runs before each test, so every test starts from the plant without faults, even when the one
    // before it left a fault line in the file.
    void SetUp() override {
        m_plantPath = scratchDirectory() + "/plant.txt";
        writePlant(kPlant);
        ::setenv("LOOMCAN_SIM_PLANT", m_plantPath.c_str(), 1);
    }

    // Replaces the plant file as loomcan-sim does: write, then rename over.
    void writePlant(const std::string& text) {
        // The temporary file is in the same directory, hence on the same filesystem, where rename
        // replaces the target in one step. A reader gets the whole old text or the whole new one.
        const std::string temporary = m_plantPath + ".new";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. A named stream would still be open, perhaps with unwritten text, when the
        // rename happens.
        std::ofstream(temporary) << text;
        std::filesystem::rename(temporary, m_plantPath);
    }

    // A private copy of the module library under another file name, as each worker uses.
    std::string tvoraCopy(const std::string& name) {
        // The loader recognises a file it has already loaded, so a separate instance needs a real
        // copy; a symbolic link to the same file would lead back to the same state.
        const std::string path = scratchDirectory() + "/" + name;
        std::filesystem::copy_file(kDriverDir + "/libTvora_CAN.so", path,
                                   std::filesystem::copy_options::overwrite_existing);
        return path;
    }

    // Fills all eight data bytes whatever the length, so a test can tell whether bytes past the
    // length get through. With length 5, data[4] is 0x14 and data[5] is 0x15, yet the receiver
    // should see 0 in data[5]. A length of 9 is possible here and serves to provoke a refusal.
    CorvinaCanMessage message(std::uint32_t id, std::uint8_t length) {
        CorvinaCanMessage m{};
        m.id = id;
        m.length = length;
        for (int i = 0; i < 8; ++i) m.data[i] = static_cast<std::uint8_t>(0x10 + i);
        return m;
    }

    // The engine's board worker states 10 and 20 for one port (port from 1).
    void bringUp(CorvinaApi& c, std::uint8_t board, std::uint8_t port, std::uint8_t bitRateIndex = 6) {
        // Inside a helper, ASSERT_EQ returns from the helper only. When a step fails, the
        // remaining steps are skipped and the failure is recorded, but the calling test goes on.
        ASSERT_EQ(c.CAN_ActiveBoard(board), CORVINA_OK);
        ASSERT_EQ(c.CAN_Reset(board, port), CORVINA_OK);
        ASSERT_EQ(c.CAN_Init(board, port), CORVINA_OK);
        CorvinaConfig config{};
        // The other fields stay zero. With this mask the receiving ports take the frames these
        // tests send, such as ids 0x321 and 0x100.
        std::memset(config.acceptanceMask, 0xFF, 4);
        config.bitRateIndex = bitRateIndex;
        ASSERT_EQ(c.CAN_Config(board, port, &config), CORVINA_OK);
        ASSERT_EQ(c.CAN_EnableRxIrq(board, port), CORVINA_OK);
        ASSERT_EQ(c.CAN_InstallIrq(board), CORVINA_OK);
    }

    // The path stays the same for the whole test. writePlant() replaces the file behind it, so the
    // environment variable needs setting only once.
    std::string m_plantPath;
};

// Compares complete sets of names, so an additional export fails the test just as a missing one
// does.
TEST_F(DriverLibraryTest, EachLibraryExportsExactlyItsOperations) {
    struct Case {
        const char* file;
        std::set<std::string> names;
    };
    // LOOMCAN_NAME leaves a comma after each quoted name, which is why "CAN_RxPendingAny" can
    // follow the first list directly as one more element.
    const Case cases[] = {
        {"libCORVINA.so", {
#define LOOMCAN_NAME(name) #name,
                              CORVINA_OPERATIONS(LOOMCAN_NAME) "CAN_RxPendingAny"}},
        {"libTvora_CAN.so", {TVORA_OPERATIONS(LOOMCAN_NAME)}},
#undef LOOMCAN_NAME
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(definedDynamicSymbols(kDriverDir + "/" + c.file), c.names);
    }
    // The expected names come from the header's own lists, so fixed counts are needed to notice an
    // operation added to or dropped from those lists.
    EXPECT_EQ(cases[0].names.size(), 26u);  // the 25 operations and CAN_RxPendingAny
    EXPECT_EQ(cases[1].names.size(), 14u);
    CorvinaApi corvina;
    TvoraApi tvora;
    EXPECT_TRUE(corvina.load(kDriverDir + "/libCORVINA.so"));
    EXPECT_TRUE(tvora.load(kDriverDir + "/libTvora_CAN.so"));
}

TEST_F(DriverLibraryTest, BoardIdentifiersRoundTripThroughGetBoardInf) {
    CorvinaApi c;
    ASSERT_TRUE(c.load(kDriverDir + "/libCORVINA.so"));
    struct Board {
        std::uint32_t vendor, device, subvendor, subsystem, aux;
        std::uint8_t ports;
    };
    // The rows follow the order of the board lines in kPlant, because i serves both as board
    // number and as row index. A board inserted in the plant needs its row at the same position.
    const Board table[] = {
        {0x10B5, 0x9030, 0x4F52, 0xC210, 0, 2}, {0x10B5, 0x9030, 0x4F52, 0xC250, 0, 2},
        {0x10B5, 0x9030, 0x4F52, 0xC410, 0, 4}, {0x10B5, 0x9030, 0x4F52, 0xC450, 0, 4},
        {0x10B5, 0x9050, 0x4F52, 0xC200, 0, 2}, {0x10B5, 0x9050, 0x4F52, 0xC280, 0, 2},
        {0x10B5, 0x9050, 0x4F52, 0xC400, 0, 4}, {0x10B5, 0x9050, 0x4F52, 0xC480, 0, 4},
        {0x8086, 0x1234, 0x1111, 0x2222, 0x33, 1},
    };
    // The two tarrock lines of the plant are not boards and do not count here.
    ASSERT_EQ(c.CAN_TotalBoard(), 9);
    for (std::uint8_t i = 0; i < 9; ++i) {
        SCOPED_TRACE("board " + std::to_string(i));
        // The engine's probe: activate, identify, count ports, close.
        ASSERT_EQ(c.CAN_ActiveBoard(i), CORVINA_OK);
        std::uint32_t v[6] = {};
        ASSERT_EQ(c.CAN_GetBoardInf(i, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), CORVINA_OK);
        EXPECT_EQ(v[0], table[i].vendor);
        EXPECT_EQ(v[1], table[i].device);
        EXPECT_EQ(v[2], table[i].subvendor);
        EXPECT_EQ(v[3], table[i].subsystem);
        // Only the last board has aux= in the plant; for the others the identifier reads as 0.
        EXPECT_EQ(v[4], table[i].aux);
        std::uint8_t ports = 0;
        ASSERT_EQ(c.CAN_GetCardPortNum(i, &ports), CORVINA_OK);
        EXPECT_EQ(ports, table[i].ports);
        EXPECT_EQ(c.CAN_CloseBoard(i), CORVINA_OK);
        EXPECT_EQ(c.CAN_BoardIsActive(i), 0);
    }
    // Board numbers start at 0, so with nine boards 9 is the first number without one.
    EXPECT_EQ(c.CAN_ActiveBoard(9), CORVINA_ERR_NO_BOARD);
    EXPECT_EQ(c.CAN_GetDllVersion(), 0x0100u);
}

TEST_F(DriverLibraryTest, FrameFromOneBoardPortReachesTheOtherPortsOfItsBusWithATimestamp) {
    CorvinaApi c;
    ASSERT_TRUE(c.load(kDriverDir + "/libCORVINA.so"));
    bringUp(c, 0, 1);  // b2/1 lineA: sender
    bringUp(c, 0, 2);  // b2/2 lineA
    bringUp(c, 2, 2);  // b4/2 lineA
    bringUp(c, 2, 3);  // b4/3 lineB
    // Taken on both sides of the send, so the frame's timestamp can be held between the two
    // readings.
    const auto before = std::chrono::steady_clock::now();
    const CorvinaCanMessage sent = message(0x321, 5);
    ASSERT_EQ(c.CAN_SendMsg(0, 1, &sent), CORVINA_OK);
    const auto after = std::chrono::steady_clock::now();
    const auto micros = [](auto t) {
        // Cutting both readings down to whole microseconds can make them equal to the stamp but
        // cannot reverse the order, hence >= and <= below.
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    // Both receivers sit on lineA with the sender: port 2 of b2 and port 2 of b4, whose four ports
    // are split between lineA and lineB.
    for (auto [board, port] : {std::pair<std::uint8_t, std::uint8_t>{0, 2}, {2, 2}}) {
        SCOPED_TRACE("board " + std::to_string(board) + " port " + std::to_string(port));
        ASSERT_TRUE(waitUntil([&] { return c.CAN_RxMsgCount(board, port) == 1; }, std::chrono::seconds(2)));
        CorvinaCanMessage got{};
        ASSERT_EQ(c.CAN_ReceiveMsg(board, port, &got), CORVINA_OK);
        EXPECT_EQ(got.id, 0x321u);
        EXPECT_EQ(got.length, 5);
        EXPECT_EQ(got.data[4], 0x14);
        EXPECT_EQ(got.data[5], 0);
        // The high half is widened to 64 bits first, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301.
        const std::uint64_t stamp = (std::uint64_t{got.timestampHigh} << 32) | got.timestampLow;
        EXPECT_GE(stamp, micros(before));
        EXPECT_LE(stamp, micros(after));
        // Starts with all bits set, so a call that returned OK without writing the byte would fail
        // the flag check.
        std::uint8_t status = 0xFF;
        EXPECT_EQ(c.CAN_Status(board, port, &status), CORVINA_OK);
        EXPECT_EQ(status & (CORVINA_STATUS_BUS_OFF | CORVINA_STATUS_ERROR | CORVINA_STATUS_OVERRUN), 0);
    }
    // The absence of a frame cannot be polled for. The real receivers already have theirs, and
    // this pause gives a wrong delivery time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(c.CAN_RxMsgCount(0, 1), 0) << "never the sender";
    EXPECT_EQ(c.CAN_RxMsgCount(2, 3), 0) << "another bus";
}

TEST_F(DriverLibraryTest, BusOffSeenThroughCanStatusAndRecoveredByReconfiguring) {
    CorvinaApi c;
    ASSERT_TRUE(c.load(kDriverDir + "/libCORVINA.so"));
    bringUp(c, 0, 1);
    bringUp(c, 0, 2);
    std::uint8_t status = 0;
    ASSERT_EQ(c.CAN_Status(0, 1, &status), CORVINA_OK);

    // A fault line in the plant file, as loomcan-sim writes it.
    writePlant(std::string(kPlant) + "fault b2 bus-off port=1\n");
    ASSERT_TRUE(waitUntil([&] { return c.CAN_Status(0, 1, &status) == CORVINA_ERR_BUS_OFF; }, std::chrono::seconds(2)));
    // The status byte is filled in even though the call itself returns an error.
    EXPECT_EQ(status & CORVINA_STATUS_BUS_OFF, CORVINA_STATUS_BUS_OFF);
    const CorvinaCanMessage m = message(0x100, 1);
    EXPECT_EQ(c.CAN_SendMsg(0, 1, &m), CORVINA_ERR_BUS_OFF);
    EXPECT_EQ(c.CAN_Status(0, 2, &status), CORVINA_OK) << "port 2 is fine";

    writePlant(kPlant);
    // A fixed pause, because the expected result is that nothing changes. It gives the driver time
    // to take up the file without the fault before the port is asked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.CAN_Status(0, 1, &status), CORVINA_ERR_BUS_OFF) << "until the port is reinitialised";
    bringUp(c, 0, 1);
    EXPECT_EQ(c.CAN_Status(0, 1, &status), CORVINA_OK);
    EXPECT_EQ(c.CAN_SendMsg(0, 1, &m), CORVINA_OK);
    // Exactly one frame arrives, so the send refused during bus-off was dropped and not kept for
    // later.
    ASSERT_TRUE(waitUntil([&] { return c.CAN_RxMsgCount(0, 2) == 1; }));

    // Fault injection on the bus by label (loomcan-sim's control command).
    ASSERT_TRUE(loomcan::sim::setPortBusOff("lineA", "b2/2", true).ok());
    // Read at once without polling: a fault set on the bus itself does not wait for the plant file
    // to be read again. The label is the board name and the port counted from 1.
    EXPECT_EQ(c.CAN_Status(0, 2, &status), CORVINA_ERR_BUS_OFF);
    ASSERT_TRUE(loomcan::sim::setPortBusOff("lineA", "b2/2", false).ok());
    // Taking the fault off the bus does not bring the port back either; as with the file, that
    // needs bringUp().
    EXPECT_EQ(c.CAN_Status(0, 2, &status), CORVINA_ERR_BUS_OFF);
    bringUp(c, 0, 2);
    EXPECT_EQ(c.CAN_Status(0, 2, &status), CORVINA_OK);
}

TEST_F(DriverLibraryTest, OutOfRangeArgumentsAreRefused) {
    CorvinaApi c;
    TvoraApi t;
    ASSERT_TRUE(c.load(kDriverDir + "/libCORVINA.so"));
    ASSERT_TRUE(t.load(tvoraCopy("libTvora_CAN_Search.so")));
    ASSERT_EQ(c.CAN_ActiveBoard(0), CORVINA_OK);
    ASSERT_EQ(c.CAN_Init(0, 1), CORVINA_OK);
    CorvinaConfig badIndex{};
    badIndex.bitRateIndex = 9;
    const CorvinaCanMessage longMessage = message(0x100, 9);
    std::uint8_t byte = 0;
    std::uint32_t word = 0;
    struct Case {
        const char* what;
        std::int32_t result, expected;
    };
    // The calls run while this array is being built, in the order of the rows, and the loop below
    // only compares results. Order matters: the module on COM 4 must be opened before the rows
    // that use its ports, and its close comes last.
    const Case cases[] = {
        {"CAN_ActiveBoard 255", c.CAN_ActiveBoard(255), CORVINA_ERR_NO_BOARD},
        {"CAN_Init port 0", c.CAN_Init(0, 0), CORVINA_ERR_PORT},
        {"CAN_Init port 3 of a two-port board", c.CAN_Init(0, 3), CORVINA_ERR_PORT},
        {"CAN_Config index 9", c.CAN_Config(0, 1, &badIndex), CORVINA_ERR_ARGUMENT},
        {"CAN_SendMsg length 9", c.CAN_SendMsg(0, 1, &longMessage), CORVINA_ERR_ARGUMENT},
        {"CAN_OutputByte address 128", c.CAN_OutputByte(0, 1, 128, 0), CORVINA_ERR_ARGUMENT},
        {"CAN_Status without status byte", c.CAN_Status(0, 1, nullptr), CORVINA_ERR_ARGUMENT},
        {"Tvora_OpenCAN COM 0", t.Tvora_OpenCAN_NoStruct(0, 1, 0, 0), TVORA_ERR_ARGUMENT},
        {"Tvora_OpenCAN three ports", t.Tvora_OpenCAN_NoStruct(4, 3, 0, 0), TVORA_ERR_ARGUMENT},
        {"Tvora_OpenCAN 499999 bit/s", t.Tvora_OpenCAN_NoStruct(3, 1, 499999, 0), TVORA_ERR_ARGUMENT},
        {"Tvora_OpenCAN one port of a two-port module", t.Tvora_OpenCAN_NoStruct(4, 1, 500000, 0), TVORA_TWO_PORT_MODULE},
        {"Tvora_OpenCAN two ports", t.Tvora_OpenCAN_NoStruct(4, 2, 500000, 0), TVORA_OK},
        {"Tvora_Get_RxMsgCnt port 3", t.Tvora_Get_RxMsgCnt(3, &word), TVORA_ERR_PORT},
        {"Tvora_Get_RxMsgCnt port 0", t.Tvora_Get_RxMsgCnt(0, &word), TVORA_ERR_PORT},
        {"Tvora_SendCANMsg id 0x800", t.Tvora_SendCANMsg_NoStruct(1, 0, 0, 0, 0x800, &byte), TVORA_ERR_ARGUMENT},
        {"Tvora_Set_CANFID mode 3", t.Tvora_Set_CANFID_NoStruct(1, 3, 0, 0), TVORA_ERR_ARGUMENT},
        {"Tvora_CloseCAN another COM", t.Tvora_CloseCAN(3), TVORA_ERR_NOT_OPEN},
        {"Tvora_CloseCAN", t.Tvora_CloseCAN(4), TVORA_OK},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.result, k.expected);
    }
}

TEST_F(DriverLibraryTest, ProbingAnswersZeroAndOneAndNothingForAnAbsentComPort) {
    TvoraApi t;
    ASSERT_TRUE(t.load(tvoraCopy("libTvora_CAN_Search.so")));
    // The search's pass over every COM port.
    std::vector<std::pair<std::uint32_t, std::int32_t>> answered;
    for (std::uint32_t q = 1; q <= 254; ++q) {
        // Asks for one CAN port with both bit rates 0. COM 3 has a one-port module and answers 0;
        // COM 4 has a two-port module and answers 1.
        const std::int32_t r = t.Tvora_OpenCAN_NoStruct(q, 1, 0, 0);
        if (r == 0 || r == 1) {
            answered.emplace_back(q, r);
        } else {
            EXPECT_EQ(r, TVORA_ERR_NO_MODULE) << "COM " << q;
        }
        // Closes before the next number is tried, since the open on COM 3 succeeds and would
        // otherwise keep its module. The result is not checked, as at an absent module there is
        // nothing to close.
        t.Tvora_CloseCAN(q);
    }
    const std::vector<std::pair<std::uint32_t, std::int32_t>> expected = {{3, 0}, {4, 1}};
    EXPECT_EQ(answered, expected);
}

TEST_F(DriverLibraryTest, CopiesUnderOtherFileNamesKeepSeparateState) {
    TvoraApi original, com03, com04, com04Again;
    ASSERT_TRUE(original.load(kDriverDir + "/libTvora_CAN.so"));
    ASSERT_TRUE(com03.load(tvoraCopy("libTvora_CAN_03.so")));
    ASSERT_TRUE(com04.load(tvoraCopy("libTvora_CAN_04.so")));
    // Different addresses for the same operation show that the loader mapped two images, on which
    // the separate state depends.
    ASSERT_NE(reinterpret_cast<void*>(com03.Tvora_OpenCAN_NoStruct),
              reinterpret_cast<void*>(com04.Tvora_OpenCAN_NoStruct));

    ASSERT_EQ(com03.Tvora_OpenCAN_NoStruct(3, 1, 500000, 0), TVORA_OK);
    std::uint8_t ports = 0;
    std::uint32_t firmware = 0, serial = 0, n = 0;
    EXPECT_EQ(com04.Tvora_Get_MODInfo_NoStruct(&ports, &firmware, &serial), TVORA_ERR_NOT_OPEN);
    EXPECT_EQ(original.Tvora_Get_RxMsgCnt(1, &n), TVORA_ERR_NOT_OPEN);
    // State is separate for each copy, but a COM port is exclusive across all of them.
    EXPECT_EQ(com04.Tvora_OpenCAN_NoStruct(3, 1, 500000, 0), TVORA_ERR_BUSY) << "COM 3 is held by the other copy";

    // Both workers of the two-port module share their copy.
    ASSERT_EQ(com04.Tvora_OpenCAN_NoStruct(4, 2, 500000, 0), TVORA_OK);
    // A second open of the same COM port by the same copy succeeds. Each call carries one bit rate
    // and 0 for the other port; port 1 still sends below although this call passed 0 for it.
    ASSERT_EQ(com04.Tvora_OpenCAN_NoStruct(4, 2, 0, 500000), TVORA_OK);
    ASSERT_EQ(com04.Tvora_Get_MODInfo_NoStruct(&ports, &firmware, &serial), TVORA_OK);
    EXPECT_EQ(ports, 2);
    ASSERT_EQ(com03.Tvora_Get_MODInfo_NoStruct(&ports, &firmware, &serial), TVORA_OK);
    EXPECT_EQ(ports, 1);

    // A frame from module "two" port 1 (lineA) to module "one" (lineA), with its time in
    // one variable as the engine passes it.
    const std::uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Mode 1 is needed for this id, which does not fit the 11 bits of a standard frame. In mode 0
    // even 0x800 is refused.
    ASSERT_EQ(com04.Tvora_SendCANMsg_NoStruct(1, 1, 0, 2, 0x1234567, data), TVORA_OK);
    ASSERT_TRUE(waitUntil([&] { return com03.Tvora_Get_RxMsgCnt(1, &n) == TVORA_OK && n == 1; }));
    // got has no initial values, so the zero expected in got[2] must be written by the driver; the
    // byte sent at that place was 7.
    std::uint8_t mode = 0, rtr = 0, length = 0, got[8];
    std::uint32_t id = 0, time = 0;
    // Both halves of the time go to one variable, so it keeps whichever is written last. The check
    // below therefore asks only for a value other than zero.
    ASSERT_EQ(com03.Tvora_RecvCANMsg_NoStruct(1, &mode, &rtr, &length, &id, &time, &time, got), TVORA_OK);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(id, 0x1234567u);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(got[1], 8);
    EXPECT_EQ(got[2], 0);
    EXPECT_NE(time, 0u);
    // Port 2 of the sending module is on lineB and must not see the frame sent on lineA.
    EXPECT_EQ(com04.Tvora_Get_RxMsgCnt(2, &n), TVORA_OK);
    EXPECT_EQ(n, 0u);

    // Loading a copy's file again gives the same copy, not a fresh one.
    ASSERT_TRUE(com04Again.load(scratchDirectory() + "/libTvora_CAN_04.so"));
    // com04Again has opened nothing itself; the OK comes from the module that com04 opened.
    EXPECT_EQ(com04Again.Tvora_Get_RxMsgCnt(1, &n), TVORA_OK);
    EXPECT_EQ(com04.Tvora_CloseCAN(4), TVORA_OK);
    EXPECT_EQ(com03.Tvora_CloseCAN(3), TVORA_OK);
}

TEST_F(DriverLibraryTest, UnpluggedModuleAndBoardFromThePlantFile) {
    CorvinaApi c;
    TvoraApi t;
    ASSERT_TRUE(c.load(kDriverDir + "/libCORVINA.so"));
    ASSERT_TRUE(t.load(tvoraCopy("libTvora_CAN_03.so")));
    bringUp(c, 0, 1);
    ASSERT_EQ(t.Tvora_OpenCAN_NoStruct(3, 1, 500000, 0), TVORA_OK);
    // Both faults arrive in one replacement of the file, so no reader can find one without the
    // other.
    writePlant(std::string(kPlant) + "fault one unplugged\nfault b2 unplugged\n");
    std::uint32_t n = 0;
    std::uint8_t status = 0;
    ASSERT_TRUE(waitUntil([&] { return t.Tvora_Get_RxMsgCnt(1, &n) == TVORA_ERR_DEVICE; }, std::chrono::seconds(2)));
    EXPECT_EQ(c.CAN_Status(0, 1, &status), CORVINA_ERR_DEVICE);
    // An open module that vanishes reports a device error, while a new open finds no module at
    // all.
    EXPECT_EQ(t.Tvora_OpenCAN_NoStruct(3, 1, 500000, 0), TVORA_ERR_NO_MODULE);
    writePlant(kPlant);
    // Polls with the open call itself, so the attempt that succeeds also leaves the module open
    // for the next check.
    ASSERT_TRUE(waitUntil([&] { return t.Tvora_OpenCAN_NoStruct(3, 1, 500000, 0) == TVORA_OK; }, std::chrono::seconds(2)));
    EXPECT_EQ(t.Tvora_Get_RxMsgCnt(1, &n), TVORA_OK);
    EXPECT_EQ(c.CAN_ActiveBoard(0), CORVINA_OK);
}

}  // namespace
