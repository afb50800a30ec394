// Tag configuration file figures against baselines measured in the same run, on a document
// of 126 devices x 100 tags (12,600 tags):
//  1. loading the file (read and parse, as the server opens it) against a plain fread of the
//     same file (goal: at least 20 MB/s of file);
//  2. saving it (encode and write) against a plain fwrite of the same bytes;
//  3. heap bytes per tag of the loaded tree (goal: at most 1 KiB).
// Each figure is the median of several rounds.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"

using namespace loomcan::opc::tagdb;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDevices = 126;
constexpr int kTagsPerDevice = 100;
constexpr int kTags = kDevices * kTagsPerDevice;
// An odd count gives the median a true middle element, with no averaging of two rounds.
constexpr int kRounds = 15;

// Fills the tree in place. Each device keeps a pointer to this document's root, so the document
// must stay where it is for as long as its devices are used.
void buildDocument(CDoc& doc) {
    doc.NewDocument();
    for (int d = 0; d < kDevices; ++d) {
        auto device = std::make_unique<OLoomCANDevice>();
        char name[32];
        std::snprintf(name, sizeof name, "LoomCAN_Port_%02d", d);
        device->name = name;
        // Port numbers run from 0 to 125, so the narrowing cast loses nothing.
        device->portNo = static_cast<std::uint8_t>(d);
        device->baudIndex = 6;
        device->params.nID = kLoomCANDeviceId;
        device->params.deviceKind = kLoomCANDeviceKind;
        device->parent = &doc.root;
        for (int t = 0; t < kTagsPerDevice; ++t) {
            auto tag = std::make_unique<OLoomCANTag>();
            tag->name = "CAN_Tag" + std::to_string(t + 1);
            tag->description = "received frames of the port";
            // Even t gives kRangeCanIn and odd t kRangeCanOut, so each device holds 50 tags of
            // each kind.
            tag->m_CANCH = (t % 2) ? kRangeCanOut : kRangeCanIn;
            tag->strRange = tag->strRange2 = std::string(RangeName(tag->m_CANCH));
            tag->canonicalType = loomcan::com::VT_BSTR;
            tag->LoomCANPortNo = device->portNo;
            tag->_whichDeviceType = 3;
            device->tags.push_back(std::move(tag));
        }
        // The names above end at CAN_Tag100, so the next free number is 101.
        device->nextTagNumber = kTagsPerDevice + 1;
        doc.root.groups.push_back(std::move(device));
    }
}

// Times each of the kRounds calls separately and returns the middle one, so a few rounds disturbed
// by other load do not shift the figure. Whatever f constructs and destroys inside itself is part
// of the time.
template <typename F>
double medianSeconds(F&& f) {
    std::vector<double> s;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        f();
        s.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(s.begin(), s.end());
    // With 15 rounds this is index 7: seven timings sort before it and seven after.
    return s[s.size() / 2];
}

// Returns an empty vector when the file cannot be opened or is read short; callers notice by
// comparing the size.
std::vector<std::uint8_t> freadAll(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    return bytes;
}

bool fwriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose flushes what stdio still buffers, so its result counts too. It stands first so that
    // the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main() {
    const std::string dir = "/tmp/tdb_bench_" + std::to_string(::getpid());
    const std::string path = dir + ".tdb", plain = dir + "_plain.tdb";

    CDoc source;
    buildDocument(source);
    if (!SaveDocumentFile(source, path)) {
        std::fprintf(stderr, "tdb_bench: cannot write %s\n", path.c_str());
        return 1;
    }
    // These bytes serve as the expected size for the fread rounds and as the payload for the
    // fwrite rounds.
    const std::vector<std::uint8_t> bytes = freadAll(path);
    const double megabytes = static_cast<double>(bytes.size()) / 1e6;

    // Once false it stays false: the && then skips the work of later rounds, and their meaningless
    // timings are never printed because main returns first.
    bool ok = true;
    const double load = medianSeconds([&] {
        CDoc doc;
        ok = ok && LoadDocumentFile(doc, path) == LoadError::None;
    });
    const double fread = medianSeconds([&] { ok = ok && freadAll(path).size() == bytes.size(); });
    const double save = medianSeconds([&] { ok = ok && SaveDocumentFile(source, path); });
    const double fwrite = medianSeconds([&] { ok = ok && fwriteAll(plain, bytes); });

    // Heap held by one loaded tree.
    const std::size_t before = mallinfo2().uordblks;
    std::size_t perTag = 0;
    {
        CDoc doc;
        ok = ok && LoadDocumentFile(doc, path) == LoadError::None;
        // Taken while doc is still alive, since its destructor would give the memory back. The
        // devices' own share is spread over the tags, and the division rounds down.
        perTag = (mallinfo2().uordblks - before) / kTags;
    }
    // Both files go before the check of ok, so a failed run leaves none behind either.
    std::remove(path.c_str());
    std::remove(plain.c_str());
    if (!ok) {
        std::fprintf(stderr, "tdb_bench: a load or save failed\n");
        return 1;
    }

    std::printf("document: %d devices x %d tags, file %zu bytes (%.1f bytes per tag)\n", kDevices, kTagsPerDevice,
                bytes.size(), static_cast<double>(bytes.size()) / kTags);
    // Seconds times 1e6 over 12,600 tags gives microseconds per tag: a load of 12.6 ms prints as
    // 1.000 us/tag.
    std::printf("load:  %8.3f ms  %7.3f us/tag  %8.1f MB/s   fread:  %7.3f ms  %8.1f MB/s   ratio load/fread %6.1f"
                "   (goal >= 20 MB/s)\n",
                load * 1e3, load * 1e6 / kTags, megabytes / load, fread * 1e3, megabytes / fread, load / fread);
    std::printf("save:  %8.3f ms  %7.3f us/tag  %8.1f MB/s   fwrite: %7.3f ms  %8.1f MB/s   ratio save/fwrite %6.1f\n",
                save * 1e3, save * 1e6 / kTags, megabytes / save, fwrite * 1e3, megabytes / fwrite, save / fwrite);
    std::printf("memory: %zu bytes per tag in the loaded tree (goal <= 1024)\n", perTag);
    return 0;
}
