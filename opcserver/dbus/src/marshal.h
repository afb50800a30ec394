#pragma once
// The server side's conversions between the COM objects' arguments and their wire forms:
// task-allocated out-arrays to vectors (freeing them), wire records to COM records, and the
// bounds of what one call may carry.
#include <cstring>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "loomcan/opc/com/guid.h"
#include "loomcan/opc/com/memory.h"
#include "loomcan/opc/dbus/wire.h"
#include "loomcan/opc/objects/interfaces.h"
#include "loomcan/opc/objects/task_memory.h"

namespace loomcan::opc::dbus {

using U32s = std::vector<std::uint32_t>;

// The most elements one array of a call may hold (items, handles, values, property ids), and
// the most bytes its values may take; a call beyond either is refused with E_INVALIDARG.
inline constexpr std::size_t kMaxCallItems = 65536;
inline constexpr std::size_t kMaxCallValueBytes = 16u << 20;
// The most elements one enumerator call hands out: a client's count sizes the server's array.
inline constexpr com::ULONG kMaxEnumBatch = 65536;

// The IID of a braced text; none for a malformed one.
inline std::optional<com::IID> iidOf(const std::string& text) { return com::parseGuid(text); }
inline std::string wireIid(const com::IID& iid) { return com::formatGuid(iid); }

template <class T>
std::vector<T> taskVector(T* p, std::size_t n) {
    std::vector<T> out;
    if (p) out.assign(p, p + n);
    taskDeleteArray(p, n);
    return out;
}

inline U32s errorVector(com::HRESULT* p, std::size_t n) {
    U32s out;
    if (p) {
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(hrBits(p[i]));
    }
    taskDeleteArray(p, n);
    return out;
}

inline std::string takeText(LPWSTR p) {
    std::string s = p ? utf8Of(p) : std::string();
    com::CoTaskMemFree(p);
    return s;
}

inline std::vector<std::string> textVector(LPWSTR* p, std::size_t n) {
    std::vector<std::string> out;
    if (p) {
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(utf8Of(p[i]));
        for (std::size_t i = 0; i < n; ++i) com::CoTaskMemFree(p[i]);
    }
    com::CoTaskMemFree(p);
    return out;
}

inline com::FORMATETC formatOf(const WireFormatEtc& w) {
    com::FORMATETC f;
    f.cfFormat = w.get<0>();
    f.ptd = w.get<1>();
    f.dwAspect = w.get<2>();
    f.lindex = w.get<3>();
    f.tymed = w.get<4>();
    return f;
}

inline WireFormatEtc wireFormat(const com::FORMATETC& f) {
    return WireFormatEtc{f.cfFormat, f.ptd, f.dwAspect, f.lindex, f.tymed};
}

// The bytes of a global memory block.
inline std::vector<std::uint8_t> blockBytes(com::HGLOBAL block) {
    std::vector<std::uint8_t> bytes;
    if (block) {
        const auto* p = static_cast<const std::uint8_t*>(com::GlobalLock(block));
        if (p) bytes.assign(p, p + com::GlobalSize(block));
        com::GlobalUnlock(block);
    }
    return bytes;
}

// The bytes of a medium, which is freed.
inline WireStgMedium takeMedium(com::STGMEDIUM& m) {
    std::vector<std::uint8_t> bytes = blockBytes(m.hGlobal);
    const std::uint32_t tymed = m.tymed;
    com::ReleaseStgMedium(&m);
    return WireStgMedium{tymed, std::move(bytes)};
}

// A medium holding a copy of the wire bytes (the receiver frees it); false when memory runs out.
inline bool mediumOf(const WireStgMedium& w, com::STGMEDIUM& m) {
    m.tymed = w.get<0>();
    m.hGlobal = nullptr;
    if (m.tymed != com::TYMED_HGLOBAL) return true;
    m.hGlobal = com::GlobalAlloc(com::GMEM_MOVEABLE, w.get<1>().size());
    if (m.hGlobal == nullptr) return false;
    if (!w.get<1>().empty()) {
        std::memcpy(com::GlobalLock(m.hGlobal), w.get<1>().data(), w.get<1>().size());
        com::GlobalUnlock(m.hGlobal);
    }
    return true;
}

// A null-or-one pointer argument.
template <class T>
const T* optional(const std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

// An array's elements for a count-and-pointer argument: never null, so an empty array reads
// as a count of 0 rather than a missing pointer.
template <class T>
const T* elements(const std::vector<T>& v) {
    static const T none{};
    return v.empty() ? &none : v.data();
}

// Whether a call's array is within kMaxCallItems.
template <class T>
bool withinBounds(const std::vector<T>& v) {
    return v.size() <= kMaxCallItems;
}

// The values of a write: false when one does not convert or they are beyond the bounds.
bool valuesOf(const std::vector<WireVariant>& wire, std::vector<com::Variant>& values);

inline sdbus::Error badArguments(const char* what) {
    return sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", what);
}

// The item states a Read hands out, written straight into the reply as a(utqq(qv)) (the
// OPCITEMSTATE record); the task-allocated array is freed with this.
class WireStates {
public:
    WireStates() = default;
    WireStates(OPCITEMSTATE* states, std::size_t count) noexcept : m_states(states), m_count(states ? count : 0) {}
    WireStates(WireStates&& other) noexcept
        : m_states(std::exchange(other.m_states, nullptr)), m_count(std::exchange(other.m_count, 0)) {}
    WireStates& operator=(WireStates&& other) noexcept {
        std::swap(m_states, other.m_states);
        std::swap(m_count, other.m_count);
        return *this;
    }
    ~WireStates() { taskDeleteArray(m_states, m_count); }

    friend sdbus::Message& operator<<(sdbus::Message& m, const WireStates& s) {
        m.openContainer("(utqq(qv))");
        for (std::size_t k = 0; k < s.m_count; ++k) {
            const OPCITEMSTATE& st = s.m_states[k];
            m.openStruct("utqq(qv)");
            m << std::uint32_t{st.hClient} << st.ftTimeStamp.ticks() << std::uint16_t{st.wQuality}
              << std::uint16_t{st.wReserved};
            appendWire(m, st.vDataValue);
            m.closeStruct();
        }
        m.closeContainer();
        return m;
    }

private:
    OPCITEMSTATE* m_states = nullptr;
    std::size_t m_count = 0;
};

}  // namespace loomcan::opc::dbus

template <>
struct sdbus::signature_of<loomcan::opc::dbus::WireStates> {
    static constexpr bool is_valid = true;
    static const std::string str() { return "a(utqq(qv))"; }
};
