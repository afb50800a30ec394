/*
 * Serialises item values, or the outcome of a write, into a global memory block for a DA 1.0
 * client. BlockWriter grows the block and remembers any failure, so the builders write straight
 * through and test for success once, in finish(). writeDataStream puts all item headers before the
 * values, and takes each value's offset from streamValueBytes before writeValue has written it.
 * Those two functions must therefore agree to the byte, or every later offset points to the wrong
 * place. The handle returned belongs to the caller; null means failure.
 */
#include "loomcan/opc/objects/data_stream.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace loomcan::opc {

namespace {

using com::Variant;

// Appends little-endian fields to a global block that grows in steps of kStreamGrowBytes.
class BlockWriter {
public:
    BlockWriter() : m_block(com::GlobalAlloc(com::GMEM_MOVEABLE | com::GMEM_SHARE, kStreamGrowBytes)) {}
    bool ok() const { return m_block && m_ok; }
    std::size_t size() const { return m_size; }

    void u16(std::uint16_t v) { bytes(&v, 2); }
    void u32(std::uint32_t v) { bytes(&v, 4); }
    void u64(std::uint64_t v) { bytes(&v, 8); }
    void zeros(std::size_t n) {
        static constexpr std::uint8_t kZero[16] = {};
        while (n > 0) {
            const std::size_t k = n < sizeof kZero ? n : sizeof kZero;
            bytes(kZero, k);
            n -= k;
        }
    }
    // Space is reserved before the block is locked, because growing a moveable block can change
    // its address. After one failed growth ok() stays false and later appends do nothing, so
    // m_size never counts bytes that were not stored.
    void bytes(const void* data, std::size_t n) {
        if (!ok() || !reserve(m_size + n)) return;
        auto* base = static_cast<std::uint8_t*>(com::GlobalLock(m_block.get()));
        std::memcpy(base + m_size, data, n);  // the host is little-endian (static_assert below)
        com::GlobalUnlock(m_block.get());
        m_size += n;
    }
    // Overwrites a field without moving the end; offset + 4 must lie within the bytes already
    // written.
    void putU32At(std::size_t offset, std::uint32_t v) {
        if (!ok()) return;
        auto* base = static_cast<std::uint8_t*>(com::GlobalLock(m_block.get()));
        std::memcpy(base + offset, &v, 4);
        com::GlobalUnlock(m_block.get());
    }
    // The block cut to the bytes written; null after any failure.
    com::HGLOBAL finish() {
        // A failed trim leaves the block with m_block; only success releases it to the caller.
        if (!ok() || com::GlobalReAlloc(m_block.get(), m_size, 0) == nullptr) return nullptr;
        return m_block.release();
    }

private:
    bool reserve(std::size_t bytes) {
        const std::size_t have = com::GlobalSize(m_block.get());
        if (bytes <= have) return true;
        // Rounds up to whole steps: one byte more than a single step asks for two steps.
        const std::size_t want = (bytes + kStreamGrowBytes - 1) / kStreamGrowBytes * kStreamGrowBytes;
        if (com::GlobalReAlloc(m_block.get(), want, com::GMEM_MOVEABLE) == nullptr) m_ok = false;
        return m_ok;
    }

