#pragma once
// A POSIX shared-memory object mapped MAP_SHARED. The mapping lives as long as the object;
// unlinking the name (see unlinkSharedMemory) never invalidates an existing mapping.
#include <cstddef>
#include <string>

#include "loomcan/platform/result.h"

namespace loomcan::platform {

class SharedMemory {
public:
    enum class Mode {
        Fresh,     // remove the name and create it anew (O_EXCL), all zero
        Existing,  // map what is there; refused when it is missing or of another size
    };

    // name: "/<something>", size: bytes, permissions: the most an object may grant (it is
    // created with exactly these). Either way the object must belong to this user and grant
    // nothing beyond `permissions`; otherwise the open is refused and nothing is changed.
    // fresh() tells whether the content starts zeroed (the caller then initialises it).
    static Result<SharedMemory> open(const std::string& name, std::size_t size, Mode mode, unsigned permissions);

    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory();

    void* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool fresh() const { return m_fresh; }

private:
    SharedMemory(void* data, std::size_t size, bool fresh) : m_data(data), m_size(size), m_fresh(fresh) {}
    void* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_fresh = false;
};

// Removes the name (nothing happens where it is missing or another user's).
void unlinkSharedMemory(const std::string& name);

}  // namespace loomcan::platform
