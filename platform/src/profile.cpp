/*
 * Holds an INI-style file as a list of text lines, and reads and edits it there. The constructor
 * loads the file, each lookup searches the lines afresh, and writes change a single line or add
 * new ones, so comments, order and unknown entries survive. Nothing reaches the disk until save
 * writes the whole list to a temporary file and renames it over the old one. A load error blocks
 * saving, so a file that could not be read isn't replaced by an almost empty one.
 */
#include "loomcan/platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "loomcan/platform/sys_call.h"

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

// Spaces around and inside the brackets don't count: " [ Bus ] " names the section "Bus".
std::optional<std::string> sectionName(const std::string& line) {
    const std::string t = trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return trim(t.substr(1, t.size() - 2));
    return std::nullopt;
}

// Index range [first, last) of a section's body, or nothing.
std::optional<std::pair<std::size_t, std::size_t>> findSection(const std::vector<std::string>& lines,
                                                                const std::string& section) {
    // The first section of that name wins; a later one with the same name is not searched.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto name = sectionName(lines[i]);
        if (!name || !sameName(*name, section)) continue;
        // The body runs to the next header or the end of the file. For the lines "[A]", "x=1", "",
        // "[B]" the range of A is 1 to 3, blank line included.
        std::size_t end = i + 1;
        while (end < lines.size() && !sectionName(lines[end])) ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

// The key is all the text before the first '=', so "; baud=1" has the key "; baud" and doesn't
// match "baud". Of duplicates the first one counts.
std::optional<std::size_t> findKey(const std::vector<std::string>& lines, std::size_t first, std::size_t last,
                                   const std::string& key) {
    for (std::size_t i = first; i < last; ++i) {
        const auto eq = lines[i].find('=');
        if (eq != std::string::npos && sameName(trim(lines[i].substr(0, eq)), key)) return i;
    }
    return std::nullopt;
}

// Reads a regular file of at most `limit` bytes into `text`: "" when it was read or does not
// exist (`existed` says which), else why it was refused. Never reads more than the limit,
// even if the file grows meanwhile: one byte beyond it says so.
std::string readAtMost(const std::string& path, std::size_t limit, bool& existed, std::string& text) {
    existed = false;
    // Non-blocking, so that a FIFO at the name cannot hold the open.
    UniqueFd fd(sysRetry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd.valid())
        return errno == ENOENT || errno == ENOTDIR ? "" : std::string("cannot be read: ") + std::strerror(errno);
    struct stat st {};
    // Checks the opened file and not the path, so what is inspected is also what is read.
    if (::fstat(fd.get(), &st) != 0) return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const std::string tooLarge = "larger than " + std::to_string(limit) + " bytes, refused";
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) return tooLarge;
    // The extra byte shows an overrun: with a limit of 10 the buffer takes 11, and a have of 11
    // means the file is too large.
    text.assign(limit + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = sysRetry([&] { return ::read(fd.get(), text.data() + have, text.size() - have); });
        if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > limit) return tooLarge;
    text.resize(have);
    existed = true;
    return "";
}

}  // namespace

// A file that doesn't exist is no error: the object starts without lines and save can create the
// file.
ProfileFile::ProfileFile(std::string path) : m_path(std::move(path)) {
    std::string text;
    m_error = readAtMost(m_path, kSizeLimit, m_existed, text);
    if (!m_error.empty()) {
        m_error = m_path + ": " + m_error;
        return;
    }
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its newline. Text that ends in one gives no extra empty line, so
        // "a\nb" and "a\nb\n" both load as two lines.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // CRLF files lose the carriage return here and are saved with plain newlines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        m_lines.push_back(std::move(line));
        start = end + 1;
    }
}

bool ProfileFile::sectionExists(const std::string& section) const { return findSection(m_lines, section).has_value(); }

std::string ProfileFile::readString(const std::string& section, const std::string& key,
                                    const std::string& fallback) const {
    auto range = findSection(m_lines, section);
    if (!range) return fallback;
    auto at = findKey(m_lines, range->first, range->second, key);
    if (!at) return fallback;
    // Cuts at the first '=' only, so "k=a=b" yields "a=b". A key that is present without a value
    // gives an empty string and not the fallback.
    return trim(m_lines[*at].substr(m_lines[*at].find('=') + 1));
}

// Gives the fallback unless the whole value is an optional sign followed by decimal digits; "12ms"
// or a lone "-" doesn't count as a number.
long ProfileFile::readInteger(const std::string& section, const std::string& key, long fallback) const {
    const std::string text = readString(section, key, "");
    if (text.empty()) return fallback;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return fallback;
    for (std::size_t k = i; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return fallback;
    // The sign counts towards the ten characters. With a 64-bit long any value that passes fits,
    // so std::stol cannot throw.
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
        // Keeps the spelling of the key found in the file but drops the spaces around it: writing
        // 250 over "Baud = 500" gives "Baud=250".
        m_lines[*at] = trim(m_lines[*at].substr(0, m_lines[*at].find('='))) + "=" + value;
        return;
    }
    // After the section's last non-empty line.
    std::size_t insertAt = range->second;
    while (insertAt > range->first && trim(m_lines[insertAt - 1]).empty()) --insertAt;
    // For "[A]", "x=1", "", "[B]" the index goes from 3 back to 2, so the new key stands before
    // the blank line that separates the sections. In an empty section it directly follows the
    // header.
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), key + "=" + value);
}

void ProfileFile::writeInteger(const std::string& section, const std::string& key, long value) {
    writeString(section, key, std::to_string(value));
}

bool ProfileFile::save() const {
    if (m_path.empty() || !m_error.empty()) return false;
    std::string text;
    for (const auto& line : m_lines) text += line + "\n";
    // The temporary file lies beside the target, so the rename stays within one directory and
    // readers find either the old file or the new one.
    const std::string temporary = m_path + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());  // a leftover (or a link) at the name goes, never its target
    UniqueFd fd(sysRetry([&] {
        return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd.valid()) return false;
    // write may take only part of the text, so the loop carries on from the count reached.
    for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = sysRetry([&] { return ::write(fd.get(), text.data() + written, text.size() - written); });
        if (n <= 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // Closed before the rename, so the descriptor is done with before the file takes its final
    // name.
    fd.reset();
    if (std::rename(temporary.c_str(), m_path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace loomcan::platform
