/*
 * Checks VolumeMounter's mount, unmount and volumeOwner against the real kernel, with shell
 * scripts standing in for mount, umount and setpriv. The tests compare three things: the reply
 * (nothing on success, otherwise a message for the user), the log, and what is left on disk. The
 * fixture's tools refuse until a test replaces them, so a tool run that a test did not plan for
 * shows up as a failure or an extra "run" line. Scripts that are to succeed really mount the test
 * file system, because the mounter goes by the state of the mount point. All of it needs root, and
 * folders that belong to root all the way up.
 */
#include "Tolvane/volume_mounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/support/capturing_log_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/tolvane/tolvane_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::mountTestFileSystemCommand;
using testing::parseMountArguments;
using ::testing::StartsWith;
using testing::writeScript;
using State = varnel::DriveMount::State;

// The two numbers differ so that a swapped uid and gid would be noticed. plantAsUser and many
// expected strings spell out 1000 and 1001, so they have to change together with these.
constexpr uid_t kUid = 1000;
constexpr gid_t kGid = 1001;

// Real wall time; pauses are recorded and return at once.
class PauseRecordingClock final : public varnel::Clock {
 public:
  varnel::Date now() const override { return real_.now(); }
  // Moves only by the pauses, so that a pause asked for is recorded exactly, however much real
  // time passes between the caller's reading of the clock and its sleep.
  varnel::Instant monotonicNow() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  bool sleepUntil(varnel::Instant deadline, std::stop_token) const override {
    std::lock_guard lock(mutex_);
    // A caller that reads T and sleeps until T + 1 s is recorded as 1000 ms, and the clock then
    // stands at T + 1 s. The stop token is ignored.
    pauses_.push_back(std::chrono::round<std::chrono::milliseconds>(deadline - monotonic_));
    // A deadline already in the past must not turn the clock back.
    monotonic_ = std::max(monotonic_, deadline);
    return true;
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  // Must stay declared before monotonic_, whose initial value is read from it. The members below
  // are mutable because the clock's overrides are const.
  varnel::SystemClock real_;
  mutable std::mutex mutex_;
  mutable varnel::Instant monotonic_ = real_.monotonicNow();
  mutable std::vector<std::chrono::milliseconds> pauses_;
};

class VolumeMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip ends SetUp and keeps the test body from running, but TearDown still runs, which is
    // harmless because detachMount ignores errors.
    if (geteuid() != 0) GTEST_SKIP() << "mounting and handing folders to users needs root";
    // The fake tools start processes as uid 1000, which must be able to pass through this folder
    // to reach the mount point. Write access for others would make the mounter refuse the folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    // The mount point itself and the source's folders are not made here: the mounter has to make
    // them, and tests that want something in their place put it there first.
    std::filesystem::create_directory(parent_);
    std::filesystem::create_directory(dir_ / "tools");
    // Tools that fail unless a test writes them.
    setUserMount("echo 'user mount refused'; exit 1");
    setRootMount("echo 'root mount refused'; exit 1");
    setUnmount("echo 'umount: unexpected'; exit 1");
    writeTool("mount.Brakken", "exit 1");  // the type counts as installed
  }
  void TearDown() override { testing::detachMount(mountPoint_); }

  // The user's mount is started through setpriv, so a fake setpriv replaces that whole attempt and
  // the mount command on its command line never runs. The attempt as root calls the mount tool
  // directly, which is why the two can be scripted apart.
  void setUserMount(const std::string& body) { writeTool("setpriv", body); }
  void setRootMount(const std::string& body) { writeTool("mount", body); }
  void setUnmount(const std::string& body) { writeTool("umount", body); }
  void writeTool(const std::string& name, const std::string& body) {
    // The parsing lines come first so that a body can use $src, $mp and $opts.
    writeScript(dir_ / "tools" / name, parseMountArguments() + body);
  }
  std::string tool(const std::string& name) const { return (dir_ / "tools" / name).string(); }

  MountTools tools() const {
    // The fourth member lists programs whose presence means the type is installed, and the last is
    // the kernel's list of types. With "/dev/null" that list is empty, so the answer does not
    // depend on the machine running the tests.
    return {tool("mount"), tool("umount"), tool("setpriv"), {tool("mount.Brakken")}, "/dev/null"};
  }
  // Builds a new mounter for each call, so nothing held in the object passes from one call to the
  // next: what a later call knows comes from the disk and the mount table. The log and the clock
  // are shared by the whole test.
  VolumeMounter mounter(MountTimeouts timeouts = {}) {
    return VolumeMounter(logger_, clock_, {mountPoint_, source_}, tools(), timeouts);
  }
  std::vector<std::string> toolRuns() const {
    std::vector<std::string> runs;
    for (const std::string& message : sink_->messages()) {
      if (message.starts_with("run ")) runs.push_back(message);
    }
    return runs;
  }
  // A shell line that records the mount point's owner as "uid:gid" in the file "owner".
  std::string recordOwner() const {
    // A mount tool gets the mount point as /proc/self/fd/3, which is a symbolic link. Without -L,
    // stat would report the owner of the link and not of the folder.
    return "stat -L -c %u:%g \"$mp\" > '" + (dir_ / "owner").string() + "'\n";
  }
  // Gives an empty string when no tool has written the file, so a script that never ran cannot
  // match an expected owner.
  std::string recordedOwner() const {
    std::string owner;
    std::ifstream(dir_ / "owner") >> owner;
    return owner;
  }
  State state() const { return varnel::DriveMount::state(mountPoint_); }

  // A shell line for a mount tool: the user (kUid) plants a file, a closed folder with a file in
  // it, a link to a file of root's and a hard link to a file of its own in the mount point, as a
  // user may while the folder is theirs. The tests' fake tools run as root; this part does not.
  std::string plantAsUser() {
    std::ofstream(rootsFile_) << "root's\n";
    std::ofstream(usersFile_) << "the user's\n";
    EXPECT_EQ(chown(usersFile_.c_str(), kUid, kGid), 0);
    // Leaves five entries for the mounter to count: dropped, sub, sub/inner, link and hardlink.
    // The chmod comes last because nobody but root can write sub/inner once sub has mode 0. The
    // user's file was given to uid 1000 above, since the kernel may refuse a hard link to a file
    // of someone else. If planting fails, the tool ends with 99 before the rest of its script
    // runs.
    return "/usr/bin/setpriv --reuid 1000 --regid 1001 --clear-groups /bin/sh -c 'cd \"" +
           mountPoint_ +
           "\" && echo mine > dropped && mkdir sub && echo x > sub/inner && ln -s \"" +
           rootsFile_.string() + "\" link && ln \"" + usersFile_.string() +
           "\" hardlink && chmod 0 sub' || exit 99\n";
  }
  // Whether the files outside the mount point that plantAsUser links to are as they were.
  bool outsideUntouched() const {
    // A removal that followed the symbolic link, or wrote through the hard link, would change one
    // of these files. A missing file reads as empty and so counts as touched.
    return contents(rootsFile_) == "root's\n" && contents(usersFile_) == "the user's\n";
  }
  static std::string contents(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }
  // The entries of the parent folder of the mount point.
  std::vector<std::string> parentEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(parent_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no particular order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Mounts a file system of another type directly through the kernel, so the log stays free of
  // tool runs.
  void mountTmpfs() {
    std::filesystem::create_directory(mountPoint_);
    ASSERT_EQ(::mount("quillbox-test", mountPoint_.c_str(), "tmpfs", 0, "size=1m"), 0);
  }

  // Comes first because the paths below are built from it when the fixture is made.
  varnel::testing::TempDir dir_{testing::rootOnlyBase()};
  std::filesystem::path parent_ = dir_ / "Volumes";
  std::string mountPoint_ = (parent_ / "Quillbox").string();
  // The space in the name is deliberate cover: a path that was split into words on its way to a
  // tool would break the mounts in these tests.
  std::string source_ = (dir_ / "Application Support" / "MountSource").string();
  std::shared_ptr<varnel::testing::CapturingLogSink> sink_ =
      std::make_shared<varnel::testing::CapturingLogSink>();
  varnel::Logger logger_{"app.quillbox.mac.tolvane", "TolvaneService", sink_};
  PauseRecordingClock clock_;
  std::filesystem::path rootsFile_ = dir_ / "roots-file";
  std::filesystem::path usersFile_ = dir_ / "users-file";
};

