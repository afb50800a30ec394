#pragma once
// INI profile files: sections "[name]" and lines "key=value". Sections and keys are found
// by name without regard to case; a write changes or adds its one line and keeps every
// other line as it was; a missing key gives the caller's default.
#include <string>
#include <vector>

namespace loomcan::platform {

class ProfileFile {
public:
    // Reads the file if it exists (a missing file is an empty profile).
    explicit ProfileFile(std::string path);

    bool exists() const { return m_existed; }
    bool sectionExists(const std::string& section) const;
    std::string readString(const std::string& section, const std::string& key, const std::string& fallback) const;
    // Decimal (an optional sign and digits); anything else gives the fallback.
    long readInteger(const std::string& section, const std::string& key, long fallback) const;

    void writeString(const std::string& section, const std::string& key, const std::string& value);
    void writeInteger(const std::string& section, const std::string& key, long value);
    // Writes the file (atomically: a temporary file renamed over it). False on failure.
    bool save() const;

private:
    std::string m_path;
    std::vector<std::string> m_lines;
    bool m_existed = false;
};

}  // namespace loomcan::platform
