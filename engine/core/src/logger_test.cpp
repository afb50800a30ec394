#include "loomcan/engine/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace loomcan::engine {
namespace {

TEST(Logger, CreatesMissingDirectoriesAndAppendsEntries) {
    const std::string dir = testing::scratchDirectory() + "/a/b/c";
    TLoggerAPI logger;
    logger.SetFileName(dir + "/log.txt");
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);               // directories made at once
    EXPECT_NE(::access((dir + "/log.txt").c_str(), F_OK), 0);  // the file not yet

    logger.WriteLog("a\r\n");
    logger.WriteLog("b\r\n");
    const std::string text = testing::readFile(dir + "/log.txt");
    const auto first = text.find("  a\r\n");
    const auto second = text.find("  b\r\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    const std::string stamp = text.substr(0, first);
    EXPECT_EQ(stamp.size(), 17u) << stamp;  // "mm/dd/yy HH:MM:SS"
    EXPECT_EQ(text.substr(first + 5, stamp.size()).size(), stamp.size());
    EXPECT_EQ(text.size(), 2 * (stamp.size() + 5));

    // Deleted between writes: the next write starts the file again, directories too.
    ASSERT_EQ(::unlink((dir + "/log.txt").c_str()), 0);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    logger.WriteLog("c\r\n");
    EXPECT_NE(testing::readFile(dir + "/log.txt").find("  c\r\n"), std::string::npos);
}

TEST(Logger, StopsAtTheFirstDirectoryItCannotCreate) {
    const std::string base = testing::scratchDirectory() + "/blocked";
    ASSERT_EQ(::mkdir(base.c_str(), 0500), 0);  // not writable
    EXPECT_EQ(TLoggerAPI::CreateDirectories(base + "/x/y/file.txt"), ::geteuid() == 0 ? 0 : -1);
    TLoggerAPI logger;
    logger.SetFileName(base + "/x/y/file.txt");
    logger.WriteLog("lost\r\n");  // never throws, never reports
    ::chmod(base.c_str(), 0700);
}

}  // namespace
}  // namespace loomcan::engine
