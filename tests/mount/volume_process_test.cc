// The test volume as a process of its own: it serves until it is unmounted from outside, and a
// reader killed in the middle of a large listing does not keep it running once it is unmounted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/sqlite/stored_form.h"
#include "Varnel/store/drive_database.h"
#include "tests/support/child_process.h"
#include "tests/support/fuse_volume/fuse_volume.h"
#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kChildren = 20'000;

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  FileDescriptor read;
  FileDescriptor write;
};

// What `fd` gives until it has given `lines` line ends, it ends, or `timeout` passes.
std::string readLines(const FileDescriptor& fd, int lines, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  int seen = 0;
  while (seen < lines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    seen += static_cast<int>(std::count(buffer, buffer + count, '\n'));
  }
  return text;
}

// A database with the folder "Big" of `kChildren` files at the top.
void fillDatabase(const fs::path& file) {
  auto database = DriveDatabase::open(file);
  const std::string time = DateForm::format(Date{});
  database->writer().write([&](Transaction& tx) {
    tx.execute(
        "INSERT INTO nodes (id, parentId, name, nameKey, type, createdAt, updatedAt) "
        "VALUES ('big', 'root', 'Big', 'big', 'folder', ?, ?)",
        {time, time});
    tx.execute(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
        "INSERT INTO nodes (id, parentId, name, nameKey, type, size, createdAt, updatedAt) "
        "SELECT 'file-' || i, 'big', 'file-' || i, 'file-' || i, 'file', i, ?, ? FROM n",
        {kChildren, time, time});
  });
}

TEST(VolumeProcessTest, ExitsPromptlyOnceUnmountedAfterALargeListingWasInterrupted) {
  if (!canMountFuseVolume()) GTEST_SKIP() << "mount tests need root and /dev/fuse";
  TempDir folder;
  const fs::path mountPoint = folder / "mount";
  fs::create_directories(mountPoint);
  fillDatabase(folder / "drive.sqlite");

  Pipe volumeOutput;
  ChildProcess volume(
      FUSE_VOLUME_PATH,
      {(folder / "drive.sqlite").string(), (folder / "staging").string(), mountPoint.string()}, -1,
      volumeOutput.write.get());
  volumeOutput.write.reset();
  ASSERT_EQ(readLines(volumeOutput.read, 1, kPatience), "mounted\n");

  // `ls -f` writes names as it reads them: once the test stops reading, it stalls on the full
  // pipe long before the end of the folder, and is killed there.
  Pipe listing;
  ChildProcess ls("/bin/ls", {"-f", (mountPoint / "Big").string()}, -1, listing.write.get());
  listing.write.reset();
  std::string listed = readLines(listing.read, 1000, kPatience);
  ASSERT_GE(std::count(listed.begin(), listed.end(), '\n'), 1000);
  ls.signal(SIGINT);
  EXPECT_EQ(ls.wait(), 128 + SIGINT);

  // The killed reader's handle is released shortly after its end; until then the mount is busy.
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (::umount2(mountPoint.c_str(), 0) != 0) {
    ASSERT_EQ(errno, EBUSY);
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the volume stays busy";
    std::this_thread::sleep_for(10ms);
  }
  // A volume that waited for the interrupted listing would run on for good: a loaded machine's
  // slow exit is no such fault.
  std::optional<int> status = volume.waitFor(kPatience);
  ASSERT_TRUE(status.has_value()) << "the volume still runs long after it was unmounted";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace varnel::testing