TEST_F(VolumeMounterTest, MountsAsTheUserOnAFreshFolderHandedToThem) {
  // The owner has to be recorded while the tool runs. The folder belongs to the user just for that
  // time, and root takes it back once the mount is done.
  setUserMount(recordOwner() + mountTestFileSystemCommand());
  EXPECT_EQ(mounter().mount(kUid, kGid), std::nullopt);

  EXPECT_EQ(state(), State::mounted());
  EXPECT_EQ(recordedOwner(), "1000:1001");
  struct stat source_status {};
  ASSERT_EQ(stat(source_.c_str(), &source_status), 0);
  EXPECT_EQ(source_status.st_mode & 07777, 0755u);
  // The tool is given the folder as an open descriptor, number 3, and not by its path.
  // "--no-canonicalize" keeps mount from resolving that name to a path of its own. The source path
  // is still passed as it is.
  ASSERT_THAT(toolRuns(),
              ElementsAre("run " + tool("setpriv") + " --reuid 1000 --regid 1001 " +
                          "--clear-groups " + tool("mount") + " -t Brakken -o " +
                          "uid=1000,gid=1001 --no-canonicalize " + source_ + " /proc/self/fd/3"));
  EXPECT_THAT(sink_->messages(),
              ElementsAre("mount uid=1000 gid=1001", toolRuns()[0], "mounted at " + mountPoint_));
}

