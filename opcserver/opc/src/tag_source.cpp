/*
 * Links OPC item IDs to the live tag document and passes updates and writes on to the LoomCAN
 * binding. The document is fetched anew for each lookup, and without one the lookups return an
 * empty result or null.
 */
#include "loomcan/opc/objects/tag_source.h"

#include <mutex>
#include <string>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc {

using tagdb::OLoomCANDevice;
using tagdb::OLoomCANTag;
using tagdb::OTag;
using tagdb::OTagGroup;

TagLookup DocumentTagSource::findTag(std::string_view itemId) {
    auto* doc = dynamic_cast<document::CDoc*>(tagdb::LiveDocument());
    if (doc == nullptr) return {};
    OTagGroup* device = nullptr;
    document::TagRef ref = doc->FindTag(itemId, &device);
    if (!ref) return {};
    // Braced initialisers run left to right, so ref.get() is read before ref is moved from.
    return {ref.get(), device, std::move(ref)};
}

OTagGroup* DocumentTagSource::root() {
    tagdb::CDoc* doc = tagdb::LiveDocument();
    return doc ? &doc->root : nullptr;
}

void DocumentTagSource::insertByAddress(OTag* tag, binding::TagList& list) {
    document::LoomCAN_InsertByAddress(tag, list);
}

// Returns 1 without updating anything when the device is not a LoomCAN device.
int DocumentTagSource::updateTags(OTagGroup& device, const binding::TagList& tags, std::uint32_t rate) {
    auto* loomDevice = tagdb::DynamicDowncast<OLoomCANDevice>(&device);
    return loomDevice ? binding::UpdateLoomCANTags(*loomDevice, tags, rate) : 1;
}

com::HRESULT DocumentTagSource::writeTag(OTagGroup& device, OTag& tag) {
    auto* loomDevice = tagdb::DynamicDowncast<OLoomCANDevice>(&device);
    auto* loomTag = tagdb::DynamicDowncast<OLoomCANTag>(&tag);
    if (loomDevice == nullptr || loomTag == nullptr) return com::OPC_E_BADTYPE;
    return binding::WriteLoomCANTag(*loomDevice, *loomTag);
}

DocumentTagSource& documentTagSource() {
    static DocumentTagSource source;
    return source;
}

// Gives -1 for tags of other types.
int rangeOf(const OTag& tag) {
    const auto* t = tagdb::DynamicDowncast<OLoomCANTag>(&tag);
    return t ? t->m_CANCH : -1;
}

// No separator is added here, so the group path must already end in one: Port1. plus In gives
// Port1.In.
std::string itemIdOf(const OTag& tag) { return (tag.pGroup ? tag.pGroup->GetPath() : std::string()) + tag.name; }

}  // namespace loomcan::opc
