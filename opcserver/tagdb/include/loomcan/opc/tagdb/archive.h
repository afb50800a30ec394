#pragma once
// The object archive that reads and writes the tag configuration file. One Archive is
// either storing (it collects the bytes) or loading (it reads from a byte span it never goes
// past). Serialize routines call the same transfer functions in both modes, so a record is
// written and read by one piece of code.
//
// A loading archive throws ArchiveError on the first fault; the document loader catches it
// and reports the message. Nothing is allocated from a count or length that the bytes left
// cannot hold.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "loomcan/opc/tagdb/object.h"

namespace loomcan::opc::tagdb {

class ArchiveError : public std::runtime_error {
public:
    enum class Kind { UnexpectedFileFormat, FailedToOpenDocument };
    explicit ArchiveError(Kind kind);
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

class Archive {
public:
    Archive();                                              // storing
    explicit Archive(std::span<const std::uint8_t> input);  // loading

    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool IsStoring() const { return m_storing; }
    bool IsLoading() const { return !m_storing; }

    // Field transfer: stores the field, or loads it.
    void Byte(std::uint8_t& v);
    void Word(std::uint16_t& v);
    void Word(std::int16_t& v);
    void WordOf(std::uint32_t& v);  // 32 bits in memory, the low 16 in the file
    void Dword(std::uint32_t& v);
    void Long(std::int32_t& v);
    void Double(double& v);
    // Texts are byte strings; a 16-bit text read from the file becomes UTF-8.
    void Text(std::string& v);

    // A list count: stores `count` and returns it, or returns the count read (refused when
    // larger than the bytes left).
    std::uint32_t Count(std::uint32_t count);

    // A class tag: stores the class record of `expected`, or reads one and checks that it
    // names `expected` or a class derived from it.
    void ClassTag(const ClassInfo& expected);

    // An object written through the object writer: class record, then its data.
    void WriteObject(CObject& object);
    // Reads an object that must be a `expectedBase` (or derived from it).
    std::unique_ptr<CObject> ReadObject(const ClassInfo& expectedBase);

    template <typename T>
    void ObjectList(std::vector<std::unique_ptr<T>>& list) {
        if (IsStoring()) {
            Count(static_cast<std::uint32_t>(list.size()));
            for (auto& object : list) WriteObject(*object);
            return;
        }
        const std::uint32_t n = Count(0);
        for (std::uint32_t i = 0; i < n; ++i) {
            list.push_back(std::unique_ptr<T>(static_cast<T*>(ReadObject(T::kClass).release())));
        }
    }

    // Storing: the bytes written so far.
    const std::vector<std::uint8_t>& bytes() const { return m_out; }
    std::vector<std::uint8_t> takeBytes() { return std::move(m_out); }
    // Loading: bytes not read yet.
    std::size_t remaining() const { return m_size - m_pos; }

    [[noreturn]] static void Fail();  // throws ArchiveError "Unexpected file format."

private:
    void put(const void* p, std::size_t n) { m_out.insert(m_out.end(), static_cast<const std::uint8_t*>(p),
                                                          static_cast<const std::uint8_t*>(p) + n); }
    void putLe(std::uint64_t v, std::size_t n);
    std::uint64_t getLe(std::size_t n);
    void need(std::size_t n) const {
        if (n > m_size - m_pos) Fail();
    }
    void writeClassRecord(const ClassInfo& c);
    const ClassInfo& readClassRecord(std::uint16_t tag);  // after a tag with the class flag
    std::uint32_t readTextLength(std::uint8_t first);

    bool m_storing;
    // storing
    std::vector<std::uint8_t> m_out;
    std::unordered_map<const ClassInfo*, std::uint32_t> m_storedClasses;
    // loading
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_pos = 0;
    std::vector<const ClassInfo*> m_loaded;  // by index - 1: a class, or nullptr for an object
    int m_depth = 0;
    // both: the next class or object index
    std::uint32_t m_nextIndex;
};

}  // namespace loomcan::opc::tagdb
