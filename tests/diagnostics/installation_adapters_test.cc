/*
 * Checks how installed copies of an application are found from three Linux sources: loop devices
 * with the mount table, desktop entries in data folders, and mount helper programs. Each source is
 * first tested through its own adapter and then, for most of them, through the static Installation
 * functions that turn adapter results into images, copies and locations. Parsing is fed literal
 * text, while the registries read folders and scripts built in a temporary directory. Two tests
 * need root, one to attach a real loop device and one to act as another user, and they skip
 * themselves without it.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Varnel/diagnostics/application_registry.h"
#include "Varnel/diagnostics/desktop_entry.h"
#include "Varnel/diagnostics/disk_image_tool.h"
#include "Varnel/diagnostics/installation.h"
#include "Varnel/diagnostics/module_registry.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_clock.h"
#include "tests/support/other_user.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Installation::Copy;
using Installation::DiskImage;
using Strings = std::vector<std::string>;

using testing::fileText;

// ---- Attached images -----------------------------------------------------------------------

TEST(DiskImageTool, BuildsTheTreeFromLoopDevicesAndTheMountTable) {
  // The devices cover the awkward cases: a null back-file and an element that is not an object
  // must both be dropped, and a "(deleted)" suffix is kept as part of the path. loop1 and loop10
  // share a prefix, so a plain prefix match would wrongly give loop10's mount to loop1.
  const std::string listed = R"json({"loopdevices": [
      {"name": "/dev/loop0", "back-file": "/home/ann/Quillbox.img"},
      {"name": "/dev/loop1", "back-file": "/srv/plain.img (deleted)"},
      {"name": "/dev/loop2", "back-file": null},
      {"name": "/dev/loop10", "back-file": "/srv/ten.img"},
      "not a device"]})json";
  // A mount belongs to a loop device when its source is the device itself or the device followed
  // by "p" and a number. So /dev/loop0p1 counts for loop0, while /dev/loop0px and /dev/sda1 count
  // for nothing.
  const std::vector<MountEntry> mounts = {
      {"/", "ext4", "/dev/sda1"},
      {"/media/ann/Quillbox", "ext4", "/dev/loop0p1"},
      {"/media/ann/Extras", "vfat", "/dev/loop0p2"},
      {"/mnt/bound", "ext4", "/dev/loop0p1"},
      {"/mnt/not-a-partition", "ext4", "/dev/loop0px"},
      {"/mnt/ten", "ext4", "/dev/loop10"},
  };
  nlohmann::json tree = DiskImageTool::propertyListOf(listed, mounts);
  // Entities follow the order of the mount table, and a partition mounted twice appears twice, as
  // /dev/loop0p1 does. loop1 has no mount, so it still gets one entity, with its device name and
  // no mount-point.
  EXPECT_EQ(tree, nlohmann::json::parse(R"json({"images": [
      {"image-path": "/home/ann/Quillbox.img", "system-entities": [
         {"dev-entry": "/dev/loop0p1", "mount-point": "/media/ann/Quillbox"},
         {"dev-entry": "/dev/loop0p2", "mount-point": "/media/ann/Extras"},
         {"dev-entry": "/dev/loop0p1", "mount-point": "/mnt/bound"}]},
      {"image-path": "/srv/plain.img (deleted)", "system-entities": [{"dev-entry": "/dev/loop1"}]},
      {"image-path": "/srv/ten.img", "system-entities": [
         {"dev-entry": "/dev/loop10", "mount-point": "/mnt/ten"}]}]})json"));
  // An image without any mount point is left out here, so /srv/plain.img disappears although the
  // tree lists it.
  EXPECT_EQ(Installation::diskImages(tree),
            (std::vector<DiskImage>{{"/home/ann/Quillbox.img",
                                     {"/media/ann/Quillbox", "/media/ann/Extras", "/mnt/bound"}},
                                    {"/srv/ten.img", {"/mnt/ten"}}}));
  // Empty text, a missing key, a key of the wrong type and a top-level array all give an empty
  // image list rather than an error.
  for (const char* output : {"", "{}", R"({"loopdevices": {}})", "[1]"}) {
    EXPECT_EQ(DiskImageTool::propertyListOf(output, mounts),
              nlohmann::json::parse(R"({"images":[]})"))
        << output;
  }
}

// Runs a command line for the test's set-up and returns its first line of output.
std::string setUpWith(const std::string& line) {
  testing::ManualClock clock;
  Command command(clock);
  Command::Output output = command.run("/bin/sh", {"-c", line}, 60s);
  // A failed command is recorded without stopping the caller, which must therefore cope with an
  // empty result. Text without a newline is returned whole, because substr accepts npos as its
  // length.
  EXPECT_EQ(output.status, 0) << line << ": " << output.text;
  return output.text.substr(0, output.text.find('\n'));
}

// A file-system image made by the test, attached to a loop device and mounted; detached again
// when it goes.
class LoopImage final {
 public:
  explicit LoopImage(const fs::path& folder)
      : image_(folder / "Quillbox Installer.img"), mountPoint_(folder / "Quillbox Installer") {
    // The mount point has to exist before mount() is called. Both names contain a space, which is
    // why every shell command below puts the path in single quotes.
    fs::create_directories(mountPoint_);
    // truncate makes an 8 MiB file without writing its blocks, and -F lets mkfs work on a regular
    // file instead of a block device.
    setUpWith("truncate -s 8M '" + image_.string() + "' && mkfs.ext4 -q -F '" + image_.string() +
              "'");
    // --find picks a free loop device and --show prints its name, which is the only way to learn
    // what to mount and later detach.
    device_ = setUpWith("losetup --find --show '" + image_.string() + "'");
    if (device_.empty()) return;
    mounted_ = mount(device_.c_str(), mountPoint_.c_str(), "ext4", 0, nullptr) == 0;
  }
  ~LoopImage() {
    // Unmounting comes before detaching, since a mounted file system keeps its loop device in use.
    // MNT_DETACH takes the mount out of the tree even if something still has a file open on it.
    // Each step runs only if its counterpart in the constructor succeeded.
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
    if (!device_.empty()) setUpWith("losetup --detach '" + device_ + "'");
  }
  // A copy would unmount and detach the same device a second time.
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  // False when either the attaching or the mounting failed; the constructor cannot report this
  // itself.
  bool ready() const { return mounted_; }
  const fs::path& image() const { return image_; }
  const fs::path& mountPoint() const { return mountPoint_; }

 private:
  fs::path image_;
  fs::path mountPoint_;
  std::string device_;
  bool mounted_ = false;
};

TEST(DiskImageTool, FindsAnImageThatTheTestAttachedAndTheApplicationOnIt) {
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 ||
      access("/usr/sbin/losetup", X_OK) != 0 || access("/usr/sbin/mkfs.ext4", X_OK) != 0) {
    GTEST_SKIP() << "attaching an image needs root, /dev/loop-control, losetup and mkfs.ext4";
  }
  testing::TempDir dir;
  // Declared after the temporary folder so that it is destroyed first, while the image and the
  // mount point still exist.
  LoopImage loop(dir.path());
  ASSERT_TRUE(loop.ready()) << "the image could not be attached and mounted";
  fs::create_directories(loop.mountPoint() / "Quillbox.app" / "Contents");
  std::ofstream(loop.mountPoint() / "Quillbox.app" / "Contents" / "Info.json")
      << R"({"CFBundleIdentifier": "app.quillbox.mac"})";

  testing::ManualClock clock;
  Command command(clock);
  DiskImageTool tool = DiskImageTool::forThisSystem(command);
  const DiskImage ours{loop.image().string(), {loop.mountPoint().string()}};
  std::vector<DiskImage> images = Installation::installerImages(tool);
  // The machine may have other images attached, so the test looks for its own among the results
  // instead of comparing the whole list.
  EXPECT_NE(std::find(images.begin(), images.end(), ours), images.end());
  // Only the test's own image is passed in, and it matches through the identifier in the Info.json
  // written above.
  std::vector<DiskImage> holding = Installation::imagesContaining({ours}, "app.quillbox.mac");
  EXPECT_EQ(holding, std::vector<DiskImage>{ours});
  EXPECT_EQ(Installation::location((loop.mountPoint() / "Quillbox.app").string(), ours.mountPoints,
                                   "/root"),
            Installation::Location::diskImage(loop.mountPoint().string()));
}

TEST(DiskImageTool, AToolThatFailsListsNoImages) {
  testing::ManualClock clock;
  Command command(clock);
  testing::TempDir dir;
  EXPECT_EQ(Installation::installerImages(DiskImageTool(command, (dir / "missing").string())),
            std::vector<DiskImage>{});
}

// ---- Desktop entries -------------------------------------------------------------------------

TEST(DesktopEntry, ReadsTheKeysOfItsOwnGroup) {
  // The same keys also stand in groups before and after the right one, and must not leak in. The
  // header ends in a carriage return, "Type = Application" has spaces around the sign, the
  // localized Exec[de] is ignored, the first of two Exec lines wins, and a line without an equals
  // sign is skipped. The escape \s becomes a space.
  std::optional<DesktopEntry> entry = DesktopEntry::parse(
      "# comment\n"
      "[Desktop Action new]\nExec=/wrong\n"
      "[Desktop Entry]\r\n"
      "Type = Application\n"
      "Exec[de]=/wrong\n"
      "Exec=\"/opt/Quillbox\\sApp/quillbox\" %U\n"
      "Exec=/second\n"
      "Hidden=false\n"
      "no equals sign\n"
      "[Other]\nTryExec=/wrong\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (DesktopEntry{"Application", "\"/opt/Quillbox App/quillbox\" %U", std::nullopt,
                                  false}));
  EXPECT_EQ(entry->program(), "/opt/Quillbox App/quillbox");
  // Text without a [Desktop Entry] group gives no entry at all, not an empty one.
  EXPECT_EQ(DesktopEntry::parse("[Desktop Action x]\nExec=/a\n"), std::nullopt);

  // The program is the first word of Exec, after leading spaces. Quotes keep spaces together and
  // \" inside them stands for a quote, so "/a b/c \"d\"" x yields /a b/c "d". An unclosed quote,
  // an empty quoted word and an empty line yield no program.
  struct Case {
    std::string exec;
    std::optional<std::string> program;
  } cases[] = {
      {"/usr/bin/quillbox --flag", "/usr/bin/quillbox"},
      {"  quillbox", "quillbox"},
      {R"("/a b/c \"d\"" x)", R"(/a b/c "d")"},
      {R"("/unterminated)", std::nullopt},
      {R"("" x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((DesktopEntry{"Application", c.exec, std::nullopt, false}.program()), c.program)
        << c.exec;
  }
  // TryExec is preferred over Exec when both are present.
  EXPECT_EQ((DesktopEntry{"Application", "/a", "/b", false}.program()), "/b");
  EXPECT_TRUE(DesktopEntry::parse("[Desktop Entry]\nHidden=true\n")->hidden);
}

// A temporary tree of data folders: the user's and two of the system's.
class ApplicationRegistryTest : public ::testing::Test {
 protected:
  // The group header is added here, so content starts directly with keys. The relative name may
  // include a subfolder, which is created as needed.
  void writeEntry(const fs::path& dataFolder, const std::string& relative,
                  const std::string& content) {
    fs::path file = dataFolder / "applications" / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[Desktop Entry]\n" << content;
  }

  ApplicationRegistry registry(const std::string& tool) {
    // The user's folder comes first and the system folders follow in order; the tests rely on this
    // both for the order of results and for which entry hides another.
    return ApplicationRegistry(command_, {user_, {system1_, system2_}, tool});
  }

  // Members are initialized in declaration order: the paths are built from dir_, and command_
  // takes clock_, so neither may be moved above what it uses.
  testing::TempDir dir_;
  const fs::path user_ = dir_ / "home-data";
  const fs::path system1_ = dir_ / "usr-local-share";
  const fs::path system2_ = dir_ / "usr-share";
  testing::ManualClock clock_;
  Command command_{clock_};
};

TEST_F(ApplicationRegistryTest, RegisteredCopiesComeFromEntriesNamedAfterTheApplication) {
  // Only the bundle's folders are made, not the program inside, yet the copy is expected to count
  // as present below. Existence is thus judged by the bundle.
  fs::create_directories(dir_ / "Quillbox.app" / "Contents" / "MacOS");
  fs::create_directories(dir_ / "bin");
  testing::writeScript(dir_ / "bin" / "quillbox", "exit 0");
  testing::ScopedEnvironment environment;
  // The bare name in one entry is looked up along this PATH. The relative folder at its front
  // holds no match, so the lookup has to go on to bin.
  environment.set("PATH", "relative:" + (dir_ / "bin").string() + ":/usr/bin");

  writeEntry(user_, "app.quillbox.mac.desktop",
             "Type=Application\nExec=\"" +
                 (dir_ / "Quillbox.app/Contents/MacOS/Quillbox").string() + "\" %U\n");
  // Its Name key says Quillbox, but its file name does not match, so it must not be listed.
  writeEntry(user_, "other.desktop", "Type=Application\nName=Quillbox\nExec=/opt/other\n");
  writeEntry(system1_, "app.quillbox.mac.desktop", "Type=Application\nExec=quillbox\n");
  // A subfolder becomes part of the entry's name with a dash: app/quillbox.mac.desktop is
  // app-quillbox.mac, not app.quillbox.mac.
  writeEntry(system1_, "app/quillbox.mac.desktop", "Type=Application\nExec=/sub/folder\n");
  writeEntry(system2_, "app.quillbox.mac.desktop",
             "Type=Application\nTryExec=/opt/Removed.app/Contents/MacOS/Quillbox\nExec=x\n");

  // A program inside a bundle is cut back to the .app folder, while one outside a bundle is kept
  // as its full path. The last entry uses TryExec, and its bundle is listed although it does not
  // exist; only the copy's flag below tells the difference.
  EXPECT_EQ(registry("").applicationPaths("app.quillbox.mac"),
            (Strings{(dir_ / "Quillbox.app").string(), (dir_ / "bin" / "quillbox").string(),
                     "/opt/Removed.app"}));
  EXPECT_EQ(Installation::registeredAppCopies(registry(""), "app.quillbox.mac"),
            (std::vector<Copy>{{(dir_ / "Quillbox.app").string(), true},
                               {(dir_ / "bin" / "quillbox").string(), true},
                               {"/opt/Removed.app", false}}));
  EXPECT_EQ(registry("").applicationPaths("app-quillbox.mac"), Strings{"/sub/folder"});
  // A longer identifier that merely begins with the application's own matches nothing.
  EXPECT_EQ(registry("").applicationPaths("app.quillbox.mac.fs"), Strings{});
}

TEST_F(ApplicationRegistryTest, EntriesThatAreNotApplicationsOrAreHiddenRegisterNothing) {
  writeEntry(user_, "app.quillbox.mac.desktop", "Type=Link\nExec=/opt/link\n");
  writeEntry(system1_, "app.quillbox.mac.desktop", "Type=Application\nExec=/opt/a\nHidden=true\n");
  writeEntry(system2_, "app.quillbox.mac.desktop", "Type=Application\nExec=/opt/b\n");
  // The hidden entry in the first system folder also masks the valid one in the second. The Link
  // entry is not what masks it, since /opt/b shows up below while that entry is still in place.
  EXPECT_EQ(registry("").applicationPaths("app.quillbox.mac"), Strings{});

  // A FIFO in place of an entry is not read (it would wait for a writer forever).
  fs::remove(system1_ / "applications" / "app.quillbox.mac.desktop");
  ASSERT_EQ(mkfifo((system1_ / "applications" / "app.quillbox.mac.desktop").c_str(), 0600), 0);
  EXPECT_EQ(registry("").applicationPaths("app.quillbox.mac"), Strings{"/opt/b"});
}

TEST_F(ApplicationRegistryTest, UnregisterRemovesOnlyTheUsersOwnEntryForThatCopy) {
  const fs::path tool = dir_ / "update-desktop-database";
  const fs::path calls = dir_ / "calls";
  testing::writeScript(tool, "echo \"$@\" >> '" + calls.string() + "'");
  writeEntry(user_, "app.quillbox.mac.desktop",
             "Type=Application\nExec=/opt/Quillbox.app/Contents/MacOS/Q\n");
  writeEntry(user_, "other.desktop", "Type=Application\nExec=/opt/Quillbox.app/Contents/MacOS/Q\n");
  writeEntry(system1_, "app.quillbox.mac.desktop",
             "Type=Application\nExec=/opt/Quillbox.app/Contents/MacOS/Q\n");

  // No entry runs this copy, so nothing is removed and the tool is not started either.
  EXPECT_FALSE(Installation::unregister(registry(tool.string()), "/opt/Elsewhere.app"));
  EXPECT_FALSE(fs::exists(calls));
  // The path is compared after normalizing, so the "." part and the trailing slash do not prevent
  // the match.
  EXPECT_TRUE(Installation::unregister(registry(tool.string()), "/opt/./Quillbox.app/"));
  EXPECT_FALSE(fs::exists(user_ / "applications" / "app.quillbox.mac.desktop"));
  EXPECT_TRUE(fs::exists(user_ / "applications" / "other.desktop"));
  EXPECT_TRUE(fs::exists(system1_ / "applications" / "app.quillbox.mac.desktop"));
  // One line means the tool ran once, with the user's applications folder as its argument.
  EXPECT_EQ(fileText(calls), (user_ / "applications").string() + "\n");
  // The system's entry still names this copy, but only the user's folder counts, so a second call
  // finds nothing to remove.
  EXPECT_FALSE(Installation::unregister(registry(tool.string()), "/opt/Quillbox.app"));

  // Without the database tool the entry still goes; without a user folder nothing does.
  writeEntry(user_, "app.quillbox.mac.desktop", "Type=Application\nExec=/opt/Q\n");
  EXPECT_TRUE(Installation::unregister(registry((dir_ / "missing").string()), "/opt/Q"));
  ApplicationRegistry noUser(command_, {std::nullopt, {system1_}, tool.string()});
  EXPECT_FALSE(noUser.unregister("/opt/Quillbox.app"));
  EXPECT_TRUE(fs::exists(system1_ / "applications" / "app.quillbox.mac.desktop"));
}

TEST(ApplicationRegistrySharedFolder, EntriesAnotherUserPlantsAreNotRead) {
  if (!testing::canRunAsOtherUser()) GTEST_SKIP() << "acting as another user needs root";
  testing::TempDir dir;
  const fs::path shared = testing::makeSharedFolder(dir, "share");
  // The other user leaves a FIFO under one identifier and a link to /dev/zero under another.
  // Opening the first for reading would wait for a writer, and reading the second would never
  // reach an end.
  ASSERT_EQ(testing::runShellAsOtherUser("mkdir -p '" + shared.string() +
                                         "/applications/app' && cd '" + shared.string() +
                                         "/applications' && mkfifo app.quillbox.mac.desktop && "
                                         "ln -s /dev/zero app/quillbox.mac.desktop"),
            0);
  testing::ManualClock clock;
  Command command(clock);
  ApplicationRegistry registry(command, {std::nullopt, {shared}, ""});
  // Real time is measured here, because a blocked read would not show on the manual clock.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(registry.applicationPaths("app.quillbox.mac"), Strings{});
  EXPECT_EQ(registry.applicationPaths("app-quillbox.mac"), Strings{});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(ApplicationRegistryFolders, TheProductsFoldersFollowTheBaseDirectoryRules) {
  testing::ScopedEnvironment environment;
  environment.set("XDG_DATA_HOME", "/home/ann/data");
  // The list is split at colons and its order is kept.
  environment.set("XDG_DATA_DIRS", "/opt/share:/usr/share");
  ApplicationRegistry::Folders folders = ApplicationRegistry::productFolders();
  EXPECT_EQ(folders.user, fs::path("/home/ann/data"));
  EXPECT_EQ(folders.system, (std::vector<fs::path>{"/opt/share", "/usr/share"}));
  EXPECT_EQ(folders.databaseTool, "/usr/bin/update-desktop-database");
}

// ---- The file-system module ------------------------------------------------------------------

TEST(ModuleRegistry, TheModulesCopiesAreTheInstalledMountPrograms) {
  testing::TempDir dir;
  fs::create_directories(dir / "sbin");
  fs::create_directories(dir / "fs.d");
  fs::create_directories(dir / "fs");
  // Only this program qualifies. The link in fs points nowhere, and the one in sbin differs in
  // case, so neither is listed.
  testing::writeScript(dir / "fs.d" / "mount.Brakken", "exit 0");
  fs::create_symlink(dir / "nowhere", dir / "fs" / "mount.Brakken");
  testing::writeScript(dir / "sbin" / "mount.brakken", "exit 0");
  ModuleRegistry registry({dir / "sbin", dir / "fs.d", dir / "fs"});

  EXPECT_EQ(Installation::registeredModuleCopies(registry, "app.quillbox.mac.fs"),
            (std::vector<Copy>{{(dir / "fs.d" / "mount.Brakken").string(), true}}));
  // The module is registered under its own identifier, so asking for the application's finds
  // nothing.
  EXPECT_EQ(registry.modulePaths("app.quillbox.mac"), Strings{});
  EXPECT_EQ(ModuleRegistry::forThisSystem().modulePaths("com.example.fs"), Strings{});
}

}  // namespace
}  // namespace varnel
