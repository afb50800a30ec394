#include "loomcan/platform/profile.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>

namespace loomcan::platform {

namespace {

std::string trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::optional<std::string> sectionName(const std::string& line) {
    const std::string t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return trim(t.substr(1, t.size() - 2));
    return std::nullopt;
}

// Index range [first, last) of a section's body, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> findSection(const std::vector<std::string>& lines,
                                                                const std::string& section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = sectionName(lines[i]);
        if (!name || !sameName(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !sectionName(lines[end])) ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

std::optional<std::size_t> findKey(const std::vector<std::string>& lines, std::size_t first, std::size_t last,
                                   const std::string& key) {
    for (std::size_t i = first; i < last; ++i) {
        const auto eq = lines[i].find('=');
        if (eq != std::string::npos && sameName(trim(lines[i].substr(0, eq)), key)) return i;
    }
    return std::nullopt;
}

}  // namespace

ProfileFile::ProfileFile(std::string path) : m_path(std::move(path)) {
    std::ifstream in(m_path);
    m_existed = in.good();
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        m_lines.push_back(line);
    }
}

bool ProfileFile::sectionExists(const std::string& section) const { return findSection(m_lines, section).has_value(); }

std::string ProfileFile::readString(const std::string& section, const std::string& key,
                                    const std::string& fallback) const {
    auto range = findSection(m_lines, section);
    if (!range) return fallback;
    auto at = findKey(m_lines, range->first, range->second, key);
    if (!at) return fallback;
    return trim(m_lines[*at].substr(m_lines[*at].find('=') + 1));
}

long ProfileFile::readInteger(const std::string& section, const std::string& key, long fallback) const {
    const std::string text = readString(section, key, "");
    if (text.empty()) return fallback;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return fallback;
    for (std::size_t k = i; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return fallback;
    if (text.size() > 10) return fallback;
    return std::stol(text);
}

void ProfileFile::writeString(const std::string& section, const std::string& key, const std::string& value) {
    auto range = findSection(m_lines, section);
    if (!range) {
        m_lines.push_back("[" + section + "]");
        m_lines.push_back(key + "=" + value);
        return;
    }
    if (auto at = findKey(m_lines, range->first, range->second, key)) {
        m_lines[*at] = trim(m_lines[*at].substr(0, m_lines[*at].find('='))) + "=" + value;
        return;
    }
    // After the section's last non-empty line.
    std::size_t insertAt = range->second;
    while (insertAt > range->first && trim(m_lines[insertAt - 1]).empty()) --insertAt;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), key + "=" + value);
}

void ProfileFile::writeInteger(const std::string& section, const std::string& key, long value) {
    writeString(section, key, std::to_string(value));
}

bool ProfileFile::save() const {
    const std::string temporary = m_path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) return false;
        for (const auto& line : m_lines) out << line << "\n";
        if (!out.flush()) return false;
    }
    return std::rename(temporary.c_str(), m_path.c_str()) == 0;
}

}  // namespace loomcan::platform
