#pragma once
// Memory that crosses interfaces: the task allocator (arrays and records returned to
// clients, freed by them), global memory blocks (the DA 1.0 data streams) and the
// clipboard-format registry (names of stream formats to numbers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loomcan/opc/com/hresult.h"

namespace loomcan::com {

// Task allocator: malloc/free plus a count of the live blocks, so tests see leaks.
// CoTaskMemAlloc(0) gives a distinct block; CoTaskMemFree(nullptr) does nothing.
void* CoTaskMemAlloc(std::size_t bytes) noexcept;
void* CoTaskMemRealloc(void* block, std::size_t bytes) noexcept;  // null block: allocate
void CoTaskMemFree(void* block) noexcept;
std::size_t taskMemLiveBlocks() noexcept;

// Global memory blocks. A handle names a block whose bytes can be locked (a pointer that
// stays valid until the matching unlock), resized while unlocked, and freed.
struct GlobalBlock;
using HGLOBAL = GlobalBlock*;

inline constexpr std::uint32_t GMEM_FIXED = 0x0000;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
inline constexpr std::uint32_t GMEM_SHARE = 0x2000;
inline constexpr std::uint32_t GMEM_DDESHARE = GMEM_SHARE;
inline constexpr std::uint32_t GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
// The largest block; larger requests fail as if memory had run out.
inline constexpr std::size_t kGlobalBlockMaxBytes = std::size_t{1} << 30;

// Null when memory runs out or `bytes` exceeds the limit. New bytes are always zero.
HGLOBAL GlobalAlloc(std::uint32_t flags, std::size_t bytes) noexcept;
// Resizes in place of the handle (the handle stays the same); null, and the block unchanged,
// when the block is locked, memory runs out or the size is over the limit. Growing zeroes the
// new bytes.
HGLOBAL GlobalReAlloc(HGLOBAL block, std::size_t bytes, std::uint32_t flags) noexcept;
std::size_t GlobalSize(HGLOBAL block) noexcept;
void* GlobalLock(HGLOBAL block) noexcept;    // null for a null handle
bool GlobalUnlock(HGLOBAL block) noexcept;   // true while locks remain
HGLOBAL GlobalFree(HGLOBAL block) noexcept;  // null on success
std::size_t globalLiveBlocks() noexcept;

// Owns one global block (frees it unless released).
class GlobalMemory {
public:
    GlobalMemory() noexcept = default;
    explicit GlobalMemory(HGLOBAL block) noexcept : m_block(block) {}
    GlobalMemory(GlobalMemory&& o) noexcept : m_block(o.release()) {}
    GlobalMemory& operator=(GlobalMemory&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    GlobalMemory(const GlobalMemory&) = delete;
    GlobalMemory& operator=(const GlobalMemory&) = delete;
    ~GlobalMemory() { reset(); }

    HGLOBAL get() const noexcept { return m_block; }
    HGLOBAL release() noexcept {
        HGLOBAL b = m_block;
        m_block = nullptr;
        return b;
    }
    void reset(HGLOBAL block = nullptr) noexcept {
        if (m_block) GlobalFree(m_block);
        m_block = block;
    }
    explicit operator bool() const noexcept { return m_block != nullptr; }
    std::size_t size() const noexcept { return GlobalSize(m_block); }
    // A copy of the bytes (for a D-Bus byte array, a test).
    std::vector<std::uint8_t> bytes() const;

private:
    HGLOBAL m_block = nullptr;
};

// Clipboard formats and data transfer records.
using CLIPFORMAT = std::uint16_t;
inline constexpr std::uint32_t kFirstRegisteredClipboardFormat = 0xC000;

// The number of the format called `name`: the same name (ignoring ASCII case) always gives
// the same number, process-wide and thread-safe; new names count up from 0xC000. 0 for an
// empty name, a name over 255 bytes, or when the 16384 numbers are used up.
std::uint32_t RegisterClipboardFormat(std::string_view name);
// The number of a name already registered (ignoring ASCII case), else 0; registers nothing.
std::uint32_t FindClipboardFormat(std::string_view name);
// The name a number was registered with.
std::optional<std::string> clipboardFormatName(std::uint32_t format);

struct FORMATETC {
    CLIPFORMAT cfFormat = 0;
    std::vector<std::uint8_t> ptd;  // target device; empty for none
    std::uint32_t dwAspect = DVASPECT_CONTENT;
    std::int32_t lindex = -1;
    std::uint32_t tymed = TYMED_HGLOBAL;
};

struct IUnknown;
struct STGMEDIUM {
    std::uint32_t tymed = TYMED_NULL;
    HGLOBAL hGlobal = nullptr;
    IUnknown* pUnkForRelease = nullptr;
};
// Frees the medium's block (or releases pUnkForRelease instead) and clears it.
void ReleaseStgMedium(STGMEDIUM* medium) noexcept;

}  // namespace loomcan::com
