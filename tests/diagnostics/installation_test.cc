/*
 * Checks the path and text handling that tells where an app bundle lies, which mounted disk images
 * hold it and which copies of it are known. Most cases are tables of literal input, so a new case
 * is one more row. The tests that need real bundles build them in a temporary folder. Image
 * records come either from a JSON tree or from literals in the test, and the search for a bundle
 * identifier then filters such records. The last test pins the JSON form of the image and copy
 * records.
 */
#include "Varnel/diagnostics/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Varnel/models/api_coding.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Installation::Copy;
using Installation::DiskImage;
using Installation::Location;
using Strings = std::vector<std::string>;

// An AppTranslocation folder in the path decides before the mount points are looked at: the first
// row also lies on the mounted image "/Volumes/Quillbox Installer" and must still come out as
// translocated. The applications rule takes just the direct children of /Applications or of the
// home's Applications folder, so a bundle in /Applications/Tools is elsewhere, while
// "/Applications/Tools/../Quillbox.app" counts once its path is standardized.
TEST(InstallationLocation, TheFirstRuleThatAppliesDecides) {
  // "/Volumes/Quill" is the start of the text of both Quillbox volumes, so a plain prefix test in
  // the code would report the wrong mount point or find one where there is none.
  const Strings mounts = {"/Volumes/Other", "/Volumes/Quillbox Installer", "/Volumes/Quill"};
  struct Case {
    std::string bundle;
    std::string home;
    Location expected;
  } cases[] = {
      {"/Volumes/Quillbox Installer/AppTranslocation/x/Quillbox.app", "/home/ann",
       Location::translocated()},
      {"/Applications/AppTranslocation/Quillbox.app", "/home/ann", Location::translocated()},
      {"/Volumes/Quillbox Installer/Quillbox.app", "/home/ann",
       Location::diskImage("/Volumes/Quillbox Installer")},
      {"/Volumes/Quillbox Installer/./Quillbox.app/", "/home/ann",
       Location::diskImage("/Volumes/Quillbox Installer")},
      // "/Volumes/Quill" is a prefix of the volume name, not a folder above the bundle.
      {"/Volumes/Quillbox/Quillbox.app", "/home/ann", Location::elsewhere()},
      {"/Applications/Quillbox.app", "/home/ann", Location::applications()},
      {"/Applications/./Quillbox.app/", "/home/ann", Location::applications()},
      {"/Applications/Tools/Quillbox.app", "/home/ann", Location::elsewhere()},
      {"/Applications/Tools/../Quillbox.app", "/home/ann", Location::applications()},
      {"/home/ann/Applications/Quillbox.app", "/home/ann", Location::applications()},
      {"/home/ann/Applications/Quillbox.app", "/home/ann/", Location::applications()},
      {"/home/ann/Applications/Quillbox.app", "/home/bob", Location::elsewhere()},
      {"/opt/Quillbox.app", "/home/ann", Location::elsewhere()},
  };
  for (const Case& c : cases) {
    // The home folder is varied as well: with a trailing slash it must match the same bundles, and
    // another user's home must not make ann's Applications folder count.
    EXPECT_EQ(Installation::location(c.bundle, mounts, c.home), c.expected) << c.bundle;
  }
  // Two disk-image locations differ when their mount points differ, although kind() gives the same
  // word for both.
  EXPECT_NE(Location::diskImage("/a"), Location::diskImage("/b"));
  EXPECT_EQ(Location::diskImage("/a").kind(), "diskImage");
  EXPECT_EQ(Location::applications().kind(), "applications");
  EXPECT_EQ(Location::translocated().kind(), "translocated");
  EXPECT_EQ(Location::elsewhere().kind(), "elsewhere");
}

TEST(InstallationPaths, BundleCutAndStandardizedPaths) {
  struct Case {
    std::string path;
    std::string bundle;
  } bundles[] = {
      {"/Applications/Quillbox.app/Contents/MacOS/Quillbox", "/Applications/Quillbox.app"},
      {"/a/Outer.app/Contents/PlugIns/Inner.app/Contents/x",
       "/a/Outer.app/Contents/PlugIns/Inner.app"},
      {"/usr/bin/quillbox", "/usr/bin/quillbox"},
      {"/Applications/Quillbox.app", "/Applications/Quillbox.app"},
  };
  for (const Case& c : bundles) EXPECT_EQ(Installation::appBundlePath(c.path), c.bundle) << c.path;

  // Empty and "." parts are dropped and ".." takes away the part before it: "/a/b/../c" becomes
  // "/a/c". At the root there is nothing to take away, so "/../a" gives "/a", and the root keeps
  // its single slash.
  struct Standard {
    std::string path;
    std::string expected;
  } standards[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"/", "/"}, {"//", "/"},
  };
  for (const Standard& c : standards) {
    EXPECT_EQ(Installation::standardizedPath(c.path), c.expected) << c.path;
  }
  // A relative path is completed with the current folder of the process, so the result depends on
  // where the test is run and is computed here in the same way.
  EXPECT_EQ(Installation::standardizedPath("relative/x"),
            (fs::current_path() / "relative/x").string());
}

