/*
 * Implements the tree node that owns tags and subgroups. Tags are kept sorted by name without
 * regard to case, while usage counts, device lookup and paths work by climbing the parent links.
 * Those links must therefore be set whenever a group is added or loaded.
 */
#include "loomcan/opc/tagdb/tag_group.h"

#include <algorithm>

#include "loomcan/opc/tagdb/archive.h"
#include "loomcan/opc/tagdb/archive_format.h"
#include "loomcan/opc/tagdb/tag.h"

namespace loomcan::opc::tagdb {

namespace {
CObject* create() { return new OTagGroup; }
// Folds only ASCII letters, whatever the locale. Going through unsigned char makes bytes from 0x80
// up sort after ASCII instead of as negative values.
unsigned char fold(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}
}  // namespace

constinit const ClassInfo OTagGroup::kClass{"OTagGroup", format::kSchemaDefault, nullptr, &create};

int CompareNoCase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With an equal common part the shorter name comes first, so "Tag1" sorts before "Tag10".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

OTagGroup::OTagGroup() = default;
OTagGroup::OTagGroup(std::string initialName) : name(std::move(initialName)) {}
OTagGroup::~OTagGroup() = default;

void OTagGroup::Serialize(Archive& ar) {
    ar.Text(name);
    ar.Text(description);
    ar.Word(nextTagNumber);
    ar.ObjectList(tags);
    ar.ObjectList(groups);
    if (ar.IsLoading()) {
        // Parent links are not archived, so they are restored here for the direct subgroups.
        for (auto& g : groups) g->parent = this;
    }
}

void OTagGroup::AddUsage() {
    usageCount.fetch_add(1);
    if (parent != nullptr) parent->AddUsage();
}

void OTagGroup::ReleaseUsage() {
    usageCount.fetch_sub(1);
    if (parent != nullptr) parent->ReleaseUsage();
}

// Plain groups only pass the question up, and a root gives null; a device answers with itself.
OTagGroup* OTagGroup::GetDevice() { return parent != nullptr ? parent->GetDevice() : nullptr; }

// The root contributes nothing, not even its name. The closing dot lets a tag name follow
// directly.
std::string OTagGroup::GetPath() const {
    if (parent == nullptr) return {};
    return parent->GetPath() + name + ".";
}

int OTagGroup::InsertTagByName(std::unique_ptr<OTag> tag) {
    tag->pGroup = this;
    // Finds the first tag that sorts strictly after the new one, so equal names keep their
    // insertion order. The search must finish before the move below, because it reads tag->name; a
    // null tag is not accepted.
    auto at = std::find_if(tags.begin(), tags.end(), [&](const std::unique_ptr<OTag>& t) {
        return t.get() != tag.get() && CompareNoCase(t->name, tag->name) > 0;
    });
    tags.insert(at, std::move(tag));
    return 1;
}

void OTagGroup::RemoveTag(OTag* tag) {
    auto at = std::find_if(tags.begin(), tags.end(), [&](const std::unique_ptr<OTag>& t) { return t.get() == tag; });
    // Erasing destroys the tag, so the caller's pointer is dead afterwards; an unknown pointer
    // changes nothing.
    if (at != tags.end()) tags.erase(at);
}

}  // namespace loomcan::opc::tagdb
