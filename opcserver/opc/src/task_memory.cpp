/*
 * Allocates and frees strings and structures held in COM task memory, and reads 16-bit text as a
 * view or as UTF-8, with a null pointer taken as empty text.
 */
#include "loomcan/opc/objects/task_memory.h"

#include <cstring>

namespace loomcan::opc {

LPWSTR taskString(std::u16string_view text) noexcept {
    // One extra unit is for the terminator: "abc" takes (3 + 1) * 2 = 8 bytes.
    auto* p = static_cast<char16_t*>(com::CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (p == nullptr) return nullptr;
    if (!text.empty()) std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
    p[text.size()] = u'\0';
    return p;
}

std::u16string_view wideView(LPCWSTR text) noexcept { return text ? std::u16string_view(text) : std::u16string_view(); }

std::string utf8Of(LPCWSTR text) { return com::utf16ToUtf8(wideView(text)); }

void freeItemAttributes(OPCITEMATTRIBUTES* items, std::size_t count) noexcept {
    if (items == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) {
        // The nested pointers go first, because they are read from the array that is released
        // last.
        com::CoTaskMemFree(items[i].szAccessPath);
        com::CoTaskMemFree(items[i].szItemID);
        com::CoTaskMemFree(items[i].pBlob);
    }
    taskDeleteArray(items, count);
}

void freeServerStatus(OPCSERVERSTATUS* status) noexcept {
    if (status == nullptr) return;
    com::CoTaskMemFree(status->szVendorInfo);
    taskDeleteArray(status, 1);
}

}  // namespace loomcan::opc