TEST_F(VolumeMounterTest, DecidesByTheMountStateNotByTheToolsStatus) {
  // The user's mount reports failure but took effect: no second attempt.
  setUserMount(mountTestFileSystemCommand() + "\necho 'said no'; exit 1");
  EXPECT_EQ(mounter().mount(kUid, kGid), std::nullopt);
  // The fixture's root mount tool refuses, so a second attempt would add a second "run" line here.
  EXPECT_EQ(toolRuns().size(), 1u);
  EXPECT_THAT(sink_->messages(), Contains("mounted at " + mountPoint_));
}

TEST_F(VolumeMounterTest, RetriesAsRootWhenTheUsersMountTimesOut) {
  setUserMount("exec sleep 30");
  setRootMount(recordOwner() + mountTestFileSystemCommand());
  // Shortens the wait for the user's attempt alone; the other timeouts keep their defaults.
  EXPECT_EQ(mounter({.userMount = 0.3s}).mount(kUid, kGid), std::nullopt);

  EXPECT_EQ(state(), State::mounted());
  EXPECT_EQ(recordedOwner(), "1000:1001");
  std::vector<std::string> messages = sink_->messages();
  // The first two messages are the request and the setpriv run. The attempt as root still passes
  // the user's uid and gid as options and finds the folder handed to the user, so the volume is
  // theirs whichever attempt succeeds.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2], "mount as user failed (timed out); retrying as root");
  EXPECT_EQ(messages[3], "run " + tool("mount") +
                             " -t Brakken -o uid=1000,gid=1001 --no-canonicalize " + source_ +
                             " /proc/self/fd/3");
  EXPECT_EQ(messages[4], "mounted at " + mountPoint_);
}

TEST_F(VolumeMounterTest, LogsTheUsersFailedMountOnOneLineWithoutTheKernelLogHint) {
  // The script prints $mp, which is the descriptor's path, yet the log must name the real mount
  // point: the mounter puts it back into the tool's message before logging.
  setUserMount(
      "printf \"mount: $mp: wrong fs type, bad option.\\n       dmesg(1) may have more "
      "information after failed mount system call.\\n\"; exit 32");
  setRootMount(mountTestFileSystemCommand());
  EXPECT_EQ(mounter().mount(kUid, kGid), std::nullopt);
  EXPECT_THAT(sink_->messages(), Contains("mount as user failed (mount: " + mountPoint_ +
                                          ": wrong fs type, bad option); retrying as root"));
}

TEST_F(VolumeMounterTest, FailedMountsReportTheLastToolAndRemoveTheMountPoint) {
  const std::string make_sure = ". Make sure the Quillbox file system is installed.";
  const std::string not_installed =
      "Couldn't mount Quillbox: the Quillbox file system is not installed on this machine";
  std::filesystem::path kernel_types = dir_ / "filesystems";
  // The layout of /proc/filesystems: an optional "nodev", a tab, then the type's name.
  std::ofstream(kernel_types) << "nodev\tsysfs\nnodev\tBrakken\n\text4\n";
  std::filesystem::path other_types = dir_ / "other-filesystems";
  // Near misses that must not count as the type: another case, a longer name that starts the same,
  // and the right name without a tab before it.
  std::ofstream(other_types) << "nodev\tbrakken\nnodev\tBrakkenfs\nBrakken\n\text4\n";
  const std::string dmesg_hint =
      "\\n       dmesg(1) may have more information after failed mount system call.";
  // Each row gives the root mount's behaviour and the two places where the type may be found. One
  // executable helper or one line in the kernel's list is enough for "installed". The row with
  // "exit 0" shows a tool that claims success without mounting: there is no output and no bad
  // status to quote, so the reply says "unknown error".
  struct Case {
    std::string rootMount;  // empty: the root mount tool is missing
    std::vector<std::string> typeHelpers;
    std::filesystem::path kernelTypes;
    std::string message;
  } cases[] = {
      {"exit 1", {tool("mount.Brakken")}, "", "Couldn't mount Quillbox: exit status 1" + make_sure},
      {"echo ' mount: no such type '; exit 32",
       {tool("missing"), tool("mount.Brakken")},
       "",
       "Couldn't mount Quillbox: mount: no such type" + make_sure},
      // Messages about the folder as it was given ("$mp") name it by its path, on one line, with
      // no hint at the kernel's log and no second full stop.
      {"printf \"mount: $mp: wrong fs type, bad option.." + dmesg_hint + "\\n\"; exit 32",
       {tool("mount.Brakken")},
       "",
       "Couldn't mount Quillbox: mount: " + mountPoint_ + ": wrong fs type, bad option" +
           make_sure},
      {"exit 0", {tool("mount.Brakken")}, "", "Couldn't mount Quillbox: unknown error" + make_sure},
      {"",
       {tool("mount.Brakken")},
       "",
       "Couldn't mount Quillbox: " + tool("missing") + ": No such file or directory" + make_sure},
      // A type the kernel has is installed.
      {"exit 1", {}, kernel_types, "Couldn't mount Quillbox: exit status 1" + make_sure},
      // Neither a program for the type nor the kernel has it: the failure is what this machine
      // can give, and the message says so.
      {"printf \"mount: $mp: unknown filesystem type 'Brakken'." + dmesg_hint + "\\n\"; exit 32",
       {tool("missing")},
       other_types,
       not_installed + " (mount: " + mountPoint_ + ": unknown filesystem type 'Brakken')."},
      {"exit 0", {}, "/dev/null", not_installed + "."},
      // Not executable.
      {"exit 1",
       {(dir_ / "filesystems").string()},
       "/dev/null",
       not_installed + " (exit status 1)."},
  };
  for (const Case& c : cases) {
    setUserMount("exit 1");
    setRootMount(c.rootMount);
    // An empty script body would still make a tool that starts and exits with 0, so the missing
    // tool needs a path where nothing exists.
    MountTools tools{c.rootMount.empty() ? tool("missing") : tool("mount"), tool("umount"),
                     tool("setpriv"), c.typeHelpers, c.kernelTypes.string()};
    VolumeMounter volume(logger_, clock_, {mountPoint_, source_}, tools);
    const std::string& message = c.message;
    EXPECT_EQ(volume.mount(kUid, kGid), message);
    EXPECT_EQ(sink_->lines().back().level, varnel::LogLevel::error);
    EXPECT_EQ(sink_->messages().back(), "mount failed: " + message);
    // The user's attempt fails the same way in each row and appears in the log alone. The reply
    // quotes the tool that ran last.
    EXPECT_THAT(sink_->messages(),
                Contains("mount as user failed (exit status 1); retrying as root"));
    // The mount point goes after a failure, while the source folder stays for the next attempt.
    EXPECT_FALSE(std::filesystem::exists(mountPoint_)) << c.message;
    EXPECT_TRUE(std::filesystem::is_directory(source_));
  }
}

