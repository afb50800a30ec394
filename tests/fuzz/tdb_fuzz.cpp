// Fuzz target: the tag configuration file loader. It must never read past the input,
// allocate from an unchecked count or recurse without limit; a file it accepts must save
// and load again to the same bytes, and so must its JSON form (vestrel-tdb dump, then build).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "loomcan/opc/tagdb/doc.h"
#include "tdb_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace loomcan::opc::tagdb;
    // An exact-size heap copy, so reading one byte too far is caught by the sanitizer.
    auto* copy = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(copy, bytes, size);
    CDoc doc;
    const LoadError error = LoadDocument(doc, std::span<const std::uint8_t>(copy, size));
    if (error != LoadError::None) {
        if (!doc.root.groups.empty() || !doc.ports.empty()) std::abort();  // a refused file leaves it cleared
    } else {
        const std::vector<std::uint8_t> saved = SaveDocument(doc);
        CDoc again;
        if (LoadDocument(again, saved) != LoadError::None) std::abort();
        if (SaveDocument(again) != saved) std::abort();
        CDoc fromJson;
        DocumentFromJson(Json::parse(DocumentToJson(doc).dump()), fromJson);
        if (SaveDocument(fromJson) != saved) std::abort();
    }
    std::free(copy);
    return 0;
}
