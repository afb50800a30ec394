#pragma once
// A node of the tag tree: the root group, and the base of every device.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loomcan/opc/tagdb/object.h"

namespace loomcan::opc::tagdb {

class OTag;

// Compares two texts without regard to ASCII case, byte by byte otherwise (bytes of UTF-8
// sequences are never folded): <0, 0 or >0.
int CompareNoCase(std::string_view a, std::string_view b);

class OTagGroup : public CObject {
public:
    static const ClassInfo kClass;

    OTagGroup();
    ~OTagGroup() override;  // destroys the sub-groups and the tags
    OTagGroup(const OTagGroup&) = delete;
    OTagGroup& operator=(const OTagGroup&) = delete;

    const ClassInfo& GetRuntimeClass() const override { return kClass; }
    // Text name, Text description, WORD nextTagNumber, the tags, the sub-groups. On load
    // every sub-group's parent becomes this group.
    void Serialize(Archive& ar) override;

    // Count a user of this group or its tags, and of the groups above it.
    virtual void AddUsage();
    virtual void ReleaseUsage();
    // The device the group belongs to (that of its parent); nullptr above every device.
    virtual OTagGroup* GetDevice();
    // Parent's path, then name and "."; empty for a group without parent.
    virtual std::string GetPath() const;

    // Inserts before the first tag whose name compares greater (case ignored), else at the
    // end; the tag's pGroup becomes this group. Returns 1.
    int InsertTagByName(std::unique_ptr<OTag> tag);
    // Takes `tag` out of the list and destroys it; a tag not in the list is left alone.
    void RemoveTag(OTag* tag);

    std::string name = "Group";
    std::string description;
    std::vector<std::unique_ptr<OTagGroup>> groups;  // owned; for the root: the devices
    OTagGroup* parent = nullptr;
    std::uint16_t nextTagNumber = 1;
    std::uint32_t treeItem = 0;  // owned by the device tree view
    std::atomic<std::int32_t> usageCount{0};
    std::vector<std::unique_ptr<OTag>> tags;  // owned, in display order

protected:
    explicit OTagGroup(std::string initialName);
};

}  // namespace loomcan::opc::tagdb
