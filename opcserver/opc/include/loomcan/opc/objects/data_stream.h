#pragma once
// The DA 1.0 data streams, built in one global memory block, all fields little-endian:
//
// data / data-with-time stream
//   0  group header, 20 bytes: total size (u32), item count (u32), client group handle (u32),
//      transaction id (u32; 0 for data changes), status (u32, always 0)
//   20 item headers, one per item: client handle (u32), value offset from the start (u32),
//      quality (u16), reserved 0 (u16) [+ timestamp FILETIME (u64) in the with-time stream],
//      12 or 20 bytes each
//   then the values in item order, each at its offset: the 16-byte VARIANT (vt u16, three
//      reserved u16 = 0, the 8-byte value field; 0 where a VARIANT holds a pointer), then
//      VT_BSTR:  byte length (u32), the UTF-16 code units, a 2-byte terminator
//      VT_ARRAY: the 24-byte SAFEARRAY descriptor (dims u16 = 1, features u16, element size
//                u32, locks u32 = 0, data pointer u32 = 0, element count u32, lower bound
//                i32), the elements (element size x count; a BSTR element is a 4-byte 0),
//                and for VT_ARRAY|VT_BSTR every element's text as for VT_BSTR, in order
//   values follow one another without padding.
//
// write-complete stream
//   0  header, 16 bytes: item count (u32), client group handle (u32), transaction id (u32),
//      status (u32: S_FALSE when any item error is a failure code, else 0)
//   16 per item, 8 bytes: client handle (u32), error code (u32)

#include <cstddef>
#include <cstdint>
#include <span>

#include "loomcan/opc/com/memory.h"
#include "loomcan/opc/objects/interfaces.h"

namespace loomcan::opc {

inline constexpr std::size_t kStreamGroupHeaderBytes = 20;
inline constexpr std::size_t kStreamItemHeaderBytes = 12;
inline constexpr std::size_t kStreamItemHeaderTimeBytes = 20;
inline constexpr std::size_t kStreamVariantBytes = 16;
inline constexpr std::size_t kStreamSafeArrayBytes = 24;
inline constexpr std::size_t kStreamWriteHeaderBytes = 16;
inline constexpr std::size_t kStreamWriteItemBytes = 8;
inline constexpr std::size_t kStreamGrowBytes = 4096;
static_assert(kStreamItemHeaderTimeBytes == kStreamItemHeaderBytes + sizeof(FILETIME));

// SAFEARRAY feature bits written in the descriptor.
inline constexpr std::uint16_t kFadfBstr = 0x0100;
inline constexpr std::uint16_t kFadfVariant = 0x0800;

struct StreamItem {
    OPCHANDLE hClient = 0;
    std::uint16_t quality = 0;
    FILETIME timestamp{};
    const Variant* value = nullptr;
};

// The bytes a value takes in a data stream (VARIANT and what follows it).
std::size_t streamValueBytes(const Variant& value);

// A new block holding the stream, its size exactly the stream's; null when memory runs out.
com::HGLOBAL writeDataStream(OPCHANDLE hClientGroup, DWORD transactionId, bool withTime,
                             std::span<const StreamItem> items);
com::HGLOBAL writeWriteCompleteStream(OPCHANDLE hClientGroup, DWORD transactionId,
                                      std::span<const OPCHANDLE> clientHandles, std::span<const HRESULT> errors);

}  // namespace loomcan::opc
