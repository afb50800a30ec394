#include "loomcan/platform/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace loomcan::platform {
namespace {

const std::string kHeader = "[ORVANE]\nORVANE=GOOD\n";

// A file of exactly `size` bytes: the marker section, then filler lines.
bool writeSized(const std::string& path, std::size_t size) {
    std::string text = kHeader;
    while (text.size() < size) text += std::string(std::min<std::size_t>(63, size - text.size() - 1), 'x') + "\n";
    std::ofstream(path) << text;
    return true;
}

// The marker section, then a hole: a file of `size` bytes that takes no disk space, so
// a reader that read it whole would need that much memory.
bool writeSparse(const std::string& path, off_t size) {
    std::ofstream(path) << kHeader;
    return ::truncate(path.c_str(), size) == 0;
}

off_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A profile is a few kilobytes: anything larger is refused before it is read (a 100 MB
// file once cost gigabytes and most of a minute), and so is anything that is not a
// regular file. A refused file reads as empty and is never overwritten.
TEST(Profile, RefusesOversizeAndIrregularFilesWithoutReadingThem) {
    const std::string dir = testing::scratchDirectory() + "/profiles";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> make;  // false: the case cannot be set up here
        bool refused, exists;
    };
    const std::vector<Case> cases = {
        {"missing", [](const std::string&) { return true; }, false, false},
        {"exactly at the limit", [](const std::string& p) { return writeSized(p, ProfileFile::kSizeLimit); }, false,
         true},
        {"one byte over", [](const std::string& p) { return writeSized(p, ProfileFile::kSizeLimit + 1); }, true,
         false},
        {"64 GiB, sparse", [](const std::string& p) { return writeSparse(p, off_t{64} << 30); }, true, false},
        {"a FIFO (an open that would wait for a writer)",
         [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, true, false},
        {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/case" + std::to_string(n++) + ".ini";
        if (!c.make(path)) {
            ADD_FAILURE() << "cannot set up the case here";
            continue;
        }
        const off_t before = sizeOf(path);
        ProfileFile file(path);
        EXPECT_EQ(!file.error().empty(), c.refused) << file.error();
        EXPECT_EQ(file.exists(), c.exists);
        EXPECT_EQ(file.sectionExists("ORVANE"), c.exists);
        if (!c.refused) continue;
        EXPECT_NE(file.error().find(path), std::string::npos) << file.error();
        file.writeString("ORVANE", "ORVANE", "GOOD");
        EXPECT_FALSE(file.save());
        EXPECT_EQ(sizeOf(path), before);
    }
}

// Saving goes through a private temporary file renamed over the profile: a link planted
// at either name is replaced, never written through.
TEST(Profile, SavesPrivatelyAndNeverThroughALink) {
    const std::string dir = testing::scratchDirectory() + "/saves";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "victim";
    const std::string path = dir + "/SearchedDevice.ini";
    struct Case {
        const char* what;
        std::string link;  // where the link is planted
    };
    const std::vector<Case> cases = {
        {"nothing planted", ""},
        {"a link at the profile's name", path},
        {"a link at the temporary name", path + ".tmp" + std::to_string(::getpid())},
    };
    const mode_t oldMask = ::umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        if (!c.link.empty()) {
            ASSERT_EQ(::symlink(victim.c_str(), c.link.c_str()), 0);
        }
        ProfileFile file(path);
        file.writeString("ORVANE", "ORVANE", "GOOD");
        EXPECT_TRUE(file.save());
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(testing::readFile(victim), "victim");
        EXPECT_TRUE(ProfileFile(path).sectionExists("ORVANE"));
    }
    ::umask(oldMask);
}

}  // namespace
}  // namespace loomcan::platform
