#include "Varnel/platform/os/group_containers.h"

#include <gtest/gtest.h>

#include "Varnel/platform/os/user_directories.h"
#include "tests/support/scoped_environment.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(UserDirectories, DataFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* data_home;  // nullptr: unset
    const char* home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/data", "/home/user", fs::path("/data")},
      {nullptr, "/home/user", fs::path("/home/user/.local/share")},
      {"relative/data", "/home/user", fs::path("/home/user/.local/share")},
      {"", "/home/user", fs::path("/home/user/.local/share")},
      {nullptr, "relative-home", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment environment;
    c.data_home ? environment.set("XDG_DATA_HOME", c.data_home)
                : environment.unset("XDG_DATA_HOME");
    c.home ? environment.set("HOME", c.home) : environment.unset("HOME");
    EXPECT_EQ(userDataDirectory(), c.expected)
        << (c.data_home ? c.data_home : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(UserDirectories, StateFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* state_home;  // nullptr: unset
    const char* home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/state", "/home/user", fs::path("/state")},
      {nullptr, "/home/user", fs::path("/home/user/.local/state")},
      {"relative/state", "/home/user", fs::path("/home/user/.local/state")},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment environment;
    c.state_home ? environment.set("XDG_STATE_HOME", c.state_home)
                 : environment.unset("XDG_STATE_HOME");
    c.home ? environment.set("HOME", c.home) : environment.unset("HOME");
    EXPECT_EQ(userStateDirectory(), c.expected) << (c.state_home ? c.state_home : "(unset)");
  }
}

TEST(UserDirectories, SystemDataFoldersKeepOnlyAbsoluteEntriesInOrder) {
  using Folders = std::vector<fs::path>;
  struct Case {
    const char* data_dirs;  // nullptr: unset
    Folders expected;
  };
  const Case cases[] = {
      {nullptr, Folders{"/usr/local/share", "/usr/share"}},
      {"", Folders{"/usr/local/share", "/usr/share"}},
      {"/opt/share:relative::/usr/share/", Folders{"/opt/share", "/usr/share/"}},
      {"relative", Folders{}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvironment environment;
    c.data_dirs ? environment.set("XDG_DATA_DIRS", c.data_dirs)
                : environment.unset("XDG_DATA_DIRS");
    EXPECT_EQ(systemDataDirectories(), c.expected) << (c.data_dirs ? c.data_dirs : "(unset)");
  }
}

TEST(UserDirectories, RuntimeFolderOnlyWhenAbsolute) {
  testing::ScopedEnvironment environment;
  environment.set("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(userRuntimeDirectory(), fs::path("/run/user/1000"));
  environment.set("XDG_RUNTIME_DIR", "run/user/1000");
  EXPECT_EQ(userRuntimeDirectory(), std::nullopt);
  environment.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(userRuntimeDirectory(), std::nullopt);
}

TEST(GroupContainers, EachGroupHasAFolderUnderTheProductsDataFolder) {
  testing::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", "/data");
  std::optional<GroupContainers> containers = GroupContainers::forCurrentUser("quillbox");
  ASSERT_TRUE(containers);
  EXPECT_EQ(containers->containerURL("4QXRW7LKM2.app.quillbox"),
            fs::path("/data/quillbox/4QXRW7LKM2.app.quillbox"));

  environment.unset("XDG_DATA_HOME");
  environment.unset("HOME");
  EXPECT_FALSE(GroupContainers::forCurrentUser("quillbox").has_value());
}

TEST(GroupContainers, NoIdentifierReachesOutsideTheRoot) {
  GroupContainers containers("/data/quillbox");
  for (const char* identifier : {"", ".", "..", "../other", "a/b", "/etc"}) {
    EXPECT_FALSE(containers.containerURL(identifier).has_value()) << identifier;
  }
}

}  // namespace
}  // namespace varnel