// FUSE's user_id decides when it is not 0: the row with 4242 belongs to 4242, although its root
// folder shows 1000. With user_id 0 the shown owner counts, provided that the volume comes from
// this helper's source. The last row comes from elsewhere, so it belongs to nobody and both
// callers are refused.
TEST_F(VolumeMounterTest, AnAlreadyMountedVolumeCountsOnlyForTheUserItBelongsTo) {
  constexpr uid_t kOther = 4242;
  struct Case {
    uid_t mountedBy;   // FUSE's user_id: 0 for the helper's mount as root, else a user's own mount
    uid_t ownerShown;  // the owner the file system gives its root folder
    bool fromTheSource;
    std::optional<uid_t> belongsTo;
  } cases[] = {
      {0, kUid, true, kUid},
      {kUid, kUid, true, kUid},
      // A user's own file system that claims to be another user's still belongs to its user.
      {kOther, kUid, true, kOther},
      {0, kUid, false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directory(mountPoint_);
    std::string options = "uid=" + std::to_string(c.ownerShown) + ",gid=" + std::to_string(kGid);
    // setpriv changes just the real uid. The effective uid stays root's, so the mount is allowed,
    // while FUSE records the real uid as user_id.
    testing::runAs(0, 0, "/usr/bin/setpriv",
                   {"--ruid", std::to_string(c.mountedBy), testing::kTestFileSystemPath,
                    c.fromTheSource ? source_ : "elsewhere", mountPoint_, "-o", options});
    ASSERT_EQ(state(), State::mounted());
    EXPECT_EQ(mounter().volumeOwner(), c.belongsTo);
    for (uid_t caller : {kUid, kOther}) {
      std::optional<std::string> reply = mounter().mount(caller, kGid);
      // An empty belongsTo equals no caller, so the last row takes the refusal branch both times.
      if (c.belongsTo == caller) {
        EXPECT_EQ(reply, std::nullopt) << c.mountedBy << " " << caller;
      } else {
        EXPECT_EQ(reply, "Another user's Quillbox volume is mounted at " + mountPoint_ +
                             ". It must be ejected first.")
            << c.mountedBy << " " << caller;
      }
      EXPECT_EQ(state(), State::mounted());  // never unmounted
    }
    testing::detachMount(mountPoint_);
  }
  // Whose volume it is gets settled before anything is made or started: no tool has run and there
  // is no source folder, even for the caller whose volume it is.
  EXPECT_THAT(toolRuns(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(source_));
}

TEST_F(VolumeMounterTest, AnotherFileSystemAtTheMountPointIsRefusedUntouched) {
  // The refusal names the type found at the mount point. It must come before the source folder is
  // made and before any tool runs, and the foreign volume has to stay mounted.
  mountTmpfs();
  std::string message =
      "Another volume (tmpfs) is mounted at " + mountPoint_ + ". Eject it and try again.";
  EXPECT_EQ(mounter().mount(kUid, kGid), message);
  EXPECT_EQ(sink_->messages().back(), "mount failed: " + message);
  EXPECT_THAT(toolRuns(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(source_));
  EXPECT_EQ(state(), State::other("tmpfs"));
}

// An empty folder may be reused whoever owns it, and it is handed to the caller like a new one.
// With something in it, the owner decides: root's folder is refused, while a user's is emptied
// first.
TEST_F(VolumeMounterTest, ReusesAnEmptyFolderOfSomeoneElse) {
  ASSERT_TRUE(std::filesystem::create_directory(mountPoint_));
  ASSERT_EQ(chown(mountPoint_.c_str(), 4242, 4242), 0);
  setUserMount(recordOwner() + mountTestFileSystemCommand());
  EXPECT_EQ(mounter().mount(kUid, kGid), std::nullopt);
  EXPECT_EQ(recordedOwner(), "1000:1001");
}

TEST_F(VolumeMounterTest, RefusesAMountPointThatIsNoEmptyFolderOfItsOwn) {
  std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(chown(elsewhere.c_str(), 4242, 4242), 0);
  // The four cases are root's folder holding just a hidden file, a plain file, a link to an empty
  // folder of uid 4242, and a link to nothing.
  std::vector<std::function<void()>> setups = {
      [&] {
        std::filesystem::create_directory(mountPoint_);
        std::ofstream(std::filesystem::path(mountPoint_) / ".hidden") << "x";
      },
      [&] { std::ofstream(mountPoint_) << "a file"; },
      [&] { std::filesystem::create_directory_symlink(elsewhere, mountPoint_); },
      [&] { std::filesystem::create_directory_symlink(dir_ / "dangling", mountPoint_); },
  };
  for (std::size_t i = 0; i < setups.size(); ++i) {
    // remove_all deletes a symbolic link itself and not the folder it leads to, so "elsewhere"
    // survives for the check after the loop.
    std::filesystem::remove_all(mountPoint_);
    setups[i]();
    EXPECT_EQ(mounter().mount(kUid, kGid),
              mountPoint_ + " already exists and isn't an empty folder.")
        << "case " << i;
    // Looks at the link and not through it; otherwise the dangling link would count as missing.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_))) << i;
  }
  struct stat status {};
  ASSERT_EQ(stat(elsewhere.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4242u);  // never handed over through the link
  EXPECT_THAT(toolRuns(), IsEmpty());
}

TEST_F(VolumeMounterTest, RefusesAParentOthersCouldChange) {
  struct Case {
    uid_t owner;
    std::filesystem::perms mode;
  } cases[] = {
      {4242, std::filesystem::perms(0755)},
      {0, std::filesystem::perms(0775)},
      {0, std::filesystem::perms(01777)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chown(parent_.c_str(), c.owner, 0), 0);
    std::filesystem::permissions(parent_, c.mode);
    EXPECT_EQ(mounter().mount(kUid, kGid),
              "Couldn't create " + mountPoint_ + ": " + parent_.string() +
                  " must belong to root and be writable by no one else");
    EXPECT_FALSE(std::filesystem::exists(mountPoint_));
  }
  std::filesystem::remove(parent_);
  // The default place on a system without its folder: the message says how to go on.
  EXPECT_EQ(mounter().mount(kUid, kGid),
            "Couldn't create " + mountPoint_ + ": No such file or directory. Make the folder " +
                parent_.string() +
                ", or set \"mountPoint\" in the helper's configuration to a folder in one that "
                "exists.");
}

TEST_F(VolumeMounterTest, RefusesAnyFolderAboveTheMountPointOrSourceThatOthersCouldChange) {
  // Mount point <dir>/m/Volumes/Quillbox and source <dir>/s/Support/MountSource, where Support does
  // not exist yet: the grandparent of each is made another user's, writable by others, or a link.
  std::filesystem::path m = dir_ / "m";
  std::filesystem::path s = dir_ / "s";
  std::filesystem::create_directories(m / "Volumes");
  std::filesystem::create_directories(s);
  std::filesystem::create_directories(dir_ / "real" / "Volumes");
  std::string mount_point = (m / "Volumes" / "Quillbox").string();
  std::string source = (s / "Support" / "MountSource").string();
  const std::string untrusted = " must belong to root and be writable by no one else";
  // Each row breaks one folder, expects the message that names it, and repairs it again, so the
  // rows do not affect one another.
  struct Case {
    std::filesystem::path folder;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string message;
  } cases[] = {
      {m, [&] { chown(m.c_str(), 4242, 4242); }, [&] { chown(m.c_str(), 0, 0); },
       "Couldn't create " + mount_point + ": " + m.string() + untrusted},
      {m, [&] { std::filesystem::permissions(m, std::filesystem::perms(0777)); },
       [&] { std::filesystem::permissions(m, std::filesystem::perms(0755)); },
       "Couldn't create " + mount_point + ": " + m.string() + untrusted},
      {m,
       [&] {
         std::filesystem::rename(m, dir_ / "m.real");
         // The link leads to a folder that has a "Volumes" of its own, so a mounter that followed
         // it would succeed and leave a "Quillbox" there. The loop looks for exactly that.
         std::filesystem::create_directory_symlink(dir_ / "real", m);
       },
       [&] {
         std::filesystem::remove(m);
         std::filesystem::rename(dir_ / "m.real", m);
       },
       "Couldn't create " + mount_point + ": " + m.string() + " is a symbolic link"},
      {s, [&] { chown(s.c_str(), 4242, 4242); }, [&] { chown(s.c_str(), 0, 0); },
       "Couldn't create " + source + ": " + s.string() + untrusted},
      {s, [&] { std::filesystem::permissions(s, std::filesystem::perms(01777)); },
       [&] { std::filesystem::permissions(s, std::filesystem::perms(0755)); },
       "Couldn't create " + source + ": " + s.string() + untrusted},
  };
  // The script would leave the file "owner" if it ran, so the missing file after the loop is a
  // second sign that no tool was started.
  setUserMount(recordOwner() + mountTestFileSystemCommand());
  for (const Case& c : cases) {
    c.spoil();
    VolumeMounter volume(logger_, clock_, {mount_point, source}, tools());
    EXPECT_EQ(volume.mount(kUid, kGid), c.message);
    // Mended before the checks, because while m is a link the mount point's path leads into "real"
    // and the checks would look in the wrong place.
    c.mend();
    EXPECT_FALSE(std::filesystem::exists(s / "Support")) << c.message;
    EXPECT_FALSE(std::filesystem::exists(mount_point)) << c.message;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "real" / "Volumes" / "Quillbox")) << c.message;
  }
  EXPECT_THAT(toolRuns(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "owner"));

  // With every folder mended, the same mount goes through, and what it made is root's alone.
  VolumeMounter volume(logger_, clock_, {mount_point, source}, tools());
  EXPECT_EQ(volume.mount(kUid, kGid), std::nullopt);
  EXPECT_EQ(recordedOwner(), "1000:1001");
  for (const std::filesystem::path& made : {s / "Support", s / "Support" / "MountSource"}) {
    struct stat status {};
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << made;
  }
  // TearDown detaches the fixture's own mount point, and this test mounted somewhere else.
  testing::detachMount(mount_point);
}

TEST_F(VolumeMounterTest, ReportsASourceFolderThatCannotBeMade) {
  // A plain file stands where the source's parent folder should be, so making the source below it
  // fails with the system's "Not a directory".
  std::ofstream(dir_ / "Application Support") << "in the way";
  EXPECT_EQ(mounter().mount(kUid, kGid), "Couldn't create " + source_ + ": Not a directory");
  EXPECT_THAT(toolRuns(), IsEmpty());
}

TEST_F(VolumeMounterTest, AFailedMountTakesBackWhatTheUserPlantedInTheMountPoint) {
  // Both attempts fail, since the root mount is still the fixture's refusing one. The user's
  // entries are then removed with the folder, and the empty parent shows that nothing was moved
  // aside instead.
  setUserMount(plantAsUser() + "exit 1");
  // If the mount succeeded by surprise, the empty string would fail the match with a readable
  // message.
  EXPECT_THAT(mounter().mount(kUid, kGid).value_or(""), StartsWith("Couldn't mount Quillbox: "));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_)));
  EXPECT_THAT(parentEntries(), IsEmpty());
  EXPECT_TRUE(outsideUntouched());
  EXPECT_THAT(sink_->messages(), Contains("removed 5 entries that uid 1000 left in " + mountPoint_))
      << ::testing::PrintToString(sink_->messages());
}

