#pragma once
// Per-item arrays and texts handed to callers live in task memory (com::CoTaskMemAlloc):
// elements are constructed in place, and whoever receives an array destroys its elements
// and frees it (taskDeleteArray, or a TaskArray that owns it).

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "loomcan/opc/com/memory.h"
#include "loomcan/opc/objects/interfaces.h"

namespace loomcan::opc {

// `count` value-initialised elements; null when memory runs out. Zero elements still give a
// distinct block.
template <class T>
T* taskNewArray(std::size_t count) noexcept {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return nullptr;
    void* block = com::CoTaskMemAlloc(count * sizeof(T));
    if (block == nullptr) return nullptr;
    T* p = static_cast<T*>(block);
    for (std::size_t i = 0; i < count; ++i) new (p + i) T();
    return p;
}

template <class T>
void taskDeleteArray(T* p, std::size_t count) noexcept {
    if (p == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) p[i].~T();
    com::CoTaskMemFree(p);
}

// A task-allocated, zero-terminated copy; null when memory runs out.
LPWSTR taskString(std::u16string_view text) noexcept;
// The text of a caller's string (null reads as empty).
std::u16string_view wideView(LPCWSTR text) noexcept;
std::string utf8Of(LPCWSTR text);

// Frees the texts and values inside records and then the array.
void freeItemAttributes(OPCITEMATTRIBUTES* items, std::size_t count) noexcept;
void freeServerStatus(OPCSERVERSTATUS* status) noexcept;

// Owns a task array (for callers and tests).
template <class T>
class TaskArray {
public:
    TaskArray() = default;
    explicit TaskArray(std::size_t count) : m_count(count) {}
    TaskArray(const TaskArray&) = delete;
    TaskArray& operator=(const TaskArray&) = delete;
    ~TaskArray() { reset(); }
    void reset() {
        taskDeleteArray(m_p, m_count);
        m_p = nullptr;
    }
    void setCount(std::size_t count) { m_count = count; }
    T** put() {
        reset();
        return &m_p;
    }
    T* get() const { return m_p; }
    T& operator[](std::size_t i) const { return m_p[i]; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
    std::size_t m_count = 0;
};

}  // namespace loomcan::opc
