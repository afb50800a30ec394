#pragma once
// A shared library loaded by full path (never by bare name, so nothing is picked up from
// the current directory or a search path), RTLD_NOW | RTLD_LOCAL.
#include <string>

#include "loomcan/platform/result.h"

namespace loomcan::platform {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    static Result<DynamicLibrary> open(const std::string& fullPath);

    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    bool loaded() const { return m_handle != nullptr; }
    void* symbol(const char* name) const;

    template <typename Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

    // Keeps the library loaded until the process ends.
    void leak() { m_handle = nullptr; }

private:
    explicit DynamicLibrary(void* handle) : m_handle(handle) {}
    void* m_handle = nullptr;
};

}  // namespace loomcan::platform
