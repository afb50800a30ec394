#pragma once
// The configuration document's tag database and its file. The document's commands (new,
// open, new device, paste, monitor) build on this class.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "loomcan/opc/tagdb/legacy.h"
#include "loomcan/opc/tagdb/loomcan_device.h"
#include "loomcan/opc/tagdb/tag_group.h"

namespace loomcan::opc::tagdb {

class CDoc : public CObject {
public:
    static const ClassInfo kClass;
    static constexpr std::size_t kNewDocumentPorts = 9;  // "COM1" .. "COM9"

    CDoc();   // becomes the live document
    ~CDoc() override;  // the live document pointer is cleared if it designates this one
    CDoc(const CDoc&) = delete;
    CDoc& operator=(const CDoc&) = delete;

    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // Class tag CDoc, WORD nextDeviceNumber, the ports, class tag OTagGroup, the root's
    // group data. After loading, every tag's pGroup designates the group that lists it and
    // pDevices the first device.
    void Serialize(Archive& ar) override;

    // Destroys every device and port: pDevices none, nextDeviceNumber 1, root as new.
    void Clear();
    // Clear, then the nine ports a new document holds.
    void NewDocument();

    OTagGroup root;                 // its groups are the devices; its tags stay empty
    OTagGroup* pDevices = nullptr;  // the selected device or group
    std::vector<std::unique_ptr<OPort>> ports;
    std::uint16_t nextDeviceNumber = 1;
    std::atomic<std::int32_t> run{0};  // the monitor thread runs while nonzero
};

// The live document, or nullptr.
CDoc* LiveDocument();

enum class LoadError { None, UnexpectedFileFormat, FailedToOpenDocument };
// "Unexpected file format.", "Failed to open document.", or "" for None.
const char* LoadErrorMessage(LoadError error);

// Files larger than this are not read.
inline constexpr std::size_t kMaxFileBytes = 256u << 20;

// Loads `bytes` into `doc`, which is cleared first; on failure it is left cleared.
LoadError LoadDocument(CDoc& doc, std::span<const std::uint8_t> bytes);
// As above, from a file; a file that cannot be read fails with "Failed to open document.".
LoadError LoadDocumentFile(CDoc& doc, const std::string& path);

// The whole document as the file holds it.
std::vector<std::uint8_t> SaveDocument(CDoc& doc);
// Replaces the file in one step through a new file beside it (platform::replaceFile: the
// old file's mode and owner kept, no link followed); false when it cannot be written
// ("Failed to save document."), and the file is then as it was.
bool SaveDocumentFile(CDoc& doc, const std::string& path);

}  // namespace loomcan::opc::tagdb
