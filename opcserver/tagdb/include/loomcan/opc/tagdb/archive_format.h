#pragma once
// Byte layout of the tag configuration file (".tdb"). The file is an object archive with no
// header of its own: a sequence of little-endian items, nothing between them. See
// docs/formats/tdb.md for the whole layout and a worked example.
#include <array>
#include <cstddef>
#include <cstdint>

namespace loomcan::opc::tagdb::format {

// Class records and object tags: one WORD, sometimes followed by a DWORD.
inline constexpr std::uint16_t kNewClassTag = 0xFFFF;      // then WORD schema, WORD name length, name
inline constexpr std::uint16_t kClassTagFlag = 0x8000;     // OR-ed with the index of a class already read
inline constexpr std::uint16_t kBigObjectTag = 0x7FFF;     // then a DWORD index (with kBigClassTag for a class)
inline constexpr std::uint32_t kBigClassTag = 0x80000000;  // class flag of the DWORD form
inline constexpr std::uint32_t kMaxSmallIndex = 0x7FFE;    // larger indexes take the DWORD form
inline constexpr std::uint32_t kNullIndex = 0;             // "no object"
inline constexpr std::uint32_t kFirstIndex = 1;            // classes and objects are numbered from here
inline constexpr std::size_t kMaxClassNameLength = 63;     // a name of 64 characters or more is refused

// Texts: a length prefix, then the characters, no terminator.
inline constexpr std::uint8_t kTextWordFollows = 0xFF;      // byte form ends at 254
inline constexpr std::uint16_t kTextDwordFollows = 0xFFFF;  // after FF: a DWORD length follows
inline constexpr std::uint16_t kWideTextMarker = 0xFFFE;    // after FF: 16-bit characters, length again
inline constexpr std::uint32_t kMaxByteTextLength = 254;
inline constexpr std::uint32_t kMaxWordTextLength = 0xFFFD;

// Counts of lists: a WORD, or FFFF and a DWORD.
inline constexpr std::uint16_t kCountDwordFollows = 0xFFFF;

// Schema numbers written in the class records.
inline constexpr std::uint16_t kSchemaDefault = 1;
inline constexpr std::uint16_t kSchemaAnalogData = 2;

// Nesting of objects inside objects (groups in groups) the loader accepts.
inline constexpr int kMaxObjectDepth = 32;

// Fixed parts of records.
inline constexpr std::size_t kPortSettingsBytes = 4 + 4 + 2 + 2 + 2 + 2 + 4;  // OPort after its name
inline constexpr std::size_t kLoomCANDeviceFixedBytes = 4 + 1 + 1 + 4 + 4;    // simulate .. accMask
inline constexpr std::size_t kAnalogDoublesBeforeUnits = 5;
inline constexpr std::size_t kDeviceParamsBoards = 8;
inline constexpr std::size_t kDeviceParamsPortEntryBytes = 11;  // BaudRate, BT0, BT1, 4 x (code, mask)
inline constexpr std::size_t kDeviceParamsDwords = 7;
static_assert(kPortSettingsBytes == 20);
static_assert(kLoomCANDeviceFixedBytes == 14);
static_assert(kDeviceParamsPortEntryBytes == 3 + 2 * 4);

// Every file begins with the class record of the document: FFFF, schema 1, length 4, "CDoc".
inline constexpr std::array<std::uint8_t, 10> kFileStart = {0xFF, 0xFF, 0x01, 0x00, 0x04,
                                                            0x00, 'C',  'D',  'o',  'c'};

// The messages of a file that does not load.
inline constexpr const char* kUnexpectedFileFormat = "Unexpected file format.";
inline constexpr const char* kFailedToOpenDocument = "Failed to open document.";
inline constexpr const char* kFailedToSaveDocument = "Failed to save document.";

}  // namespace loomcan::opc::tagdb::format
