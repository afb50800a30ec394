// Command exchange through pseudo-terminals: the test holds the master side and plays
// the device; expected bytes are written out by hand, never produced by the library.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loomcan/loomcan_uart.h"
#include "pty_peer.h"
#include "test_support.h"

namespace loomcan::uart::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kPort = 4;
// Not zero, so a zero byte stored by the library can be told from a byte it never touched.
constexpr uint8_t kCanary = 0x5A;

// A reply buffer of the documented 1023 bytes with guard bytes behind it.
struct ReplyBuffer {
    // The whole array is filled, not just the guard, so the zero byte that ends str() has to come
    // from the call under test.
    ReplyBuffer() { std::memset(bytes, kCanary, sizeof bytes); }
    char* text() { return reinterpret_cast<char*>(bytes); }
    uint8_t* data() { return bytes; }
    std::string str() const { return std::string(reinterpret_cast<const char*>(bytes)); }
    // Index 1023 is the first byte past the longest reply, which takes 1022 bytes and its zero
    // byte.
    bool guardIntact() const {
        for (std::size_t i = 1023; i < sizeof bytes; ++i)
            if (bytes[i] != kCanary) return false;
        return true;
    }
    uint8_t bytes[1023 + 64];
};

// Gives each test a fresh pseudo-terminal pair and an open port at 115200 baud. The tests reach
// the device side through peer and the library through kPort.
class Exchange : public UartTest {
protected:
    // The checks are fatal: if the terminal pair or the port cannot be set up, the test body does
    // not run.
    void SetUp() override {
        UartTest::SetUp();
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(Open_Com(kPort, 115200, 8, 0, 0), LOOMCAN_UART_OK);
    }
    // Drops whatever is left on both sides between cases.
    void settle() {
        // The device side is drained first and the port's input queue second. Receive_Cmd and the
        // other receive-only exports discard nothing, so bytes left here would turn up in the next
        // case.
        peer.receiveUntilQuiet(20ms);
        ClearInCom(kPort);
    }
    // Built together with the fixture, so the terminal exists before SetUp opens the port.
    PtyPeer peer{kPort};
};

