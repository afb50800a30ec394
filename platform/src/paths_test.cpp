#include "loomcan/platform/paths.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace loomcan::platform {
namespace {

// The variables the home, state and data directories depend on, set (or unset) for one
// scope and put back afterwards.
class ScopedDirectoryVariables {
public:
    static constexpr const char* kNames[] = {"HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "LOOMCAN_STATE_DIR",
                                             "LOOMCAN_DATA_DIR"};

    explicit ScopedDirectoryVariables(const std::map<std::string, std::string>& values) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            m_old[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
            auto it = values.find(name);
            if (it != values.end()) ::setenv(name, it->second.c_str(), 1);
            else ::unsetenv(name);
        }
    }
    ~ScopedDirectoryVariables() {
        for (const auto& [name, old] : m_old) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ScopedDirectoryVariables(const ScopedDirectoryVariables&) = delete;
    ScopedDirectoryVariables& operator=(const ScopedDirectoryVariables&) = delete;

private:
    std::map<std::string, std::optional<std::string>> m_old;
};

std::optional<std::string> passwordHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
    return std::string(entry->pw_dir);
}

// Without HOME (a cron job, a service, `env -i`) the directories come from the password
// database's home of the effective user, never from a shared directory such as /tmp.
TEST(Paths, StateAndDataDirectoriesFollowTheEnvironmentThenThePasswordDatabase) {
    const auto pwHome = passwordHome();
    if (!pwHome) GTEST_SKIP() << "this user has no home directory in the password database";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string state, data;
    };
    const std::vector<Case> cases = {
        {"explicit directories", {{"LOOMCAN_STATE_DIR", "/s"}, {"LOOMCAN_DATA_DIR", "/d"}}, "/s", "/d"},
        {"XDG directories before HOME",
         {{"XDG_STATE_HOME", "/xs"}, {"XDG_CONFIG_HOME", "/xc"}, {"HOME", "/h"}},
         "/xs/loomcan",
         "/xc/loomcan"},
        {"HOME", {{"HOME", "/h"}}, "/h/.local/state/loomcan", "/h/.config/loomcan"},
        {"HOME unset", {}, *pwHome + "/.local/state/loomcan", *pwHome + "/.config/loomcan"},
        {"HOME empty", {{"HOME", ""}}, *pwHome + "/.local/state/loomcan", *pwHome + "/.config/loomcan"},
        {"empty variables count as unset",
         {{"LOOMCAN_STATE_DIR", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/state/loomcan",
         "/h/.config/loomcan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedDirectoryVariables env(c.env);
        auto state = stateDirectory();
        auto data = dataDirectory();
        ASSERT_TRUE(state.ok()) << state.error().text();
        ASSERT_TRUE(data.ok()) << data.error().text();
        EXPECT_EQ(*state, c.state);
        EXPECT_EQ(*data, c.data);
    }
}

// A user the password database does not know, without HOME: no directory at all, and an
// error that says what to set, rather than a directory every user can write to.
TEST(Paths, NoHomeAnywhereIsAnErrorNotASharedDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user the password database does not know";
    uid_t unknown = 40000;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool stateOk, dataOk;
    };
    const std::vector<Case> cases = {
        {"HOME unset", {}, false, false},
        {"HOME empty", {{"HOME", ""}}, false, false},
        {"explicit state directory only", {{"LOOMCAN_STATE_DIR", "/s"}}, true, false},
        {"HOME set", {{"HOME", "/h"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case in a child that becomes the unknown user, so this process keeps its own.
        const int failures = testing::runInChild([&] {
            ScopedDirectoryVariables env(c.env);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(unknown, unknown, unknown) != 0 ||
                ::setresuid(unknown, unknown, unknown) != 0)
                return 100;
            int bad = 0;
            auto state = stateDirectory();
            auto data = dataDirectory();
            if (state.ok() != c.stateOk) bad |= 1;
            if (data.ok() != c.dataOk) bad |= 2;
            if (!state.ok() && (state.error().text().find("LOOMCAN_STATE_DIR") == std::string::npos ||
                                state.error().text().find("HOME is not set") == std::string::npos))
                bad |= 4;
            if (!data.ok() && data.error().text().find("LOOMCAN_DATA_DIR") == std::string::npos) bad |= 8;
            if (!homeDirectory().ok() && c.env.count("HOME") != 0 && !c.env.at("HOME").empty()) bad |= 16;
            return bad;
        });
        EXPECT_EQ(failures, 0) << "1 state, 2 data, 4 state message, 8 data message, 16 home, 100 setresuid";
    }
}

}  // namespace
}  // namespace loomcan::platform
