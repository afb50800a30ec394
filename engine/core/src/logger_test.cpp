#include "loomcan/engine/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/globals.h"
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

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Log files are private and their directories too, whatever the umask lets through.
TEST(Logger, CreatesFilesPrivateAndDirectoriesPrivate) {
    const std::string base = testing::scratchDirectory() + "/modes";
    struct Case {
        const char* what;
        std::string file;                    // where the logger writes
        std::vector<std::string> madeDirs;   // directories it has to make
        bool defaultLogger;                  // the default name, from the state directory
    };
    const std::vector<Case> cases = {
        {"default logger in a new state dir", base + "/state/DefaultLogger.TXT", {base, base + "/state"}, true},
        {"a name three levels down", base + "/a/b/c/x.txt", {base + "/a", base + "/a/b", base + "/a/b/c"}, false},
        {"a per-port message log", LogDirectory() + "0. Test_20260101000000_CANIN.txt",
         {LogDirectory().substr(0, LogDirectory().size() - 1)}, false},
    };
    const mode_t oldMask = ::umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedVariable> state;
        if (c.defaultLogger) state.emplace("LOOMCAN_STATE_DIR", base + "/state");
        TLoggerAPI logger;
        if (!c.defaultLogger) logger.SetFileName(c.file);
        EXPECT_EQ(logger.fileName(), c.file);
        logger.WriteLog("entry\r\n");
        EXPECT_EQ(modeOf(c.file), 0600u);
        for (const auto& dir : c.madeDirs) EXPECT_EQ(modeOf(dir), 0700u) << dir;
    }
    ::umask(oldMask);
}

// Someone who can write the log directory plants a link at the log's name: the logger
// neither writes the file it points to nor creates one where it points.
TEST(Logger, NeverWritesThroughALinkAtItsName) {
    const std::string dir = testing::scratchDirectory() + "/planted";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "victim";
    struct Case {
        const char* what;
        std::string target;
        bool targetExists;
    };
    const std::vector<Case> cases = {
        {"link to an existing file", victim, true},
        {"link to a name not yet taken", dir + "/created-through-link", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = dir + "/Logger.txt";
        ::unlink(log.c_str());
        ASSERT_EQ(::symlink(c.target.c_str(), log.c_str()), 0);
        TLoggerAPI logger;
        logger.SetFileName(log);
        logger.WriteLog("through the link\r\n");
        EXPECT_TRUE(isLink(log));
        if (c.targetExists) EXPECT_EQ(testing::readFile(c.target), "victim");
        else EXPECT_NE(::access(c.target.c_str(), F_OK), 0);
    }
}

// The engine deletes "Logger.txt" at start: a link planted there goes, its target stays.
TEST(Logger, EngineStartRemovesALinkAtTheEngineLog) {
    const std::string state = testing::scratchDirectory() + "/engine-state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    const std::string victim = testing::scratchDirectory() + "/engine-victim";
    std::ofstream(victim) << "victim";
    ASSERT_EQ(::symlink(victim.c_str(), (state + "/Logger.txt").c_str()), 0);
    ScopedVariable stateDir("LOOMCAN_STATE_DIR", state);
    ScopedVariable drivers("LOOMCAN_DRIVER_DIR", testing::scratchDirectory() + "/none");
    EngineCore core;
    core.create();
    EXPECT_FALSE(isLink(state + "/Logger.txt"));
    EXPECT_EQ(engineLogger().fileName(), state + "/Logger.txt");
    engineLogger().WriteLog("engine\r\n");
    core.close();
    EXPECT_EQ(testing::readFile(victim), "victim");
    EXPECT_EQ(modeOf(state + "/Logger.txt") & 077, 0u);  // a new, private file
}

}  // namespace
}  // namespace loomcan::engine
