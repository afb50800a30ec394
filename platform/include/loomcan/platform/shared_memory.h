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
        Fresh,     // discard whatever the name holds and start all zero
        Existing,  // map what is there; all zero if it was missing or of another size
    };

    // name: "/<something>", size: bytes. fresh() tells whether the content starts zeroed
    // (the caller then initialises it).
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

// Removes the name; where another user's stale object cannot be removed, empties it so
// that the next open starts from zero.
void unlinkSharedMemory(const std::string& name);

}  // namespace loomcan::platform
