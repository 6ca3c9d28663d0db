#include "Varnel/platform/os/app_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(AppBundle, OpensFoldersAndReadsTheirIdentifier) {
  testing::TempDir dir;
  fs::create_directories(dir / "Quillbox.app" / "Contents");
  std::ofstream(dir / "Quillbox.app" / "Contents" / "Info.json")
      << R"({"CFBundleIdentifier": "app.quillbox.mac", "CFBundleVersion": "42"})";
  fs::create_directories(dir / "Empty.app");
  fs::create_directories(dir / "Odd.app" / "Contents");
  std::ofstream(dir / "Odd.app" / "Contents" / "Info.json") << R"({"CFBundleIdentifier": 7})";
  std::ofstream(dir / "File.app") << "{}";

  std::optional<AppBundle> bundle = AppBundle::open(dir / "Quillbox.app");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "app.quillbox.mac");
  EXPECT_EQ(*bundle->info().value("CFBundleVersion"), "42");
  EXPECT_EQ(AppBundle::open(dir / "Empty.app")->identifier(), std::nullopt);
  EXPECT_EQ(AppBundle::open(dir / "Odd.app")->identifier(), std::nullopt);
  EXPECT_FALSE(AppBundle::open(dir / "File.app"));
  EXPECT_FALSE(AppBundle::open(dir / "Missing.app"));
}

// A bundle may come from anywhere (an image the user mounted): a link inside it must not make its
// reader open a file elsewhere, such as another bundle's information or one of the user's files.
TEST(AppBundle, FollowsNoLinkInsideTheBundle) {
  testing::TempDir dir;
  fs::create_directories(dir / "Real.app" / "Contents");
  std::ofstream(dir / "Real.app" / "Contents" / "Info.json")
      << R"({"CFBundleIdentifier": "elsewhere"})";
  fs::create_directories(dir / "LinkedFile.app" / "Contents");
  fs::create_symlink(dir / "Real.app" / "Contents" / "Info.json",
                     dir / "LinkedFile.app" / "Contents" / "Info.json");
  fs::create_directories(dir / "LinkedFolder.app");
  fs::create_directory_symlink(dir / "Real.app" / "Contents",
                               dir / "LinkedFolder.app" / "Contents");
  fs::create_directory_symlink(dir / "Real.app", dir / "Alias.app");

  EXPECT_EQ(AppBundle::open(dir / "LinkedFile.app")->identifier(), std::nullopt);
  EXPECT_EQ(AppBundle::open(dir / "LinkedFolder.app")->identifier(), std::nullopt);
  // The bundle's own path may be a link: it is what the caller named.
  EXPECT_EQ(AppBundle::open(dir / "Alias.app")->identifier(), "elsewhere");
}

}  // namespace
}  // namespace varnel
