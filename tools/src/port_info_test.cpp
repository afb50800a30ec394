/*
 * Checks the text conversions against tables of input and expected output, without an engine or
 * hardware. Each test walks its own array and uses SCOPED_TRACE, so a failure names the row it
 * came from. Several rows sit just inside or just outside a limit, such as ports 49 and 50 or type
 * codes 2007 and 2008, so that a shifted bound shows up.
 */
#include "loomcan/tools/port_info.h"

#include <gtest/gtest.h>

namespace loomcan::tools {
namespace {

// 4294967296 is one more than 32 bits hold and must be reported as out of range, not as malformed.
// "-1" is malformed because the parser reads an unsigned number, which takes no sign.
TEST(PortInfo, ParsesPorts) {
    struct Case {
        const char* text;
        int port;  // -1: refused
        const char* why;
    };
    const Case cases[] = {
        {"0", 0, ""},           {"49", 49, ""},         {"loomcan7", 7, ""},
        {"50", -1, "out of range: ports are 0-49"},    {"4294967296", -1, "out of range"},
        {"loomcan50", -1, "out of range"},             {"-1", -1, "is not a port"},
        {"3x", -1, "is not a port"}, {"", -1, "is not a port"}, {"loomcan", -1, "is not a port"},
        {"can3", -1, "is not a port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parsePort(c.text);
        if (c.port >= 0) {
            // ASSERT ends the test here, so that *p is not read from a refused result.
            ASSERT_TRUE(p.ok()) << p.error().text();
            EXPECT_EQ(*p, static_cast<unsigned>(c.port));
        } else {
            ASSERT_FALSE(p.ok());
            // Matches a part of the message, so the wording around it may change.
            EXPECT_NE(p.error().text().find(c.why), std::string::npos) << p.error().text();
        }
    }
}

// "500" is a number but matches no rate without its k, and "500kk" fails because one suffix is
// removed and the other k remains.
TEST(PortInfo, BitRatesMapToBaudRateCodes) {
    struct Case {
        const char* text;
        int code;  // -1: refused
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"10000", 0, 10'000},    {"20k", 1, 20'000},     {"50000", 2, 50'000},     {"100K", 3, 100'000},
        {"125000", 4, 125'000},  {"250k", 5, 250'000},   {"500000", 6, 500'000},   {"800k", 7, 800'000},
        {"1000000", 8, 1'000'000}, {"1000k", 8, 1'000'000}, {"1000001", -1, 0},   {"500", -1, 0},
        {"33333", -1, 0},        {"k", -1, 0},           {"", -1, 0},              {"500kk", -1, 0},
        {"99999999999k", -1, 0}, {"4295467k", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto code = parseBitRate(c.text);
        if (c.code < 0) {
            EXPECT_FALSE(code.ok());
            continue;
        }
        ASSERT_TRUE(code.ok()) << code.error().text();
        EXPECT_EQ(*code, c.code);
        // Goes back from code to rate, which ties both directions to the same table order.
        EXPECT_EQ(bitRateOfCode(*code), c.rate);
    }
    // The first code past the table.
    EXPECT_EQ(bitRateOfCode(9), 0u);
}

// 0xC0A8000A is negative as a 32-bit signed number, so this row covers the unsigned split of an
// address. Types 0 and 2008 belong to no family and show the identifier as a plain number.
TEST(PortInfo, NamesDevicesAndTheirIdentifiers) {
    struct Case {
        std::int32_t type, id;
        const char* name;
        const char* idText;
    };
    const Case cases[] = {
        {1000, static_cast<std::int32_t>(0xC0A8000A), "Gannet", "192.168.0.10"},
        {1000, 0x7F000005, "Gannet", "127.0.0.5"},
        {1001, 4, "Plover", "COM4"},
        {1002, 12, "Dunlin", "COM12"},
        {1003, 5, "Tarrock-1", "COM5"},
        {1004, 6, "Tarrock-2", "COM6"},
        {2000, 0, "Corvina-A2", "board 0"},
        {2003, 1, "Corvina-B4", "board 1"},
        {2004, 2, "Nuvik-2", "board 2"},
        {2007, 3, "Skelda-4", "board 3"},
        {0, 7, "unknown type 0", "7"},
        {2008, 7, "unknown type 2008", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deviceName(c.type), c.name);
        EXPECT_EQ(deviceIdText(c.type, c.id), c.idText);
    }
}

// 1997198, 1997399 and 1997499 lie just below the base of their device's family, so they must give
// negative results instead of moving to the range below. With type 0 the word is placed by range,
// and 12345 fits none.
TEST(PortInfo, HardwareStatusWordsReadByFamily) {
    struct Case {
        std::int32_t type, status;
        const char* text;
    };
    const Case cases[] = {
        {1000, 0, "0 working"},
        {1000, 1997100, "1997100 no port setting (port not open)"},
        {1000, 1997301, "1997301 Ethernet: connect or data read failed"},
        {1000, 1997302, "1997302 Ethernet: no configuration reply"},
        {1002, 1997226, "1997226 serial error 26: device absent or in use"},
        {1001, 1997215, "1997215 serial error 15: time-out"},
        {1001, 1997198, "1997198 serial error -2"},
        {1003, 1997403, "1997403 high-speed USB driver result 3"},
        {1004, 1997399, "1997399 high-speed USB driver result -1"},
        {2002, 1997501, "1997501 board driver result 1"},
        {2002, 1997499, "1997499 board driver result -1"},  // not a USB result on a board
        {2002, 1998505, "1998505 board port setting result 1005: no port setting"},
        {0, 1997403, "1997403 high-speed USB driver result 3"},  // unknown family: by range
        {0, 1997226, "1997226 serial error 26: device absent or in use"},
        {0, 12345, "12345 unknown status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hardwareStatusText(c.type, c.status), c.text);
    }
}

}  // namespace
}  // namespace loomcan::tools