TEST_F(Exchange, SendCmdFrames) {
    struct Case {
        const char* name;
        std::string text;
        std::function<uint16_t(char*)> send;
        std::string wire;
        std::string textAfter;
    };
    // The digits are the low byte of the character sum in upper-case hex: "S" is 0x53, and "RA" is
    // 0x52 + 0x41 = 0x93. For "!01 x" the sum covers only "!01", which shows that the cut comes
    // before the checksum.
    const Case cases[] = {
        {"checksum", "S", [](char* t) { return Send_Cmd(kPort, t, 1); }, "S53\r", "S"},
        {"no checksum", "S", [](char* t) { return Send_Cmd(kPort, t, 0); }, "S\r", "S"},
        {"space cut", "P1B4 2 3", [](char* t) { return Send_Cmd(kPort, t, 0); }, "P1B4\r", "P1B4"},
        {"space cut, checksum", "!01 x", [](char* t) { return Send_Cmd(kPort, t, 1); }, "!0182\r", "!01"},
        {"end character", "RA", [](char* t) { return Send_Cmd_WithChar(kPort, t, 1, '#'); }, "RA93#", "RA"},
        {"end character, space cut", "RA x", [](char* t) { return Send_Cmd_WithChar(kPort, t, 0, '\n'); }, "RA\n",
         "RA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stale input is discarded before a command goes out.
        ASSERT_TRUE(peer.send("stale"));
        // All five bytes of "stale" must be queued before the command is sent. Any that arrived
        // after the discard would survive it and make the last check of the loop fail.
        ASSERT_TRUE(loomcan::testing::waitUntil([] { return DataSizeInCom(kPort) == 5; }, 2s));
        // The exports cut the text in place, so each case works on a writable copy.
        char text[64];
        std::strcpy(text, c.text.c_str());
        EXPECT_EQ(c.send(text), LOOMCAN_UART_OK);
        // Reading until the line is quiet, and not just up to the terminator, also catches bytes
        // sent beyond the expected frame.
        EXPECT_EQ(peer.receiveUntilQuiet(30ms), c.wire);
        EXPECT_STREQ(text, c.textAfter.c_str());
        EXPECT_EQ(DataSizeInCom(kPort), 0);
    }
}

TEST_F(Exchange, ReceiveCmd) {
    struct Case {
        const char* name;
        std::string arrives;
        uint32_t checksum;
        uint16_t code;
        std::string reply;
    };
    // "!0182" carries the right sum and "!0183" is one off. "Z" is 0x5A, so it can show that only
    // upper-case digits match. The last case is the longest text that still works: 1021 characters
    // and the CR make up 1022 bytes.
    const Case cases[] = {
        {"checksum passes", "!0182\r", 1, LOOMCAN_UART_OK, "!0182"},
        {"checksum fails", "!0183\r", 1, LOOMCAN_UART_CHECKSUM, "!0183"},
        {"checksum not asked", "!0183\r", 0, LOOMCAN_UART_OK, "!0183"},
        {"lower-case digits fail", "Z5a\r", 1, LOOMCAN_UART_CHECKSUM, "Z5a"},
        {"upper-case digits pass", "Z5A\r", 1, LOOMCAN_UART_OK, "Z5A"},
        {"one character cannot carry a checksum", "1\r", 1, LOOMCAN_UART_CHECKSUM, "1"},
        {"empty reply", "\r", 0, LOOMCAN_UART_OK, ""},
        {"silence", "", 1, LOOMCAN_UART_TIMEOUT, ""},
        {"no CR", "partial", 0, LOOMCAN_UART_TIMEOUT, "partial"},
        {"1021 characters", std::string(1021, 'A') + "\r", 0, LOOMCAN_UART_OK, std::string(1021, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.send(c.arrives));
        ReplyBuffer reply;
        // A marker that a 100 ms time-out cannot reach. The check below thus proves that the count
        // is stored in every case, also after a checksum error or a time-out.
        uint16_t wait = 0xEEEE;
        EXPECT_EQ(Receive_Cmd(kPort, reply.text(), 100, c.checksum, &wait), c.code);
        EXPECT_EQ(reply.str(), c.reply);
        EXPECT_TRUE(reply.guardIntact());
        EXPECT_NE(wait, 0xEEEE);
        settle();
    }
}

// Both replies arrive in one send. The first call must stop at its CR and leave "NEXT\r" queued,
// or the second would time out. Null for the wait count is accepted as well.
TEST_F(Exchange, ReceiveCmdLeavesWhatFollowsTheCrWaiting) {
    ASSERT_TRUE(peer.send("OK\rNEXT\r"));
    ReplyBuffer first, second;
    EXPECT_EQ(Receive_Cmd(kPort, first.text(), 500, 0, nullptr), LOOMCAN_UART_OK);
    EXPECT_EQ(first.str(), "OK");
    EXPECT_EQ(Receive_Cmd(kPort, second.text(), 500, 0, nullptr), LOOMCAN_UART_OK);
    EXPECT_EQ(second.str(), "NEXT");
}

TEST_F(Exchange, WaitCountMeasuresTheSilence) {
    uint16_t wait = 0xEEEE;
    ReplyBuffer reply;
    const auto start = Clock::now();
    EXPECT_EQ(Receive_Cmd(kPort, reply.text(), 50, 0, &wait), LOOMCAN_UART_TIMEOUT);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(wait, 1);
    // The measured time is rounded down to whole milliseconds, 50.9 to 50 for example, hence the
    // one added here.
    EXPECT_LE(wait, tookMs + 1) << "about the milliseconds waited, never more";
    ASSERT_TRUE(peer.send("OK\r"));
    // The whole reply must be queued before the call. If the receive got there first, an empty
    // read would raise the count above 0.
    ASSERT_TRUE(loomcan::testing::waitUntil([] { return DataSizeInCom(kPort) == 3; }, 2s));
    EXPECT_EQ(Receive_Cmd(kPort, reply.text(), 50, 0, &wait), LOOMCAN_UART_OK);
    EXPECT_EQ(wait, 0) << "the reply was waiting: no empty read";
}

// Every receiving export: a reply that reaches 1022 bytes without its end gives 1 and
// never writes past the 1022 bytes and their zero byte.
TEST_F(Exchange, ReplyStopsAt1022Bytes) {
    const uint8_t crlf[] = {'\r', '\n'};
    struct Case {
        const char* name;
        std::function<uint16_t(char* command, ReplyBuffer&)> call;
        bool sendsCommand;
    };
    // Receive_Binary asks for 1500 bytes, more than the limit, so the limit ends it and not the
    // count. The 8 bits given to Send_Receive_Cmd_Length are 0 ms at this rate, which leaves only
    // its fixed 10 ms wait.
    const Case cases[] = {
        {"Receive_Cmd", [](char*, ReplyBuffer& r) { return Receive_Cmd(kPort, r.text(), 200, 0, nullptr); }, false},
        {"Receive_Cmd_WithChar",
         [](char*, ReplyBuffer& r) { return Receive_Cmd_WithChar(kPort, r.text(), 200, 0, nullptr, '#'); }, false},
        {"Receive_Binary",
         [](char*, ReplyBuffer& r) { return Receive_Binary(kPort, r.data(), 200, 1500, nullptr); }, false},
        {"Send_Receive_Cmd",
         [](char* cmd, ReplyBuffer& r) { return Send_Receive_Cmd(kPort, cmd, r.text(), 200, 0, nullptr); }, true},
        {"Send_Receive_Cmd_WithChar",
         [](char* cmd, ReplyBuffer& r) {
             return Send_Receive_Cmd_WithChar(kPort, cmd, r.text(), 200, 0, nullptr, '\r');
         },
         true},
        {"Send_Receive_Cmd_Length",
         [](char* cmd, ReplyBuffer& r) { return Send_Receive_Cmd_Length(kPort, cmd, r.text(), 200, 0, nullptr, 8); },
         true},
        {"Send_Receive_UserCmd",
         [&](char* cmd, ReplyBuffer& r) {
             return Send_Receive_UserCmd(kPort, cmd, r.text(), 200, 0, nullptr, crlf, 2);
         },
         true},
    };
    // Exactly the limit, and with none of the end characters used above, so no rule can end the
    // reply early.
    const std::string flood(1022, 'A');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyBuffer reply;
        char command[] = "Q";
        uint16_t code = 0;
        {
            Background device([&] {
                // The sending exports discard all queued input before they write. The flood must
                // therefore wait until the command has been seen, or part of it would be lost and
                // the limit not reached.
                if (c.sendsCommand) peer.receiveUntil("Q");
                peer.send(flood);
            });
            code = c.call(command, reply);
        }
        EXPECT_EQ(code, LOOMCAN_UART_CONFIG_OR_TOO_LONG);
        EXPECT_EQ(reply.str(), flood);
        // The stored bytes fill indexes 0 to 1021, which makes this the last byte the library may
        // write.
        EXPECT_EQ(reply.bytes[1022], 0);
        EXPECT_TRUE(reply.guardIntact());
        settle();
    }
}

TEST_F(Exchange, EndRules) {
    const uint8_t crlf[] = {'\r', '\n'};
    const uint8_t etx[] = {0x03};
    struct Case {
        const char* name;
        std::function<uint16_t(char* command, char* reply)> call;
        std::string frame;  // what the device must see before it answers; empty: nothing
        std::string answer;
        uint16_t code;
        std::string reply;
    };
    // The end character stays in the reply for the WithChar exports, while CR and the caller's
    // terminator are taken off. With CR LF, a CR followed by anything else ends the reply as
    // broken: "AB\rX" gives "AB\r". An LF with no CR before it is plain data. "Q51" is the command
    // with its sum, as "Q" is 0x51.
    const Case cases[] = {
        {"Receive_Cmd_WithChar stores the end character",
         [](char*, char* r) { return Receive_Cmd_WithChar(kPort, r, 200, 1, nullptr, '#'); }, "", "!0182#",
         LOOMCAN_UART_OK, "!0182#"},
        {"Receive_Cmd_WithChar checksum fails",
         [](char*, char* r) { return Receive_Cmd_WithChar(kPort, r, 200, 1, nullptr, '#'); }, "", "!0183#",
         LOOMCAN_UART_CHECKSUM, "!0183#"},
        {"Receive_Cmd_WithChar: CR is just data",
         [](char*, char* r) { return Receive_Cmd_WithChar(kPort, r, 200, 0, nullptr, '#'); }, "", "A\rB#",
         LOOMCAN_UART_OK, "A\rB#"},
        {"Send_Receive_Cmd", [](char* q, char* r) { return Send_Receive_Cmd(kPort, q, r, 200, 1, nullptr); }, "Q51\r",
         "!0182\r", LOOMCAN_UART_OK, "!0182"},
        {"Send_Receive_Cmd checksum fails",
         [](char* q, char* r) { return Send_Receive_Cmd(kPort, q, r, 200, 1, nullptr); }, "Q51\r", "!0183\r",
         LOOMCAN_UART_CHECKSUM, "!0183"},
        {"Send_Receive_Cmd drops what follows the CR in the same read",
         [](char* q, char* r) { return Send_Receive_Cmd(kPort, q, r, 200, 0, nullptr); }, "Q\r", "OK\rXY",
         LOOMCAN_UART_OK, "OK"},
        {"Send_Receive_Cmd silence", [](char* q, char* r) { return Send_Receive_Cmd(kPort, q, r, 50, 0, nullptr); },
         "Q\r", "", LOOMCAN_UART_TIMEOUT, ""},
        {"Send_Receive_Cmd_WithChar",
         [](char* q, char* r) { return Send_Receive_Cmd_WithChar(kPort, q, r, 200, 0, nullptr, '>'); }, "Q>",
         "ready>", LOOMCAN_UART_OK, "ready>"},
        {"Send_Receive_Cmd_WithChar checksum",
         [](char* q, char* r) { return Send_Receive_Cmd_WithChar(kPort, q, r, 200, 1, nullptr, '>'); }, "Q51>",
         "!0183>", LOOMCAN_UART_CHECKSUM, "!0183>"},
        {"Send_Receive_Cmd_Length",
         [](char* q, char* r) { return Send_Receive_Cmd_Length(kPort, q, r, 200, 1, nullptr, 10); }, "Q51\r",
         "!0182\r", LOOMCAN_UART_OK, "!0182"},
        {"Send_Receive_UserCmd CR LF",
         [&](char* q, char* r) { return Send_Receive_UserCmd(kPort, q, r, 200, 1, nullptr, crlf, 2); }, "Q51\r\n",
         "!0182\r\n", LOOMCAN_UART_OK, "!0182"},
        {"Send_Receive_UserCmd CR LF checksum fails",
         [&](char* q, char* r) { return Send_Receive_UserCmd(kPort, q, r, 200, 1, nullptr, crlf, 2); }, "Q51\r\n",
         "!0183\r\n", LOOMCAN_UART_CHECKSUM, "!0183"},
        {"Send_Receive_UserCmd broken terminator",
         [&](char* q, char* r) { return Send_Receive_UserCmd(kPort, q, r, 200, 0, nullptr, crlf, 2); }, "Q\r\n",
         "AB\rX\r\n", LOOMCAN_UART_TERMINATOR_BROKEN, "AB\r"},
        {"Send_Receive_UserCmd LF alone is data",
         [&](char* q, char* r) { return Send_Receive_UserCmd(kPort, q, r, 200, 0, nullptr, crlf, 2); }, "Q\r\n",
         "A\nB\r\n", LOOMCAN_UART_OK, "A\nB"},
        {"Send_Receive_UserCmd one-byte terminator",
         [&](char* q, char* r) { return Send_Receive_UserCmd(kPort, q, r, 200, 0, nullptr, etx, 1); }, "Q\x03",
         "data\x03", LOOMCAN_UART_OK, "data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyBuffer reply;
        char command[] = "Q";
        std::string frame;
        uint16_t code = 0;
        {
            Background device([&] {
                // Waits for the last character of the expected frame, which occurs nowhere earlier
                // in any of these frames. For "Q51\r\n" that is the LF, so the answer cannot start
                // between the CR and the LF.
                if (!c.frame.empty()) frame = peer.receiveUntil(c.frame.substr(c.frame.size() - 1));
                peer.send(c.answer);
            });
            if (c.frame.empty()) std::this_thread::sleep_for(20ms);  // the answer is waiting
            code = c.call(command, reply.text());
        }
        // For the receive-only cases both sides are empty. The variable is read only after the
        // block above has ended the life of the Background object whose lambda fills it.
        EXPECT_EQ(frame, c.frame);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(reply.str(), c.reply);
        EXPECT_TRUE(reply.guardIntact());
        // A call may end before it has used the whole answer, as with the broken terminator, so
        // both sides are emptied again.
        settle();
    }
}

TEST_F(Exchange, ReceiveBinary) {
    struct Case {
        const char* name;
        std::string arrives;
        uint16_t count;
        uint16_t code;
        std::string stored;
        int leftWaiting;
    };
    // The literal is split because the hex escape would otherwise take in the letters that follow
    // it. The length is given because the second byte is zero and would end the string there.
    const std::string ten("\x01\x00\r\n\xFF" "abcde", 10);
    const Case cases[] = {
        {"10 asked, 6 arrive", ten.substr(0, 6), 10, LOOMCAN_UART_TIMEOUT, ten.substr(0, 6), 0},
        {"10 asked, 10 arrive", ten, 10, LOOMCAN_UART_OK, ten, 0},
        {"4 asked, 10 arrive", ten, 4, LOOMCAN_UART_OK, ten.substr(0, 4), 6},
        {"nothing arrives", "", 3, LOOMCAN_UART_TIMEOUT, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.send(c.arrives));
        // All bytes must be queued first, or the number left waiting would depend on timing. With
        // 4 of 10 taken, exactly 6 must remain.
        ASSERT_TRUE(loomcan::testing::waitUntil(
            [&] { return DataSizeInCom(kPort) == static_cast<uint16_t>(c.arrives.size()); }, 2s));
        ReplyBuffer buffer;
        EXPECT_EQ(Receive_Binary(kPort, buffer.data(), 100, c.count, nullptr), c.code);
        // Compared by length, since the data itself contains a zero byte.
        EXPECT_EQ(std::string(buffer.text(), c.stored.size()), c.stored);
        EXPECT_EQ(buffer.bytes[c.stored.size()], 0) << "zero byte after the stored bytes";
        // One zero byte is added and no more; the byte after it keeps its fill.
        EXPECT_EQ(buffer.bytes[c.stored.size() + 1], kCanary);
        EXPECT_EQ(DataSizeInCom(kPort), c.leftWaiting);
        settle();
    }
    // A count of 0 is refused before any read, so not even the closing zero byte may be stored.
    uint8_t untouched[4] = {kCanary, kCanary, kCanary, kCanary};
    EXPECT_EQ(Receive_Binary(kPort, untouched, 100, 0, nullptr), LOOMCAN_UART_LL_ARGUMENT);
    EXPECT_EQ(untouched[0], kCanary);
    EXPECT_EQ(Receive_Binary(kPort, nullptr, 100, 4, nullptr), LOOMCAN_UART_LL_ARGUMENT);
}

TEST_F(Exchange, SendBinaryAndModbusExchange) {
    // Send_Binary: the bytes as given, unframed, and a zero byte written after them.
    uint8_t block[8] = {0x00, '\r', 0xFF, 0x13, kCanary, kCanary, kCanary, kCanary};
    // The zero, CR, 0xFF and 0x13 in the block are values a terminal in text mode might change or
    // act on. They must come out as they went in.
    EXPECT_EQ(Send_Binary(kPort, block, 4), LOOMCAN_UART_OK);
    EXPECT_EQ(peer.receive(4), std::string("\x00\r\xFF\x13", 4));
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(block[5], kCanary);

    struct Case {
        const char* name;
        std::string answer;
        uint16_t code;
    };
    // Six data bytes followed by their CRC, D5 and then CA, so the reply count passed below is 6
    // although 8 bytes arrive.
    const std::string good("\x01\x03\x00\x01\x00\x01\xD5\xCA", 8);
    std::string bad = good;
    // One bit of the last CRC byte is changed, which leaves the data itself intact.
    bad[7] = '\xCB';
    const Case cases[] = {
        {"reply CRC right", good, LOOMCAN_UART_OK},
        {"reply CRC wrong", bad, LOOMCAN_UART_MODBUS_CRC},
        {"reply short", good.substr(0, 5), LOOMCAN_UART_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for the bytes the call adds: the CRC at indexes 6 and 7 and a zero byte at 8. The
        // fill at 9 shows that it goes no further.
        uint8_t request[16] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, kCanary, kCanary, kCanary, kCanary};
        ReplyBuffer reply;
        std::string seen;
        uint16_t code = 0;
        {
            Background device([&] {
                // Six request bytes and two for the CRC. Answering only after all eight keeps the
                // reply behind the request.
                seen = peer.receive(8);
                peer.send(c.answer);
            });
            // The two counts leave out the CRC. The call itself waits for 6 + 2 bytes, so the
            // five-byte answer runs into the 100 ms time-out.
            code = Send_Receive_Binary(kPort, request, 6, reply.data(), 6, 100);
        }
        EXPECT_EQ(seen, std::string("\x01\x03\x00\x00\x00\x0A\xC5\xCD", 8));
        EXPECT_EQ(request[6], 0xC5);
        EXPECT_EQ(request[7], 0xCD);
        EXPECT_EQ(request[8], 0);
        EXPECT_EQ(request[9], kCanary);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(std::string(reply.text(), c.answer.size()), c.answer) << "the reply stays in the buffer";
        // The zero byte follows what really arrived: index 8 after a full reply, index 5 after the
        // short one.
        EXPECT_EQ(reply.bytes[c.answer.size()], 0);
        settle();
    }
}

TEST_F(Exchange, SingleReads) {
    uint8_t buffer[8];
    std::memset(buffer, kCanary, sizeof buffer);
    // Far above the limit checked below, so the test fails if the elapsed time is never stored.
    uint32_t elapsed = 0xEEEEEEEE;
    EXPECT_EQ(ReadComn(kPort, buffer, 4, &elapsed), 0);
    // A zero byte is stored even when nothing was read, so the buffer is an empty string.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_LT(elapsed, 1000u);
    EXPECT_EQ(Receive_Binary_MOS(kPort, buffer, 4), 0);

    ASSERT_TRUE(peer.send("abcxyz"));
    ASSERT_TRUE(loomcan::testing::waitUntil([] { return DataSizeInCom(kPort) == 6; }, 2s));
    std::memset(buffer, kCanary, sizeof buffer);
    // Takes 3 of the 6 waiting bytes and leaves "xyz" for the next read.
    EXPECT_EQ(ReadComn(kPort, buffer, 3, &elapsed), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "abc");
    // Filled again so that the zero byte left by ReadComn is not mistaken for one written by
    // Receive_Binary_MOS.
    std::memset(buffer, kCanary, sizeof buffer);
    EXPECT_EQ(Receive_Binary_MOS(kPort, buffer, 2), 2);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(buffer[1], 'y');
    EXPECT_EQ(buffer[2], kCanary) << "no zero byte added";
    // Two single reads took 3 and 2 of the 6 bytes, so only the "z" is left.
    EXPECT_EQ(DataSizeInCom(kPort), 1);
}

// A frame may take 1023 bytes, made up of text, two checksum digits if asked for, and terminator.
// So 1022 + 1 and 1020 + 2 + 1 fit, while 1021 + 2 + 1 = 1024 is refused. The cases sit on both
// sides of that edge.
TEST_F(Exchange, FramesThatDoNotFitAreRefused) {
    // One byte more than a whole frame may take, so it is refused even with an empty text.
    const uint8_t longTerminator[1024] = {'\r'};
    struct Case {
        const char* name;
        std::string text;
        std::function<uint16_t(char*)> send;
        uint16_t code;
        std::string wire;  // what the device receives
        std::size_t textAfter;
    };
    char reply[1023];
    // The exchange exports shorten text only to 1022 characters and do not make further room for a
    // checksum. That is why 2000 characters without one are cut and sent, but 1021 with one are
    // refused.
    const Case cases[] = {
        {"Send_Cmd 1023 characters", std::string(1023, 'x'), [](char* t) { return Send_Cmd(kPort, t, 0); },
         LOOMCAN_UART_LL_ARGUMENT, "", 1023},
        {"Send_Cmd 1022 characters fit", std::string(1022, 'x'), [](char* t) { return Send_Cmd(kPort, t, 0); },
         LOOMCAN_UART_OK, std::string(1022, 'x') + "\r", 1022},
        {"Send_Cmd 1021 characters and a checksum", std::string(1021, 'x'),
         [](char* t) { return Send_Cmd(kPort, t, 1); }, LOOMCAN_UART_LL_ARGUMENT, "", 1021},
        {"Send_Cmd_WithChar 1020 characters and a checksum fit", std::string(1020, 'x'),
         [](char* t) { return Send_Cmd_WithChar(kPort, t, 1, '#'); }, LOOMCAN_UART_OK,
         std::string(1020, 'x') + "20#", 1020},  // 1020 x 0x78 = 0x1DE20
        {"Send_Receive_Cmd 1021 characters and a checksum", std::string(1021, 'x'),
         [&](char* t) { return Send_Receive_Cmd(kPort, t, reply, 20, 1, nullptr); }, LOOMCAN_UART_LL_ARGUMENT, "",
         1021},
        {"Send_Receive_Cmd cuts after 1022 characters", std::string(2000, 'x'),
         [&](char* t) { return Send_Receive_Cmd(kPort, t, reply, 20, 0, nullptr); }, LOOMCAN_UART_TIMEOUT,
         std::string(1022, 'x') + "\r", 1022},
        {"Send_Receive_UserCmd terminator of 1024 bytes", "",
         [&](char* t) { return Send_Receive_UserCmd(kPort, t, reply, 20, 0, nullptr, longTerminator, 1024); },
         LOOMCAN_UART_LL_ARGUMENT, "", 0},
        {"Send_Receive_UserCmd null terminator", "Q",
         [&](char* t) { return Send_Receive_UserCmd(kPort, t, reply, 20, 0, nullptr, nullptr, 2); },
         LOOMCAN_UART_LL_ARGUMENT, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sized to the text and its zero byte, with nothing to spare, because the exports work on
        // the caller's memory.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        EXPECT_EQ(c.send(text.data()), c.code);
        // A refused frame must leave the line silent; not even a part of it may be sent.
        EXPECT_EQ(peer.receiveUntilQuiet(30ms), c.wire);
        // The length shows whether the text was cut. A refused text keeps its full length, while
        // the 2000 characters end up as 1022.
        EXPECT_EQ(std::strlen(text.data()), c.textAfter);
    }
}

TEST_F(Exchange, LengthWaitsForTheLineBeforeReceiving) {
    // At 9600 baud 1920 bits take 200 ms; the receive starts more than 210 ms after the
    // write, so an answer 50 ms late still finds its reply with a 20 ms time-out.
    ASSERT_EQ(Change_Config(kPort, 9600, 8, 0, 0), LOOMCAN_UART_OK);
    struct Case {
        const char* name;
        bool length;
        uint16_t code;
    };
    // The same late answer is tried both ways. Without the line wait the 20 ms time-out is over
    // before the answer comes at 50 ms; with it the answer is already queued when the receive
    // starts.
    for (const Case& c : {Case{"Send_Receive_Cmd", false, LOOMCAN_UART_TIMEOUT},
                          Case{"Send_Receive_Cmd_Length", true, LOOMCAN_UART_OK}}) {
        SCOPED_TRACE(c.name);
        char command[] = "Q";
        ReplyBuffer reply;
        uint16_t code = 0;
        Clock::duration took{};
        {
            Background device([&] {
                peer.receiveUntil("\r");
                std::this_thread::sleep_for(50ms);
                peer.send("OK\r");
            });
            const auto start = Clock::now();
            code = c.length ? Send_Receive_Cmd_Length(kPort, command, reply.text(), 20, 0, nullptr, 1920)
                            : Send_Receive_Cmd(kPort, command, reply.text(), 20, 0, nullptr);
            // Taken inside the block, so the end of the Background object does not count towards
            // the time.
            took = Clock::now() - start;
        }
        EXPECT_EQ(code, c.code);
        if (c.length) {
            EXPECT_EQ(reply.str(), "OK");
            // The wait goes on while the elapsed time is 210 ms or less, so the call must take
            // strictly longer.
            EXPECT_GT(took, 210ms);
        }
        settle();
    }
}

TEST_F(Exchange, ReadFailuresEndWithTheTimeout) {
    peer.closeMaster();  // the line hangs up: every read fails from now on
    struct Case {
        const char* name;
        std::function<uint16_t(ReplyBuffer&)> call;
    };
    // Only the receive-only exports are listed. The exchange exports discard the queues first, and
    // on a dead line that step fails before any receive.
    const Case cases[] = {
        {"Receive_Cmd", [](ReplyBuffer& r) { return Receive_Cmd(kPort, r.text(), 100, 0, nullptr); }},
        {"Receive_Cmd_WithChar",
         [](ReplyBuffer& r) { return Receive_Cmd_WithChar(kPort, r.text(), 100, 0, nullptr, '#'); }},
        {"Receive_Binary", [](ReplyBuffer& r) { return Receive_Binary(kPort, r.data(), 100, 4, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyBuffer reply;
        const auto start = Clock::now();
        EXPECT_EQ(c.call(reply), LOOMCAN_UART_TIMEOUT);
        const auto took = Clock::now() - start;
        // A failing read must not end the call early: the full time-out passes just as it does on
        // a silent line. The upper bound is loose and only catches a call that hangs.
        EXPECT_GE(took, 100ms);
        EXPECT_LT(took, 5s);
        // Nothing was read, but the caller still gets an empty string.
        EXPECT_EQ(reply.bytes[0], 0);
    }
    // Failures of the device are reported, never passed off as success.
    char command[] = "Q";
    // The discard comes before the write in a command send, so its failure is what is reported and
    // no write is tried.
    EXPECT_EQ(Send_Cmd(kPort, command, 0), LOOMCAN_UART_LL_SYSTEM) << "the queues cannot be discarded";
    EXPECT_EQ(ClearInCom(kPort), LOOMCAN_UART_LL_SYSTEM);
    EXPECT_EQ(ClearOutCom(kPort), LOOMCAN_UART_LL_SYSTEM);
    // The status code comes back in place of a number of bytes.
    EXPECT_EQ(DataSizeInCom(kPort), LOOMCAN_UART_LL_SYSTEM);
}

TEST_F(Exchange, AFailedWriteIsReported) {
    // The device stops our output with XOFF and then hangs up while the write waits.
    struct Case {
        const char* name;
        std::function<uint16_t(uint32_t port)> send;
    };
    // Each call brings its own writable array. The one for Send_Binary has three bytes for a block
    // of two, as a zero byte is stored behind the block.
    const Case cases[] = {
        {"Send_Cmd", [](uint32_t p) { char t[] = "S"; return Send_Cmd(p, t, 0); }},
        {"Send_Cmd_WithChar", [](uint32_t p) { char t[] = "S"; return Send_Cmd_WithChar(p, t, 0, '#'); }},
        {"Send_Binary", [](uint32_t p) { uint8_t b[3] = {1, 2}; return Send_Binary(p, b, 2); }},
    };
    // Raised before each use, so the cases run on ports 31, 32 and 33. Each gets a fresh terminal
    // pair, since the previous one has hung up, and none meets the fixture's own port.
    uint32_t port = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPeer device(++port);
        ASSERT_TRUE(device.ok());
        ASSERT_EQ(Open_Com(port, 9600, 8, 0, 0), LOOMCAN_UART_OK);
        ASSERT_EQ(Set_FlowControl(port, 4, 1), LOOMCAN_UART_OK);  // XON/XOFF on output
        // This is XOFF. With output flow control on, the bytes of the next write stay in the port
        // and are not sent.
        ASSERT_TRUE(device.send("\x13"));
        std::this_thread::sleep_for(50ms);  // the line discipline has seen the XOFF
        uint16_t code = 0;
        {
            Background hangUp([&] {
                // The delay lets the call get past its discard and into the waiting write. If the
                // line hung up earlier, the discard of the command sends would fail first and give
                // a different code.
                std::this_thread::sleep_for(150ms);
                device.closeMaster();
            });
            code = c.send(port);
        }
        EXPECT_EQ(code, LOOMCAN_UART_WRITE_FAILED);
        // Closing must still succeed after the other side has gone.
        EXPECT_EQ(Close_Com(port), LOOMCAN_UART_OK);
    }
}

}  // namespace
}  // namespace loomcan::uart::testing
