/*
 * Wraps a dlopen handle in an owner that closes it once: a move hands the handle over and leaves
 * null behind, which the destructor and symbol both check for. Pointers from symbol must not be
 * used after the owning object closes the library.
 */
#include "loomcan/platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

namespace loomcan::platform {

Result<DynamicLibrary> DynamicLibrary::open(const std::string& fullPath) {
    if (fullPath.empty() || fullPath[0] != '/') return Error{"library path " + fullPath + " is not absolute", EINVAL};
    // RTLD_NOW makes unresolved symbols fail here, not at a later call; RTLD_LOCAL keeps the
    // library's symbols out of later lookups by others.
    void* handle = ::dlopen(fullPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Error{"cannot load " + fullPath + (why != nullptr ? std::string(": ") + why : std::string()), 0};
    }
    return DynamicLibrary(handle);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        if (m_handle != nullptr) ::dlclose(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    if (m_handle != nullptr) ::dlclose(m_handle);
}

void* DynamicLibrary::symbol(const char* name) const {
    return m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr;
}

}  // namespace loomcan::platform
