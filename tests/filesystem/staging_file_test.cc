// Staging files on real files: opening with safe flags and an owner-only mode, positioned reads
// and writes at the edges of the file and of the offsets, and a descriptor that closes exactly
// once and is never used after it closed.

#include "Varnel/filesystem/staging_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/filesystem/posix_error_matcher.h"
#include "tests/filesystem/staging_test_support.h"
#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace varnel {
namespace {

using testing::descriptorsOn;
using testing::thrownErrno;

// Exercises StagingFile through real system calls in a temporary directory and checks the results
// from outside the object where it can: by path for modes and times, and by listing the open
// descriptors on a path for ownership and closing. Failures are compared as error numbers, with 0
// standing for a call that returned normally. The handles are shared pointers, so a descriptor
// lives until its last owner goes or close() is called. The last test runs a read and a close on
// two threads to check that they do not mix up files.
constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

// GoogleTest builds a new fixture for each test, so the tests share no files and can reuse names.
class StagingFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& name) const { return temp_ / name; }

  void writeText(const std::filesystem::path& file, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test opens it.
    std::ofstream(file, std::ios::binary) << text;
  }

  std::shared_ptr<StagingFile> create(const std::string& name) {
    return StagingFile::open(path(name), /*create=*/true);
  }

  testing::TempDir temp_;
};

TEST_F(StagingFileTest, CreatesOwnerOnlyFilesWhateverTheUmask) {
  // A mode passed to open() is reduced by the umask: 0600 under 0277 would leave 0400, and under
  // 0777 nothing. These masks therefore fail unless the mode is set regardless of the umask.
  for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
    // The umask belongs to the whole process, so it is put back right after the open, before
    // anything else creates files.
    mode_t previous = ::umask(mask);
    std::filesystem::path file = path("w-" + std::to_string(mask));
    std::shared_ptr<StagingFile> staging = StagingFile::open(file, /*create=*/true);
    ::umask(previous);
    EXPECT_EQ(testing::fileMode(file), 0600u) << "umask " << std::oct << mask;
  }
}

TEST_F(StagingFileTest, OpensAnExistingFileAsItIs) {
  writeText(path("existing"), "content");
  // 0640 differs from the 0600 of a new file, so a mode change on opening would show.
  std::filesystem::permissions(path("existing"), std::filesystem::perms(0640));
  for (bool create : {true, false}) {
    std::shared_ptr<StagingFile> staging = StagingFile::open(path("existing"), create);
    EXPECT_EQ(toString(staging->read(0, 100)), "content") << "create " << create;
    EXPECT_EQ(testing::fileMode(path("existing")), 0640u) << "create " << create;
  }
}

TEST_F(StagingFileTest, RefusesMissingFilesAndSymbolicLinks) {
  EXPECT_EQ(thrownErrno([&] { StagingFile::open(path("missing"), false); }), ENOENT);
  writeText(path("target"), "secret");
  std::filesystem::create_symlink(path("target"), path("link"));
  std::filesystem::create_symlink(path("nowhere"), path("dangling"));
  // Creating must be no way round the refusal: following the dangling link with create set would
  // make the file "nowhere", which is checked below.
  for (bool create : {true, false}) {
    EXPECT_EQ(thrownErrno([&] { StagingFile::open(path("link"), create); }), ELOOP);
    EXPECT_EQ(thrownErrno([&] { StagingFile::open(path("dangling"), create); }), ELOOP);
  }
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));
  EXPECT_TRUE(descriptorsOn(path("target")).empty());
}

TEST_F(StagingFileTest, TheDescriptorIsReadWriteAndClosedOnExec) {
  std::shared_ptr<StagingFile> staging = create("w-flags");
  std::vector<int> descriptors = descriptorsOn(path("w-flags"));
  // Fatal, because front() on an empty list is undefined.
  ASSERT_EQ(descriptors.size(), 1u);
  int flags = testing::openFlags(descriptors.front());
  // The access mode is a value within a mask and not a single bit, so it is masked out and
  // compared whole.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_NE(flags & O_CLOEXEC, 0);
}

TEST_F(StagingFileTest, ReadsAndWritesAtTheEdgesOfTheFile) {
  std::shared_ptr<StagingFile> staging = create("w-edges");
  EXPECT_EQ(staging->size(), 0u);
  staging->write(toBytes("0123456789"), 100);
  EXPECT_EQ(staging->size(), 110u);
  EXPECT_EQ(staging->read(0, 100), Bytes(100, 0));        // the gap reads as zero bytes
  EXPECT_EQ(toString(staging->read(105, 100)), "56789");  // a read across the end
  EXPECT_TRUE(staging->read(110, 10).empty());            // at the end
  EXPECT_TRUE(staging->read(5000, 10).empty());           // beyond it
  EXPECT_TRUE(staging->read(0, 0).empty());
  // A negative length reads nothing, whereas a negative offset is an error.
  EXPECT_TRUE(staging->read(0, -5).empty());
  staging->write(ByteView(), 7);  // nothing to write
  EXPECT_EQ(staging->size(), 110u);
  // The cut falls inside the gap before offset 100, so the three bytes left are zeros. The next
  // truncate shows that the call also grows a file, from 3 to 5 bytes.
  staging->truncate(3);
  EXPECT_EQ(staging->read(0, 10), Bytes(3, 0));
  staging->truncate(5);
  EXPECT_EQ(staging->size(), 5u);
}