TEST_F(VolumeMounterTest, TheFolderUnderAMountedVolumeIsTakenBackAtOnce) {
  setUserMount(plantAsUser() + mountTestFileSystemCommand());
  ASSERT_EQ(mounter().mount(kUid, kGid), std::nullopt);
  ASSERT_EQ(state(), State::mounted());
  EXPECT_THAT(sink_->messages(),
              Contains("removed 5 entries that uid 1000 left in " + mountPoint_));

  // A bind mount of the parent alone shows the folder under the volume: root's, open to read, and
  // empty, so that the user cannot add to it while the volume covers it.
  std::filesystem::path view = dir_ / "view";
  std::filesystem::create_directory(view);
  // Without MS_REC a bind mount leaves out whatever is mounted further down, so view/Quillbox is
  // the bare folder and not the volume on top of it.
  ASSERT_EQ(::mount(parent_.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct stat status {};
  EXPECT_EQ(lstat((view / "Quillbox").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(view / "Quillbox"));
  testing::detachMount(view.string());

  // Calls the system's umount, because this test needs the volume to go away for real. The folder
  // below is already empty and root's, so the mounter can remove it afterwards.
  setUnmount("exec umount \"$mp\"");
  EXPECT_EQ(mounter().unmount(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_)));
  EXPECT_TRUE(outsideUntouched());
}

TEST_F(VolumeMounterTest, WhatCannotBeTakenBackSafelyIsMovedOutOfTheWay) {
  // A volume mounted below the mount point (as a user may with FUSE on a folder of theirs), and a
  // tree deeper than the helper walks: neither is entered; the folder moves aside, whole.
  std::string below = mountPoint_ + "/sub/below";
  std::string deep = "d";
  // One folder and 200 more inside it make 201 levels, well past the 128 that the expected message
  // names.
  for (int level = 1; level <= 200; ++level) deep += "/d";
  struct Case {
    std::string plant;
    std::string kept;  // a file that must still be there, below the moved folder
    std::string problem;
  } cases[] = {
      {"mkdir -p '" + below + "' && mount -t tmpfs -o size=1m kept '" + below +
           "' && echo precious > '" + below + "/precious'",
       "sub/below/precious", "a file system is mounted inside it"},
      {"/usr/bin/setpriv --reuid 1000 --regid 1001 --clear-groups /bin/sh -c 'cd \"" + mountPoint_ +
           "\" && mkdir -p " + deep + " && echo deep > " + deep + "/file'",
       deep + "/file", "it holds folders more than 128 levels deep"},
  };
  for (const Case& c : cases) {
    // The plant runs before the tool fails, so the mounter finds these obstacles while it takes
    // the folder back. In the first row the script creates "sub/below" as root, which can enter
    // "sub" despite its mode 0.
    setUserMount(plantAsUser() + c.plant + " || exit 99\nexit 1");
    EXPECT_THAT(mounter().mount(kUid, kGid).value_or(""), StartsWith("Couldn't mount Quillbox: "));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_))) << c.kept;
    std::vector<std::string> entries = parentEntries();
    ASSERT_EQ(entries.size(), 1u) << c.kept;
    EXPECT_THAT(entries[0], StartsWith(".Quillbox.left-behind-"));
    std::filesystem::path aside = parent_ / entries[0];
    EXPECT_TRUE(std::filesystem::exists(aside / c.kept)) << c.kept;
    // The moved folder is closed to everyone but its owner, mode 0700.
    EXPECT_EQ(std::filesystem::status(aside).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(outsideUntouched());
    std::vector<varnel::testing::CapturedLine> lines = sink_->lines();
    ASSERT_GE(lines.size(), 2u);
    // The complaint comes just before the last line, which is the "mount failed" message for the
    // reply.
    EXPECT_EQ(lines[lines.size() - 2].message, "couldn't remove everything uid 1000 left in " +
                                                   mountPoint_ + ": " + c.problem +
                                                   "; moved it to " + aside.string());
    EXPECT_EQ(lines[lines.size() - 2].level, varnel::LogLevel::error);

    // The mount point is free for the next mount.
    setUserMount(mountTestFileSystemCommand());
    EXPECT_EQ(mounter().mount(kUid, kGid), std::nullopt) << c.kept;
    // The volume inside the moved folder has to be detached before remove_all, which cannot remove
    // a folder that is a mount point. In the second row nothing is mounted there and the call does
    // nothing. Removing the mount point as well lets the next row expect a single entry in the
    // parent.
    testing::detachMount(mountPoint_);
    testing::detachMount((aside / "sub" / "below").string());
    std::filesystem::remove_all(aside);
    std::filesystem::remove(mountPoint_);
  }
}

