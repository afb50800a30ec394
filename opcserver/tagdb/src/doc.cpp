/*
 * Manages the configuration document: building a new one, clearing it, and moving it between
 * memory, bytes and disk. A load first clears the document, lets an Archive rebuild the ports and
 * the tag tree, and then restores the links that are not in the file; a load that returns an error
 * leaves the document empty. FindClass tells the archive which classes it may meet.
 */
#include "loomcan/opc/tagdb/doc.h"

#include <array>
#include <fstream>

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/archive_format.h"
#include "loomcan/platform/file_replace.h"

namespace loomcan::opc::tagdb {

namespace {

std::atomic<CDoc*> g_liveDocument{nullptr};

// Tags do not store their group in the file; sub-groups already got their parent in
// OTagGroup::Serialize.
void setTagOwners(OTagGroup& group) {
    for (auto& tag : group.tags) tag->pGroup = &group;
    for (auto& sub : group.groups) setTagOwners(*sub);
}

}  // namespace

constinit const ClassInfo CDoc::kClass{"CDoc", format::kSchemaDefault, nullptr, nullptr};

// A class left out of this table cannot be loaded, because the archive refuses names that give
// nullptr. The array size must match the list: surplus slots would be null and dereferenced in the
// loop.
const ClassInfo* FindClass(std::string_view name) {
    static constexpr std::array<const ClassInfo*, 11> kClasses = {
        &CDoc::kClass,         &OTagGroup::kClass,   &OLoomCANDevice::kClass, &OLoomCANDeviceParams::kClass,
        &OTag::kClass,         &OLoomCANTag::kClass, &OAnalogData::kClass,    &OPort::kClass,
        &ODevice::kClass,      &ODeviceParams::kClass, &ORS485Tag::kClass,
    };
    for (const ClassInfo* c : kClasses) {
        if (c->name == name) return c;
    }
    return nullptr;
}

CDoc::CDoc() { g_liveDocument.store(this); }

// Withdraws the pointer only if it still names this document, so destroying an older one leaves a
// newer one registered.
CDoc::~CDoc() {
    CDoc* self = this;
    g_liveDocument.compare_exchange_strong(self, nullptr);
}

CDoc* LiveDocument() { return g_liveDocument.load(); }

void CDoc::Serialize(Archive& ar) {
    ar.ClassTag(kClass);
    ar.Word(nextDeviceNumber);
    ar.ObjectList(ports);
    ar.ClassTag(OTagGroup::kClass);
    root.Serialize(ar);
    if (ar.IsLoading()) {
        root.parent = nullptr;
        setTagOwners(root);
        // A non-owning pointer into root.groups; Clear resets it before the groups go.
        pDevices = root.groups.empty() ? nullptr : root.groups.front().get();
    }
}

void CDoc::Clear() {
    pDevices = nullptr;
    root.groups.clear();
    root.tags.clear();
    root.name = "Group";
    root.description.clear();
    root.nextTagNumber = 1;
    ports.clear();
    nextDeviceNumber = 1;
}

void CDoc::NewDocument() {
    Clear();
    for (std::size_t i = 1; i <= kNewDocumentPorts; ++i) {
        auto port = std::make_unique<OPort>();
        port->name = "COM" + std::to_string(i);
        ports.push_back(std::move(port));
    }
}

const char* LoadErrorMessage(LoadError error) {
    switch (error) {
        case LoadError::None: return "";
        case LoadError::UnexpectedFileFormat: return format::kUnexpectedFileFormat;
        case LoadError::FailedToOpenDocument: return format::kFailedToOpenDocument;
    }
    return "";
}

LoadError LoadDocument(CDoc& doc, std::span<const std::uint8_t> bytes) {
    doc.Clear();
    try {
        Archive ar(bytes);
        doc.Serialize(ar);
        return LoadError::None;
    } catch (const ArchiveError& e) {
        // Drops the partly built tree, so the caller gets either a whole document or an empty one.
        doc.Clear();
        return e.kind() == ArchiveError::Kind::UnexpectedFileFormat ? LoadError::UnexpectedFileFormat
                                                                    : LoadError::FailedToOpenDocument;
    } catch (const std::bad_alloc&) {
        doc.Clear();
        return LoadError::FailedToOpenDocument;
    }
}

LoadError LoadDocumentFile(CDoc& doc, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes;
    if (in) {
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        // The size is bounded before the buffer is allocated, and a failed tellg gives -1, which
        // the first test rejects.
        if (size >= 0 && static_cast<std::uint64_t>(size) <= kMaxFileBytes) {
            bytes.resize(static_cast<std::size_t>(size));
            in.read(reinterpret_cast<char*>(bytes.data()), size);
            if (in.gcount() == size) return LoadDocument(doc, bytes);
        }
    }
    doc.Clear();
    return LoadError::FailedToOpenDocument;
}

std::vector<std::uint8_t> SaveDocument(CDoc& doc) {
    Archive ar;
    doc.Serialize(ar);
    return ar.takeBytes();
}

// The document is serialized completely in memory before replaceFile is called.
bool SaveDocumentFile(CDoc& doc, const std::string& path) { return platform::replaceFile(path, SaveDocument(doc)); }

}  // namespace loomcan::opc::tagdb
