#pragma once
// What every device worker shares: the log directory, dotted IPv4 text conversions, the
// hexadecimal digit functions, the converters' frame text, and the packing of CAN messages
// into the hub's message records. Every function is reentrant.
//
// Frame text: "t" standard data, "T" standard remote, "e" extended data, "E" extended
// remote; the identifier in 3 ("%03X") or 8 ("%08X") hex digits; the length digit; two hex
// digits per data byte (data frames only); CR. Example: 0x123 with AB 01 is "t1232AB01\r".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loomcan::engine {

// The 28-byte CAN message structure the engine works with (and the board driver library
// reads and writes): timestamp low @0, high @4, mode @8, identifier @12, RTR @16,
// length @17, data @18; little-endian.
struct CanMessageStruct {
    std::uint32_t timestampLow;
    std::uint32_t timestampHigh;
    std::uint8_t mode;  // 0 standard, 1 extended
    std::uint8_t reserved1[3];
    std::uint32_t identifier;
    std::uint8_t rtr;  // 0 data, 1 remote
    std::uint8_t length;
    std::uint8_t data[8];
    std::uint8_t reserved2[2];
};
static_assert(sizeof(CanMessageStruct) == 28);
static_assert(offsetof(CanMessageStruct, identifier) == 12);
static_assert(offsetof(CanMessageStruct, rtr) == 16);
static_assert(offsetof(CanMessageStruct, data) == 18);

inline constexpr std::size_t kHubRecordBytes = 23;   // timestamp u64, mode, id u32, RTR, length, 8 data
inline constexpr std::size_t kEngineRecordBytes = 32;  // what the engine hands the hub: record + 9 zero bytes
inline constexpr std::size_t kFrameTextBufferBytes = 28;  // the longest frame text, CR and its zero byte

// "<state dir>/Log/": where the per-port message logs go. Empty when there is no state
// directory: the message logs are then off (the reason goes to standard error once).
const std::string& LogDirectory();

// Dotted text to number: parts weighted 2^24, 2^16, 2^8 and 1 and added, without a range
// check per part (10.0.0.300 gives 0x0A00012C; a fifth part is dropped). False when a part
// is not a decimal number (the result is then unwritten).
bool IpTextToNumber(const std::string& text, std::uint32_t& result);
// The four bytes, highest first, as "a.b.c.d".
std::string NumberToIpText(std::uint32_t value);

// 0 on success; -1 for a character that is not a hex digit (output left unwritten).
int HexDigitValue(char c, std::uint8_t& value);
int HexPairToByte(const char* two, std::uint8_t& value);
int Hex3ToWord(const char* three, std::uint16_t& value);
int Hex8ToLong(const char* eight, std::uint32_t& value);

// Writes the frame text and one zero byte into `buffer` (at least kFrameTextBufferBytes);
// byteCount = text length + 1, since the zero byte goes out on the wire too. A length
// above 8 is sent as 8: a frame never carries more than 8 data bytes.
void BuildFrameText(char* buffer, std::uint16_t& byteCount, std::uint32_t identifier, std::uint8_t mode,
                    std::uint8_t rtr, std::uint8_t length, const std::uint8_t* data);

// Decodes one received line of `size` characters (a trailing CR is ignored). A line too
// short for a field stops decoding there; fields decoded so far stand. Any other first
// character gives identifier 0, standard, data, length 0. A malformed identifier gives 0;
// a data pair that is not hex leaves that byte as the caller set it (callers clear all
// 8 first). A length digit above 8 ("9"-"F") is reported as 8 and 8 bytes are decoded.
void ParseFrameText(const char* text, std::size_t size, std::uint32_t& identifier, std::uint8_t& mode,
                    std::uint8_t& rtr, std::uint8_t& length, std::uint8_t* data);

// True when a received line starts as a frame text does ("t", "T", "e" or "E"). Workers
// deliver only such lines: anything else (a garbled text, a stray answer) would decode as
// an empty frame with identifier 0 that no device ever sent.
bool IsFrameText(std::string_view line);

// Fills the 23-byte hub record: data bytes zeroed, then min(length, 8) copied.
void PackHubRecord(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                   const std::uint8_t* data, std::uint32_t timestampLow, std::uint32_t timestampHigh,
                   std::uint8_t* record);
// The reverse; the structure's data bytes are zeroed, then min(length, 8) copied. A length
// above 8 in the record is reported as 8.
void UnpackHubRecord(const std::uint8_t* record, CanMessageStruct& message);

}  // namespace loomcan::engine