TEST_F(VolumeMounterTest, AUsersFolderLeftAtTheMountPointIsTakenBackForTheNextUser) {
  // As a helper stopped between handing the folder over and taking it back would leave it.
  std::filesystem::create_directories(std::filesystem::path(mountPoint_) / "sub");
  std::ofstream(std::filesystem::path(mountPoint_) / "sub" / "file") << "x";
  // Both folders get mode 0, so taking them back takes more than a look at the entries: the new
  // user must end up with a folder of mode 755.
  for (const char* folder : {"", "/sub"}) {
    ASSERT_EQ(chown((mountPoint_ + folder).c_str(), kUid, kGid), 0);
    ASSERT_EQ(chmod((mountPoint_ + folder).c_str(), 0), 0);
  }
  setUserMount("stat -L -c %u:%g:%a \"$mp\" > '" + (dir_ / "owner").string() + "'\n" +
               mountTestFileSystemCommand());
  EXPECT_EQ(mounter().mount(4242, 4242), std::nullopt);
  EXPECT_EQ(recordedOwner(), "4242:4242:755");
  // Two entries are sub and sub/file; the mount point itself is not counted. The uid is that of
  // the old owner, 1000, and not of the caller, 4242.
  EXPECT_THAT(sink_->messages(),
              Contains("removed 2 entries that uid 1000 left in " + mountPoint_));
}