// The tree the disk-image tool gives, written by hand: two images with volumes, others without.
constexpr const char* kImagesFixture = R"({
  "framework": "ignored",
  "images": [
    {"image-path": "/home/ann/Downloads/Quillbox.img",
     "system-entities": [
       {"dev-entry": "/dev/loop3"},
       {"dev-entry": "/dev/loop3p1", "mount-point": "/media/ann/Quillbox"},
       "not an entity",
       {"dev-entry": "/dev/loop3p2", "mount-point": "/media/ann/Quillbox Extras"}]},
    {"image-path": "/srv/unmounted.img", "system-entities": [{"dev-entry": "/dev/loop4"}]},
    {"image-path": "/srv/no-entities.img"},
    {"image-path": "/srv/entities-not-a-list.img", "system-entities": {"mount-point": "/m"}},
    {"image-path": 7, "system-entities": [{"mount-point": "/media/seven"}]},
    {"image-path": "/srv/other.img", "system-entities": [{"mount-point": "/media/other", "x": 1}]}
  ]
})";

// An image is kept when its path is a string and at least one entity has a mount point. Of the six
// images in the fixture two pass, in their original order. Entities without a mount point, or that
// are no objects, are passed over without losing the image's other volumes.
TEST(InstallationDiskImages, KeepsImagesWithAPathAndAMountedVolume) {
  std::vector<DiskImage> expected = {
      {"/home/ann/Downloads/Quillbox.img", {"/media/ann/Quillbox", "/media/ann/Quillbox Extras"}},
      {"/srv/other.img", {"/media/other"}},
  };
  EXPECT_EQ(Installation::diskImages(std::string_view(kImagesFixture)), expected);
  // The overload for a parsed tree must agree with the one for text.
  EXPECT_EQ(Installation::diskImages(nlohmann::json::parse(kImagesFixture)), expected);

  // A wrong shape at the top gives an empty list and no exception, and so does text that is not
  // JSON at all, the empty text included.
  for (const char* tree : {R"({"images": [{"image-path": "/a.img"}, 1]})", R"({"images": {}})",
                           R"([{"images": []}])", R"({})", "not a property list", ""}) {
    EXPECT_EQ(Installation::diskImages(std::string_view(tree)), std::vector<DiskImage>{}) << tree;
  }
}

// Makes a bundle folder `name` in `folder` whose information file holds `info`.
void makeBundle(const fs::path& folder, const std::string& name, const std::string& info) {
  // The stream below does not create folders, so the whole chain down to Contents has to exist
  // first.
  fs::create_directories(folder / name / "Contents");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the code under test reads it.
  std::ofstream(folder / name / "Contents" / "Info.json") << info;
}

// The folders made here stand in for mount points. A bundle counts when it lies directly in one of
// them, ends in ".app" and has exactly the wanted identifier.
TEST(InstallationDiskImages, ImagesContainingLookOnlyAtTheTopOfEachMountPoint) {
  testing::TempDir dir;
  const std::string ours = R"({"CFBundleIdentifier": "app.quillbox.mac"})";
  makeBundle(dir / "second-volume", "Quillbox.app", ours);
  // This bundle would match in every other respect, but it lies one folder below the mount point
  // "deep".
  makeBundle(dir / "deep" / "folder", "Quillbox.app", ours);
  // The identifier here merely starts with the wanted one, which must not be enough.
  makeBundle(dir / "other-app", "Other.app", R"({"CFBundleIdentifier": "app.quillbox.mac.fs"})");
  makeBundle(dir / "not-an-app", "Quillbox.APP", ours);
  makeBundle(dir / "no-info", "Quillbox.app", "not json");
  fs::create_directories(dir / "fifo" / "Quillbox.app" / "Contents");
  // Opening a FIFO for reading blocks until a writer comes, and none ever does here. A search that
  // opened the information file without checking its kind would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo" / "Quillbox.app" / "Contents" / "Info.json").c_str(), 0600), 0);

  auto at = [&](const std::string& name) { return (dir / name).string(); };
  std::vector<DiskImage> images = {
      {"/img/one", {at("missing"), at("second-volume")}},
      {"/img/deep", {at("deep")}},
      {"/img/other", {at("other-app"), at("not-an-app"), at("no-info"), at("fifo")}},
      {"/img/two", {at("second-volume")}},
  };
  // A missing mount point does not end the search: the first image is found through its second
  // volume, and it is returned whole, with both mount points. Two images may hold the same bundle,
  // and both are kept in order.
  EXPECT_EQ(Installation::imagesContaining(images, "app.quillbox.mac"),
            (std::vector<DiskImage>{images[0], images[3]}));
}

