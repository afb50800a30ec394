#pragma once
// Replacing a file's contents as one step, safe in a directory that other users may write.
#include <cstdint>
#include <span>
#include <string>

namespace loomcan::platform {

// Writes `bytes` to a new file in `path`'s directory and renames it over `path`: readers,
// and `path` after a crash at any point, see the old contents or the new, never a part.
// The new file gets a random name and is created exclusively without following a link, so
// nothing planted at any name is ever written through; it is synced before the rename and
// takes the old file's permission bits and, where this process may set them, its owner and
// group (a new file: 0666 less the umask). A link at `path` itself is replaced, never
// followed. On failure `path` is as it was, the new file is gone, and errno says why.
bool replaceFile(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace loomcan::platform