TEST_F(VolumeMounterTest, UnmountWithNothingMountedRemovesTheEmptyFolderOnly) {
  std::filesystem::create_directory(mountPoint_);
  EXPECT_EQ(mounter().unmount(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(mountPoint_));

  // Another file system counts as nothing of ours being mounted: the reply is still success, no
  // tool runs, and the tmpfs stays. Neither call logs a removal, since no entries were left
  // behind.
  mountTmpfs();
  EXPECT_EQ(mounter().unmount(), std::nullopt);
  EXPECT_EQ(state(), State::other("tmpfs"));
  EXPECT_THAT(toolRuns(), IsEmpty());
  EXPECT_THAT(sink_->messages(), ElementsAre("unmount", "unmount"));
}

TEST_F(VolumeMounterTest, UnmountWithNothingMountedTakesBackOnlyAFolderAUserHolds) {
  std::filesystem::create_directory(mountPoint_);
  std::ofstream(std::filesystem::path(mountPoint_) / "file") << "x";
  // Root's: what is in it is not the helper's to remove.
  EXPECT_EQ(mounter().unmount(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(mountPoint_) / "file"));
  // A user's: what a user left from a hand-over.
  ASSERT_EQ(chown(mountPoint_.c_str(), kUid, kGid), 0);
  EXPECT_EQ(mounter().unmount(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mountPoint_)));
  EXPECT_THAT(sink_->messages(), Contains("removed 1 entry that uid 1000 left in " + mountPoint_));
}

