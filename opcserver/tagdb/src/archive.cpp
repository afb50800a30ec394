/*
 * Turns the object tree into bytes and back through one set of item methods, which write on a
 * storing archive and read on a loading one. Above the items stand class records: a class is
 * written by name at first use and by index afterwards, and objects take numbers from the same
 * sequence. Writer and reader must therefore advance the index at the same points, or later
 * references name the wrong class. Input that a check refuses ends in an ArchiveError thrown out
 * of the whole nested read.
 */
#include "loomcan/opc/tagdb/archive.h"

#include <bit>
#include <cstring>

#include "loomcan/opc/tagdb/archive_format.h"

namespace loomcan::opc::tagdb {

namespace {

const char* messageOf(ArchiveError::Kind kind) {
    return kind == ArchiveError::Kind::UnexpectedFileFormat ? format::kUnexpectedFileFormat
                                                            : format::kFailedToOpenDocument;
}

// 0x20AC, for instance, becomes E2 82 AC: the lead byte holds the top four bits and the others six
// bits each.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 code units (little-endian bytes) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(const std::uint8_t* p, std::size_t units) {
    std::string out;
    out.reserve(units);
    auto unit = [p](std::size_t i) { return static_cast<std::uint32_t>(p[2 * i] | (p[2 * i + 1] << 8)); };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = unit(i);
        // The test of i + 1 comes before the second unit is read. The pair D83D DE00 gives 0x10000
        // + 0xF400 + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

}  // namespace

ArchiveError::ArchiveError(Kind kind) : std::runtime_error(messageOf(kind)), m_kind(kind) {}

Archive::Archive() : m_storing(true), m_nextIndex(format::kFirstIndex) {}

// Keeps only a pointer to the input, so the caller's bytes must outlive the archive.
Archive::Archive(std::span<const std::uint8_t> input)
    : m_storing(false), m_data(input.data()), m_size(input.size()), m_nextIndex(format::kFirstIndex) {}

void Archive::Fail() { throw ArchiveError(ArchiveError::Kind::UnexpectedFileFormat); }

void Archive::putLe(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t Archive::getLe(std::size_t n) {
    need(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(m_data[m_pos + i]) << (8 * i);
    m_pos += n;
    return v;
}

void Archive::Byte(std::uint8_t& v) {
    if (m_storing) putLe(v, 1);
    else v = static_cast<std::uint8_t>(getLe(1));
}

void Archive::Word(std::uint16_t& v) {
    if (m_storing) putLe(v, 2);
    else v = static_cast<std::uint16_t>(getLe(2));
}

// Passing through the unsigned type keeps the bit pattern: -1 is written as FF FF and comes back
// as -1.
void Archive::Word(std::int16_t& v) {
    if (m_storing) putLe(static_cast<std::uint16_t>(v), 2);
    else v = static_cast<std::int16_t>(static_cast<std::uint16_t>(getLe(2)));
}

// Only the low 16 bits are written, and loading clears the upper half, so a value has to stay
// within 0xFFFF to survive a save.
void Archive::WordOf(std::uint32_t& v) {
    if (m_storing) putLe(v & 0xFFFFu, 2);
    else v = static_cast<std::uint32_t>(getLe(2));
}

void Archive::Dword(std::uint32_t& v) {
    if (m_storing) putLe(v, 4);
    else v = static_cast<std::uint32_t>(getLe(4));
}

void Archive::Long(std::int32_t& v) {
    if (m_storing) putLe(static_cast<std::uint32_t>(v), 4);
    else v = static_cast<std::int32_t>(static_cast<std::uint32_t>(getLe(4)));
}

void Archive::Double(double& v) {
    if (m_storing) putLe(std::bit_cast<std::uint64_t>(v), 8);
    else v = std::bit_cast<double>(getLe(8));
}

std::uint32_t Archive::readTextLength(std::uint8_t first) {
    if (first != format::kTextWordFollows) return first;
    const auto word = static_cast<std::uint16_t>(getLe(2));
    if (word != format::kTextDwordFollows) return word;
    return static_cast<std::uint32_t>(getLe(4));
}

void Archive::Text(std::string& v) {
    if (m_storing) {
        const std::size_t n = v.size();
        // The shortest form that fits is chosen: 254 bytes take a one-byte length, 255 take FF and
        // a WORD, and 65534 already needs the DWORD form because FFFE is the wide marker.
        if (n <= format::kMaxByteTextLength) {
            putLe(n, 1);
        } else if (n <= format::kMaxWordTextLength) {
            putLe(format::kTextWordFollows, 1);
            putLe(n, 2);
        } else {
            putLe(format::kTextWordFollows, 1);
            putLe(format::kTextDwordFollows, 2);
            putLe(n, 4);
        }
        put(v.data(), n);
        return;
    }
    bool wide = false;
    auto first = static_cast<std::uint8_t>(getLe(1));
    std::uint32_t length = 0;
    if (first == format::kTextWordFollows) {
        const auto word = static_cast<std::uint16_t>(getLe(2));
        if (word == format::kWideTextMarker) {
            // The marker comes once; the length prefix after it counts 16-bit characters.
            wide = true;
            length = readTextLength(static_cast<std::uint8_t>(getLe(1)));
        } else if (word == format::kTextDwordFollows) {
            length = static_cast<std::uint32_t>(getLe(4));
        } else {
            length = word;
        }
    } else {
        length = first;
    }
    // Worked out in 64 bits, since twice a 32-bit length can overflow, and compared with the bytes
    // left before the text is allocated or m_pos moves.
    const std::uint64_t bytes = wide ? 2ull * length : length;
    if (bytes > remaining()) Fail();
    const std::uint8_t* p = m_data + m_pos;
    m_pos += static_cast<std::size_t>(bytes);
    v = wide ? utf16ToUtf8(p, length) : std::string(reinterpret_cast<const char*>(p), length);
}

std::uint32_t Archive::Count(std::uint32_t count) {
    if (m_storing) {
        if (count < format::kCountDwordFollows) {
            putLe(count, 2);
        } else {
            putLe(format::kCountDwordFollows, 2);
            putLe(count, 4);
        }
        return count;
    }
    std::uint32_t n = static_cast<std::uint16_t>(getLe(2));
    if (n == format::kCountDwordFollows) n = static_cast<std::uint32_t>(getLe(4));
    // Taking each counted item as at least one byte, a larger count cannot be genuine; refusing it
    // here keeps it from reaching the caller.
    if (n > remaining()) Fail();
    return n;
}

void Archive::writeClassRecord(const ClassInfo& c) {
    // Classes are recognised by the address of their descriptor. Only the first use takes an
    // index; a repeat writes a reference and leaves m_nextIndex alone.
    auto it = m_storedClasses.find(&c);
    if (it == m_storedClasses.end()) {
        putLe(format::kNewClassTag, 2);
        putLe(c.schema, 2);
        putLe(c.name.size(), 2);
        put(c.name.data(), c.name.size());
        m_storedClasses.emplace(&c, m_nextIndex++);
        return;
    }
    const std::uint32_t index = it->second;
    if (index <= format::kMaxSmallIndex) {
        putLe(format::kClassTagFlag | index, 2);
    } else {
        putLe(format::kBigObjectTag, 2);
        putLe(format::kBigClassTag | index, 4);
    }
}

// Reads the rest of a class record whose first WORD was `tag`; anything but a class (an
// object reference, an index not read yet, an unknown or over-long name) is refused.
const ClassInfo& Archive::readClassRecord(std::uint16_t tag) {
    if (tag == format::kNewClassTag) {
        std::uint16_t schema = 0, length = 0;
        Word(schema);
        Word(length);
        if (length > format::kMaxClassNameLength) Fail();
        need(length);
        const std::string_view name(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length;
        const ClassInfo* c = FindClass(name);
        if (c == nullptr) Fail();
        // The position in m_loaded plus kFirstIndex is the index the writer gave the class.
        m_loaded.push_back(c);
        ++m_nextIndex;
        return *c;
    }
    std::uint32_t full = 0;
    if (tag == format::kBigObjectTag) {
        full = static_cast<std::uint32_t>(getLe(4));
    } else {
        // Widens the short form to the layout of the big one, so both share the checks below:
        // 0x8002 becomes 0x80000002, index 2.
        full = (static_cast<std::uint32_t>(tag & format::kClassTagFlag) << 16) | (tag & 0x7FFFu);
    }
    if ((full & format::kBigClassTag) == 0) Fail();  // an object reference where a class belongs
    const std::uint32_t index = full & ~format::kBigClassTag;
    // The lower bound is tested first because the unsigned subtraction would wrap for index 0.
    if (index < format::kFirstIndex || index - format::kFirstIndex >= m_loaded.size()) Fail();
    const ClassInfo* c = m_loaded[index - format::kFirstIndex];
    // A null entry marks the index of an object, which cannot serve as a class.
    if (c == nullptr) Fail();
    return *c;
}

void Archive::ClassTag(const ClassInfo& expected) {
    if (m_storing) {
        writeClassRecord(expected);
        return;
    }
    const ClassInfo& found = readClassRecord(static_cast<std::uint16_t>(getLe(2)));
    // A derived class passes as well, but the caller is not told which one was found.
    if (!found.IsDerivedFrom(expected)) Fail();
}

void Archive::WriteObject(CObject& object) {
    writeClassRecord(object.GetRuntimeClass());
    // The object takes its index after its class and before its contents, the order ReadObject
    // repeats.
    ++m_nextIndex;
    object.Serialize(*this);
}

std::unique_ptr<CObject> Archive::ReadObject(const ClassInfo& expectedBase) {
    // The destructor lowers the depth on every way out, including a throw from a nested read.
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(m_depth);
    if (m_depth > format::kMaxObjectDepth) Fail();
    // Every object of the tree has exactly one owner, so neither "no object" (index 0) nor a
    // second reference to an object already read has a place in a list.
    const ClassInfo& c = readClassRecord(static_cast<std::uint16_t>(getLe(2)));
    // Tested before creation, as a class without a create function, such as CDoc, cannot be built
    // from a list.
    if (!c.IsDerivedFrom(expectedBase) || c.create == nullptr) Fail();
    std::unique_ptr<CObject> object(c.create());
    // Holds the object's place in the numbering before its contents are read, since nested classes
    // take the indexes that follow.
    m_loaded.push_back(nullptr);
    ++m_nextIndex;
    object->Serialize(*this);
    return object;
}

}  // namespace loomcan::opc::tagdb
