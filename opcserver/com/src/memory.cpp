/*
 * Provides COM task memory on the C heap, global memory blocks on byte vectors, a process-wide
 * registry of clipboard format names, and the release of storage mediums. Two atomic counters
 * follow the live blocks of each kind, so a caller can compare them before and after some work to
 * find leaks. ReleaseStgMedium ties the parts together: it either drops a reference on the owning
 * object or frees the global block. The registry has its own mutex, while a global block has none.
 */
#include "loomcan/opc/com/memory.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "loomcan/opc/com/unknown.h"

namespace loomcan::com {
namespace {

// Relaxed order is enough because the counters are plain tallies and no other data is published
// through them.
std::atomic<std::size_t> g_taskBlocks{0};
std::atomic<std::size_t> g_globalBlocks{0};

}  // namespace

void* CoTaskMemAlloc(std::size_t bytes) noexcept {
    // malloc(0) may return null, which a caller would take for failure, so an empty request still
    // gets one byte and a distinct pointer.
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p) g_taskBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* CoTaskMemRealloc(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return CoTaskMemAlloc(bytes);
    if (bytes == 0) {
        CoTaskMemFree(block);
        return nullptr;
    }
    // The count stays as it is: success swaps one block for another, and failure leaves the old
    // one live.
    return std::realloc(block, bytes);  // on failure the old block stays allocated
}

void CoTaskMemFree(void* block) noexcept {
    if (block == nullptr) return;
    std::free(block);
    g_taskBlocks.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t taskMemLiveBlocks() noexcept { return g_taskBlocks.load(std::memory_order_relaxed); }

// A block is used by one thread at a time (its builder, then its receiver).
struct GlobalBlock {
    std::vector<std::uint8_t> bytes;
    // While this is not zero, GlobalReAlloc refuses the block, because a pointer from GlobalLock
    // may be in use.
    unsigned locks = 0;
};

HGLOBAL GlobalAlloc(std::uint32_t /*flags*/, std::size_t bytes) noexcept {
    if (bytes > kGlobalBlockMaxBytes) return nullptr;
    try {
        auto* block = new GlobalBlock;
        // resize fills the new bytes with zeros, both here and when GlobalReAlloc grows a block.
        block->bytes.resize(bytes);
        g_globalBlocks.fetch_add(1, std::memory_order_relaxed);
        return block;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

HGLOBAL GlobalReAlloc(HGLOBAL block, std::size_t bytes, std::uint32_t /*flags*/) noexcept {
    // A null result leaves the caller's block valid and still owned by the caller, so it must not
    // overwrite its only handle with the result.
    if (block == nullptr || block->locks != 0 || bytes > kGlobalBlockMaxBytes) return nullptr;
    try {
        block->bytes.resize(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return block;
}

std::size_t GlobalSize(HGLOBAL block) noexcept { return block ? block->bytes.size() : 0; }

void* GlobalLock(HGLOBAL block) noexcept {
    if (block == nullptr) return nullptr;
    ++block->locks;
    return block->bytes.data();
}

// Returns whether the block is still locked, not whether the call worked. After two locks the
// first unlock gives true and the second false; a further one also gives false and leaves the
// count at zero.
bool GlobalUnlock(HGLOBAL block) noexcept {
    if (block == nullptr || block->locks == 0) return false;
    return --block->locks != 0;
}

HGLOBAL GlobalFree(HGLOBAL block) noexcept {
    if (block == nullptr) return nullptr;
    delete block;
    g_globalBlocks.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

std::size_t globalLiveBlocks() noexcept { return g_globalBlocks.load(std::memory_order_relaxed); }

std::vector<std::uint8_t> GlobalMemory::bytes() const { return m_block ? m_block->bytes : std::vector<std::uint8_t>{}; }

namespace {

// Names compare without regard to ASCII case, as the system's format names do.
class FormatRegistry {
public:
    std::uint32_t registerName(std::string_view name, bool add = true) {
        if (name.empty() || name.size() > kMaxNameBytes) return 0;
        std::string key(name);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a char above 0x7F can be.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::lock_guard lock(m_mutex);
        // Known names are looked up before the limit is tested, so they still resolve when the
        // registry is full.
        if (auto it = m_byKey.find(key); it != m_byKey.end()) return it->second;
        if (!add || m_names.size() >= kCount) return 0;
        // The first name gets 0xC000, the next 0xC001, and so on; entries are not removed, so a
        // number stays bound to its name and to its index in m_names.
        const auto number = static_cast<std::uint32_t>(kFirstRegisteredClipboardFormat + m_names.size());
        m_names.emplace_back(name);
        m_byKey.emplace(std::move(key), number);
        return number;
    }

    std::optional<std::string> name(std::uint32_t number) {
        const std::lock_guard lock(m_mutex);
        if (number < kFirstRegisteredClipboardFormat || number - kFirstRegisteredClipboardFormat >= m_names.size()) {
            return std::nullopt;
        }
        return m_names[number - kFirstRegisteredClipboardFormat];
    }

private:
    static constexpr std::size_t kMaxNameBytes = 255;
    // 0x10000 - 0xC000 leaves 0x4000, or 16384, numbers, the last being 0xFFFF.
    static constexpr std::size_t kCount = 0x10000 - kFirstRegisteredClipboardFormat;

    std::mutex m_mutex;
    std::vector<std::string> m_names;                        // guarded by m_mutex; index = number - 0xC000
    std::unordered_map<std::string, std::uint32_t> m_byKey;  // guarded by m_mutex
};

FormatRegistry& formatRegistry() {
    static FormatRegistry registry;
    return registry;
}

}  // namespace

std::uint32_t RegisterClipboardFormat(std::string_view name) {
    try {
        return formatRegistry().registerName(name);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::uint32_t FindClipboardFormat(std::string_view name) {
    try {
        return formatRegistry().registerName(name, false);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::optional<std::string> clipboardFormatName(std::uint32_t format) { return formatRegistry().name(format); }

void ReleaseStgMedium(STGMEDIUM* medium) noexcept {
    if (medium == nullptr) return;
    // The release object comes first: when it is set, hGlobal is not freed here, as that would
    // free a block the object still owns. Clearing the medium afterwards means a second call finds
    // nothing to release.
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL) {
        GlobalFree(medium->hGlobal);
    }
    *medium = STGMEDIUM{};
}

}  // namespace loomcan::com