TEST_F(VolumeMounterTest, UnmountRetriesPausesThenForces) {
  // The unmount tool refuses `refusals` times, then unmounts; with "-f" (which the argument parsing
  // leaves in $src) it runs `forced`.
  std::string count_file = (dir_ / "attempts").string();
  auto umountTool = [&](int refusals, const std::string& forced) {
    // Each `forced` snippet ends the script by exit or exec, so a forced run never reaches the
    // counter. With 2 refusals the plain runs see n = 0, 1 and 2, and the third one unmounts.
    return "if [ \"$src\" = -f ]; then " + forced + "; fi\n" + "n=$(cat '" + count_file +
           "' 2>/dev/null || echo 0); echo $((n + 1)) > '" + count_file + "'\n" + "if [ $n -ge " +
           std::to_string(refusals) + " ]; then exec umount \"$mp\"; fi\n" +
           "echo 'umount: target is busy'; exit 32";
  };
  // A lazy unmount, which detaches the volume even while it is in use.
  const std::string unmounts = "exec umount -l \"$mp\"";
  struct Case {
    int refusals;
    std::string forced;
    std::optional<std::string> reply;
    // All runs of the tool, the forced one included: at most three plain runs, then one with "-f".
    // A count of 4 therefore means that it was forced.
    int runs;
  } cases[] = {
      {0, "exit 9", std::nullopt, 1},
      {2, "exit 9", std::nullopt, 3},
      {3, unmounts, std::nullopt, 4},
      {3, "echo ' forced: still busy '; exit 1", "Couldn't unmount Quillbox: forced: still busy.",
       4},
      {3, "echo 'forced: still busy.'; exit 1", "Couldn't unmount Quillbox: forced: still busy.",
       4},
      {3, "exit 2", "Couldn't unmount Quillbox: exit status 2.", 4},
      {3, "exit 0", "Couldn't unmount Quillbox: the volume is busy.", 4},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(count_file);
    // A row that ended in failure leaves the folder behind, and create_directory accepts one that
    // exists. The counter has to start again from 0 for each row.
    std::filesystem::create_directory(mountPoint_);
    ASSERT_TRUE(testing::mountTestFileSystem("src", mountPoint_, kUid, kGid));
    setUnmount(umountTool(c.refusals, c.forced));
    // A clock for each row, so that the pauses of earlier rows are not counted.
    PauseRecordingClock clock;
    VolumeMounter volume(logger_, clock, {mountPoint_, source_}, tools());
    std::size_t first = sink_->messages().size();

    EXPECT_EQ(volume.unmount(), c.reply) << c.forced;

    std::vector<std::string> messages = sink_->messages();
    // The log is shared by all the rows, so the messages of the earlier ones are cut off here.
    messages.erase(messages.begin(), messages.begin() + static_cast<long>(first));
    std::vector<std::string> expected = {"unmount"};
    for (int run = 1; run <= std::min(c.runs, 3); ++run) {
      expected.push_back("run " + tool("umount") + " " + mountPoint_);
    }
    if (c.runs == 4) {
      expected.push_back("umount refused (umount: target is busy); forcing");
      expected.push_back("run " + tool("umount") + " -f " + mountPoint_);
    }
    if (c.reply) expected.push_back("unmount failed: " + *c.reply);
    EXPECT_EQ(messages, expected) << c.forced;
    // One second between plain runs and none before forcing: 1 run gives no pause, 3 runs give
    // two, and 4 runs give two as well.
    EXPECT_EQ(clock.pauses(), std::vector<std::chrono::milliseconds>(std::min(c.runs, 3) - 1, 1s));
    // An error reply has to mean that the volume is still mounted and its folder still there. The
    // row whose forced run exits with 0 without unmounting checks this: the mounter looks at the
    // state again and says that the volume is busy.
    EXPECT_EQ(state(), c.reply ? State::mounted() : State::notMounted()) << c.forced;
    EXPECT_EQ(std::filesystem::exists(mountPoint_), c.reply.has_value()) << c.forced;
    testing::detachMount(mountPoint_);
  }
}

}  // namespace
}  // namespace tolvane