// The path is taken from behind the last tab of a line. Spaces around it are trimmed, the no-break
// space written as C2 A0 included, but a carriage return stays. A line ending in a tab has an
// empty last field and gives nothing, even though an earlier field holds a path.
TEST(InstallationPluginkit, PathsAreTheLastTabFieldsThatStartWithASlash) {
  const std::string output =
      "+    app.quillbox.mac.fs(1.0)\tABCDEF12-3456\t2024-01-01 10:00:00 +0000\t"
      "/Applications/Quillbox.app/Contents/Extensions/Brakken.appex\n"
      "\n"
      "     app.quillbox.mac.fs(0.9)\t\t \t /Volumes/Quillbox Installer/Quillbox.app \xC2\xA0\n"
      "     app.quillbox.mac.fs(0.8)\t/Volumes/Old/Quillbox.app\t\n"
      "no tab here /Applications/x.appex\n"
      "     other\trelative/path.appex\n"
      "\t/tab/first\r\n";
  EXPECT_EQ(Installation::pluginkitPaths(output),
            (Strings{"/Applications/Quillbox.app/Contents/Extensions/Brakken.appex",
                     "/Volumes/Quillbox Installer/Quillbox.app", "/tab/first\r"}));
}

// Three spellings of the existing bundle collapse into one entry, so seven inputs give five copies
// in the order of first appearance.
TEST(InstallationCopies, DistinctStandardizedPathsWithExistenceOffTheProductVolume) {
  testing::TempDir dir;
  fs::create_directories(dir / "Quillbox.app");
  const std::string there = (dir / "Quillbox.app").string();
  // Paths on the product volume carry no answer about existence, shown as nullopt, which is
  // different from false. "/Volumes/QuillboxOld" is an ordinary path despite its similar name and
  // gets a real answer.
  EXPECT_EQ(
      Installation::copies({there, there + "/", (dir / "." / "Quillbox.app").string(),
                            (dir / "Gone.app").string(), "/Volumes/Quillbox/Quillbox.app",
                            "/Volumes/Quillbox 2/Quillbox.app", "/Volumes/QuillboxOld/Q.app"}),
      (std::vector<Copy>{{there, true},
                         {(dir / "Gone.app").string(), false},
                         {"/Volumes/Quillbox/Quillbox.app", std::nullopt},
                         {"/Volumes/Quillbox 2/Quillbox.app", std::nullopt},
                         {"/Volumes/QuillboxOld/Q.app", false}}));
}

// A match needs the exact name, optionally followed by a space and a number, and then the end of
// the path or a slash. Case counts, and the volume must stand at the start of the path.
TEST(InstallationCopies, TheProductVolumeIsItsPathAndItsNumberedSecondMounts) {
  struct Case {
    std::string path;
    bool expected;
  } cases[] = {
      {"/Volumes/Quillbox", true},     {"/Volumes/Quillbox/", true},
      {"/Volumes/Quillbox/a/b", true}, {"/Volumes/Quillbox 1", true},
      {"/Volumes/Quillbox 1/a", true}, {"/Volumes/QuillboxOld", false},
      {"/Volumes/Quillbo", false},     {"/volumes/Quillbox", false},
      {"/x/Volumes/Quillbox", false},  {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Installation::isOnProductVolume(c.path), c.expected) << c.path;
  }
}

TEST(InstallationCoding, ImagesAndCopiesKeepTheirJsonKeys) {
  EXPECT_EQ(APICoding::encodeJSON(DiskImage{"/a.img", {"/m"}}).dump(),
            R"({"imagePath":"/a.img","mountPoints":["/m"]})");
  // An unknown existence leaves the key out altogether instead of writing null, while a known
  // false is written.
  EXPECT_EQ(APICoding::encodeJSON(Copy{"/Volumes/Quillbox/Q.app", std::nullopt}).dump(),
            R"({"path":"/Volumes/Quillbox/Q.app"})");
  // "path" stands before "exists", which is not the alphabetical order a default nlohmann::json
  // object would print.
  EXPECT_EQ(APICoding::encodeJSON(Copy{"/opt/Q.app", false}).dump(),
            R"({"path":"/opt/Q.app","exists":false})");
  // Reading mirrors this: a missing "exists" becomes nullopt and not false.
  EXPECT_EQ(APICoding::decodeJSON<Copy>(nlohmann::json::parse(R"({"path":"/p"})")),
            (Copy{"/p", std::nullopt}));
  // Equal values must hash alike. Unequal hashes are not asserted, since a collision would be
  // legal.
  EXPECT_EQ(std::hash<Copy>{}(Copy{"/p", true}), std::hash<Copy>{}(Copy{"/p", true}));
}

}  // namespace
}  // namespace varnel