    com::GlobalMemory m_block;
    std::size_t m_size = 0;
    bool m_ok = true;
};
static_assert(std::endian::native == std::endian::little);

// Length prefix, UTF-16 bytes and a two-byte terminator: "abc" takes 4 + 6 + 2 = 12 bytes, an
// empty text 6.
std::size_t textBytes(const com::Bstr& text) { return 4 + text.byteLength() + 2; }

void writeText(BlockWriter& w, const com::Bstr& text) {
    // The prefix counts bytes, not characters, and leaves out the terminator.
    w.u32(text.byteLength());
    w.bytes(text.c_str(), text.byteLength());
    w.u16(0);
}

// The 8-byte value field of an array element or a scalar VARIANT.
std::uint64_t valueField(const Variant& v) { return v.vt() == com::VT_BSTR || v.isArray() ? 0 : v.rawBits(); }

// Type, padding and value field make 2 + 6 + 8 = 16 bytes. Texts and arrays have 0 in the value
// field, since their contents follow instead of a pointer.
void writeVariantHead(BlockWriter& w, const Variant& v) {
    w.u16(v.vt());
    w.zeros(6);
    w.u64(valueField(v));
}

// Any change to what is written here needs the same change in streamValueBytes.
void writeValue(BlockWriter& w, const Variant& v) {
    writeVariantHead(w, v);
    if (v.vt() == com::VT_BSTR) {
        writeText(w, v.bstr());
        return;
    }
    if (!v.isArray()) return;
    const com::SafeArray& a = v.array();
    const com::VARTYPE et = a.elementType();
    const std::size_t elementBytes = com::safeArrayElementSize(et);
    // The array head starts with the dimension count and takes 2 + 2 + 4 + 4 + 4 + 4 + 4 = 24
    // bytes.
    w.u16(1);
    w.u16(et == com::VT_BSTR ? kFadfBstr : et == com::VT_VARIANT ? kFadfVariant : 0);
    w.u32(static_cast<std::uint32_t>(elementBytes));
    w.u32(0);  // locks
    w.u32(0);  // data pointer
    w.u32(static_cast<std::uint32_t>(a.size()));
    w.u32(static_cast<std::uint32_t>(a.lowerBound()));
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Variant& e = a.at(i);
        if (et == com::VT_VARIANT) {
            writeVariantHead(w, e);
        } else if (et == com::VT_BSTR) {
            // A four-byte slot stands where the text pointer would be; the texts come after the
            // last slot, in element order.
            w.u32(0);
        } else {
            // Copying the first elementBytes bytes gives the low part of the value, which is right
            // only on a little-endian host.
            const std::uint64_t bits = e.rawBits();
            w.bytes(&bits, elementBytes);
        }
    }
    if (et == com::VT_BSTR) {
        for (std::size_t i = 0; i < a.size(); ++i) writeText(w, a.at(i).bstr());
    }
}

}  // namespace

std::size_t streamValueBytes(const Variant& value) {
    std::size_t n = kStreamVariantBytes;
    if (value.vt() == com::VT_BSTR) return n + textBytes(value.bstr());
    if (!value.isArray()) return n;
    const com::SafeArray& a = value.array();
    n += kStreamSafeArrayBytes + com::safeArrayElementSize(a.elementType()) * a.size();
    if (a.elementType() == com::VT_BSTR) {
        for (std::size_t i = 0; i < a.size(); ++i) n += textBytes(a.at(i).bstr());
    }
    return n;
}

com::HGLOBAL writeDataStream(OPCHANDLE hClientGroup, DWORD transactionId, bool withTime,
                             std::span<const StreamItem> items) {
    BlockWriter w;
    const auto count = static_cast<std::uint32_t>(items.size());
    // The header first (its size field is written again at the end).
    w.u32(0);
    w.u32(count);
    w.u32(hClientGroup);
    w.u32(transactionId);
    w.u32(0);
    // The first value starts after all the headers: one item without time gives 20 + 12 = 32. The
    // loop then adds each value's size, so offset ends as the size of the whole stream.
    std::size_t offset =
        kStreamGroupHeaderBytes + items.size() * (withTime ? kStreamItemHeaderTimeBytes : kStreamItemHeaderBytes);
    for (const StreamItem& item : items) {
        w.u32(item.hClient);
        w.u32(static_cast<std::uint32_t>(offset));
        w.u16(item.quality);
        w.u16(0);
        if (withTime) w.u64(item.timestamp.ticks());
        offset += streamValueBytes(*item.value);
    }
    for (const StreamItem& item : items) writeValue(w, *item.value);
    // Offsets are 32-bit fields, so a larger stream cannot be described and is dropped.
    if (offset > UINT32_MAX) return nullptr;
    w.putU32At(0, static_cast<std::uint32_t>(w.size()));
    return w.finish();
}

com::HGLOBAL writeWriteCompleteStream(OPCHANDLE hClientGroup, DWORD transactionId,
                                      std::span<const OPCHANDLE> clientHandles, std::span<const HRESULT> errors) {
    BlockWriter w;
    bool anyFailed = false;
    // One failed item is enough to set the stream's status to S_FALSE; success codes other than
    // S_OK do not count.
    for (HRESULT e : errors) anyFailed = anyFailed || com::FAILED(e);
    w.u32(static_cast<std::uint32_t>(clientHandles.size()));
    w.u32(hClientGroup);
    w.u32(transactionId);
    w.u32(anyFailed ? static_cast<std::uint32_t>(com::S_FALSE) : 0);
    for (std::size_t i = 0; i < clientHandles.size(); ++i) {
        w.u32(clientHandles[i]);
        // A handle without a matching error is reported as S_OK.
        w.u32(static_cast<std::uint32_t>(i < errors.size() ? errors[i] : com::S_OK));
    }
    return w.finish();
}

}  // namespace loomcan::opc