TEST_F(StagingFileTest, OffsetsAndSizesBeyondTheLargestFileAreRefused) {
  std::shared_ptr<StagingFile> staging = create("w-arithmetic");
  staging->write(toBytes("abc"), 0);
  Bytes ten(10, 'x');
  struct Case {
    const char* description;
    std::function<void()> action;
    int expected;
  };
  // An end may reach kMaxOffset but not pass it: ten bytes at kMaxOffset - 5 would end 5 beyond,
  // and one byte at kMaxOffset would end 1 beyond. Sizes for truncate are unsigned, so 2^63 is the
  // first that a signed offset cannot hold.
  const std::vector<Case> cases = {
      {"read at a negative offset", [&] { staging->read(-1, 10); }, EINVAL},
      {"read at the lowest offset", [&] { staging->read(INT64_MIN, 10); }, EINVAL},
      {"read whose end overflows", [&] { staging->read(kMaxOffset, 1); }, EINVAL},
      {"read of the largest length", [&] { staging->read(1, kMaxOffset); }, EINVAL},
      {"write at a negative offset", [&] { staging->write(ten, -1); }, EINVAL},
      {"write whose end overflows", [&] { staging->write(ten, kMaxOffset - 5); }, EINVAL},
      {"truncate to 2^63", [&] { staging->truncate(std::uint64_t{1} << 63); }, EFBIG},
      {"truncate to 2^64 - 1", [&] { staging->truncate(UINT64_MAX); }, EFBIG},
  };
  for (const Case& c : cases) EXPECT_EQ(thrownErrno(c.action), c.expected) << c.description;
  // The file is as it was, and a huge length in range reads what there is without allocating it.
  EXPECT_EQ(toString(staging->read(0, kMaxOffset)), "abc");
  // The end is exactly kMaxOffset, the highest accepted, so this is an ordinary read past the end
  // of the file.
  EXPECT_TRUE(staging->read(kMaxOffset - 1, 1).empty());
}

TEST_F(StagingFileTest, SetsTimesAndSyncs) {
  std::shared_ptr<StagingFile> staging = create("w-times");
  // Just after a whole second before the epoch. The seconds must round down, giving -100 and 250
  // ns; rounding towards zero would give -99 and a negative nanosecond part, which a timespec does
  // not allow.
  Date time = Date(std::chrono::seconds(-100) + std::chrono::nanoseconds(250));
  staging->setTimes(time);
  staging->sync();
  struct stat status {};
  ASSERT_EQ(::stat(path("w-times").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, -100);
  EXPECT_EQ(status.st_mtim.tv_nsec, 250);
  EXPECT_EQ(status.st_atim.tv_sec, -100);
}

TEST_F(StagingFileTest, SetsTheEdgesOfTheDateRange) {
  // The earliest date's second begins before it; the file system clamps what it cannot store.
  std::shared_ptr<StagingFile> staging = create("w-edges");
  for (Date time : {Date::min(), Date::max()}) {
    // Only the absence of an error is checked, not the time stored.
    EXPECT_EQ(thrownErrno([&] { staging->setTimes(time); }), 0);
  }
}

TEST_F(StagingFileTest, TheLastOwnerClosesTheDescriptorOnce) {
  std::shared_ptr<StagingFile> first = create("w-owners");
  std::shared_ptr<StagingFile> second = first;
  first.reset();
  EXPECT_EQ(descriptorsOn(path("w-owners")).size(), 1u);
  second.reset();
  EXPECT_TRUE(descriptorsOn(path("w-owners")).empty());

  std::shared_ptr<StagingFile> closed = create("w-closed");
  closed->close();
  // A second close must do nothing: by then the descriptor number may belong to another file.
  closed->close();
  EXPECT_FALSE(closed->isOpen());
  EXPECT_TRUE(descriptorsOn(path("w-closed")).empty());
  for (const auto& action : std::vector<std::function<void()>>{
           [&] { closed->read(0, 1); }, [&] { closed->write(toBytes("a"), 0); },
           [&] { closed->size(); }, [&] { closed->truncate(0); }, [&] { closed->setTimes(Date()); },
           [&] { closed->sync(); }}) {
    EXPECT_EQ(thrownErrno(action), EBADF);
  }
}

// A reader racing with an early close must never read through a descriptor number that was
// closed and given to another file: it reads its own file or fails with EBADF.
TEST_F(StagingFileTest, ACloseNeverLetsARunningCallReachAnotherFile) {
  writeText(path("other"), std::string(4096, 'B'));
  // Whether the close lands during a read depends on timing, so the race is repeated with a new
  // file each round.
  for (int round = 0; round < 50; ++round) {
    std::filesystem::path mine = path("w-mine-" + std::to_string(round));
    writeText(mine, std::string(4096, 'A'));
    std::shared_ptr<StagingFile> staging = StagingFile::open(mine, false);
    std::atomic<bool> sawOther = false;
    std::atomic<bool> done = false;
    std::jthread reader([&] {
      while (!done) {
        try {
          Bytes bytes = staging->read(0, 4096);
          if (!bytes.empty() && bytes.front() == 'B') sawOther = true;
        } catch (const std::system_error& error) {
          // Any error other than EBADF counts as a failure too, so the flag means more than having
          // read a 'B'.
          if (error.code().value() != EBADF) sawOther = true;
          return;
        }
      }
    });
    staging->close();
    // Descriptor numbers are handed out lowest first: these take the one just closed.
    std::vector<std::shared_ptr<StagingFile>> others;
    // Kept in the vector so that the numbers stay taken while the reader may still be running.
    for (int i = 0; i < 4; ++i) others.push_back(StagingFile::open(path("other"), false));
    done = true;
    // Joined before the check, so that the reader can no longer change the flag.
    reader.join();
    EXPECT_FALSE(sawOther) << "round " << round;
  }
}

}  // namespace
}  // namespace varnel
