#pragma once
// INI profile files: sections "[name]" and lines "key=value". Sections and keys are found
// by name without regard to case; a write changes or adds its one line and keeps every
// other line as it was; a missing key gives the caller's default.
#include <cstddef>
#include <string>
#include <vector>

namespace loomcan::platform {

class ProfileFile {
public:
    // Larger files are refused without being read: a profile is a few kilobytes.
    static constexpr std::size_t kSizeLimit = std::size_t{1} << 20;

    // Reads the file if it exists (a missing file is an empty profile). A file that is not
    // a regular file, cannot be read or is larger than kSizeLimit (also one that grows past
    // it while being read) is refused: the profile is then empty, error() says why, and
    // save() leaves the file alone.
    explicit ProfileFile(std::string path);

    bool exists() const { return m_existed; }
    // Why the file was refused; empty when it was read or does not exist.
    const std::string& error() const { return m_error; }
    bool sectionExists(const std::string& section) const;
    std::string readString(const std::string& section, const std::string& key, const std::string& fallback) const;
    // Decimal (an optional sign and digits); anything else gives the fallback.
    long readInteger(const std::string& section, const std::string& key, long fallback) const;

    void writeString(const std::string& section, const std::string& key, const std::string& value);
    void writeInteger(const std::string& section, const std::string& key, long value);
    // Writes the file (atomically: a temporary file, created 0600, renamed over it). False
    // on failure, and for a file that was refused.
    bool save() const;

private:
    std::string m_path;
    std::vector<std::string> m_lines;
    bool m_existed = false;
    std::string m_error;
};

}  // namespace loomcan::platform
