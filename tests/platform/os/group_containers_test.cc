/*
 * Checks how user and system folders are derived from environment variables, and how a group
 * identifier becomes a folder below a product's data folder. The variables are set or unset before
 * each lookup. Relative paths are not accepted: a lookup left without a usable path gives nullopt
 * or, for the list of system folders, an empty list.
 */
#include "Varnel/platform/os/group_containers.h"

#include <gtest/gtest.h>

#include "Varnel/platform/os/user_directories.h"
#include "tests/support/scoped_environment.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(UserDirectories, DataAndStateFoldersFollowTheBaseDirectoryRules) {
  struct Folder {
    const char* variable;
    std::optional<fs::path> (*read)();
    const char* fallback;  // below $HOME
  };
  struct Case {
    const char* value;  // of the folder's variable; nullptr: unset
    const char* home;
    const char* expected;  // "~/" stands for $HOME and the fallback; nullptr: nothing
  };
  // An empty or relative value is treated like an unset one: with HOME=/home/user,
  // XDG_DATA_HOME=relative/data gives /home/user/.local/share. The fallback needs an absolute HOME
  // in turn, so the last two rows give nothing.
  const Case cases[] = {
      {"/data", "/home/user", "/data"},      {nullptr, "/home/user", "~/"},
      {"relative/data", "/home/user", "~/"}, {"", "/home/user", "~/"},
      {nullptr, "relative-home", nullptr},   {nullptr, nullptr, nullptr},
  };
  for (const Folder& folder : {Folder{"XDG_DATA_HOME", userDataDirectory, ".local/share"},
                               Folder{"XDG_STATE_HOME", userStateDirectory, ".local/state"}}) {
    for (const Case& c : cases) {
      testing::ScopedEnvironment environment;
      c.value ? environment.set(folder.variable, c.value) : environment.unset(folder.variable);
      c.home ? environment.set("HOME", c.home) : environment.unset("HOME");
      std::optional<fs::path> expected;
      if (c.expected) {
        // The conversion to std::string makes this compare the text; two plain char pointers would
        // be compared by address.
        expected = std::string(c.expected) == "~/" ? fs::path(c.home) / folder.fallback
                                                   : fs::path(c.expected);
      }
      EXPECT_EQ(folder.read(), expected)
          << folder.variable << "=" << (c.value ? c.value : "(unset)")
          << " HOME=" << (c.home ? c.home : "(unset)");
    }
  }
}

TEST(UserDirectories, SystemDataFoldersKeepOnlyAbsoluteEntriesInOrder) {
  using Folders = std::vector<fs::path>;
  struct Case {
    const char* data_dirs;  // nullptr: unset
    Folders expected;
  };
  // The defaults apply only when the variable is unset or empty. A value with nothing but relative
  // entries gives an empty list. In the third row, `relative` and the empty entry between the two
  // colons drop out, and /usr/share/ keeps its trailing slash, which matters because paths with
  // and without it compare unequal.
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
  // This folder has no fallback, so a relative value gives the same result as none at all.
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
  // None of these names a direct child of the root: "" and "." would give the root itself, ".."
  // and "../other" climb out of it, "a/b" lies a level deeper, and joining the absolute "/etc"
  // would replace the root altogether.
  for (const char* identifier : {"", ".", "..", "../other", "a/b", "/etc"}) {
    EXPECT_FALSE(containers.containerURL(identifier).has_value()) << identifier;
  }
}

}  // namespace
}  // namespace varnel
