#pragma once
// What the OPC objects need from the configuration document and the device binding: item
// lookup, the tree to browse, poll-list insertion, binding passes and writes. The objects
// call only this interface, so tests can count or hold passes.

#include <cstdint>
#include <memory>
#include <string_view>

#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/com/hresult.h"
#include "loomcan/opc/tagdb/loomcan_device.h"
#include "loomcan/opc/tagdb/tag_group.h"

namespace loomcan::opc {

struct TagLookup {
    tagdb::OTag* tag = nullptr;             // none: the item id is not known
    tagdb::OTagGroup* device = nullptr;     // the tag's device (none above every device)
    std::shared_ptr<tagdb::OTag> ref;  // keeps `tag` alive; it owns a tag the tree does not list
};

class TagSource {
public:
    virtual ~TagSource() = default;

    // The item lookup: "<device>.<tag>" (a known device with an unknown tag name gives a new,
    // unlisted "CAN In" tag). Takes DocumentLock.
    virtual TagLookup findTag(std::string_view itemId) = 0;
    // The tree's root group, or null without a document. The caller holds DocumentLock.
    virtual tagdb::OTagGroup* root() = 0;
    // Inserts `tag` into a poll list in "CAN In" before "CAN Out" order. Takes TagDataLock.
    virtual void insertByAddress(tagdb::OTag* tag, binding::TagList& list) = 0;
    // One binding pass over `tags` of `device`; the caller holds no TagDataLock.
    virtual int updateTags(tagdb::OTagGroup& device, const binding::TagList& tags, std::uint32_t rate) = 0;
    // Sends a "CAN Out" tag's value. The caller may hold TagDataLock.
    virtual com::HRESULT writeTag(tagdb::OTagGroup& device, tagdb::OTag& tag) = 0;
};

// The live document (its FindTag and LoomCAN_InsertByAddress) and the LoomCAN binding.
class DocumentTagSource : public TagSource {
public:
    TagLookup findTag(std::string_view itemId) override;
    tagdb::OTagGroup* root() override;
    void insertByAddress(tagdb::OTag* tag, binding::TagList& list) override;
    int updateTags(tagdb::OTagGroup& device, const binding::TagList& tags, std::uint32_t rate) override;
    com::HRESULT writeTag(tagdb::OTagGroup& device, tagdb::OTag& tag) override;
};

DocumentTagSource& documentTagSource();

// The tag's range number when it is a LoomCAN tag, else -1.
int rangeOf(const tagdb::OTag& tag);
// A tag's item id: its group's path and its name.
std::string itemIdOf(const tagdb::OTag& tag);

}  // namespace loomcan::opc
