// tests/support/small_tmpfs.h
//
// A small tmpfs mounted on a fresh folder for the life of the object, for tests of what the code
// does when its disk fills up, with a way to take the room left on it. tmpfs shares no extents,
// so a copy of a file there takes as much space again as the file. Mounting needs root; where the
// volume cannot be mounted, the folder stays an ordinary one and `why` tells why, so that a test
// can skip with that reason.
//
//   SmallTmpfs disk(8 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.why();
//   std::filesystem::path filler = disk.fill("filler", 64 << 10);  // 64 KiB left
//   std::filesystem::remove(filler);                               // room again

#ifndef TESTS_SUPPORT_SMALL_TMPFS_H_
#define TESTS_SUPPORT_SMALL_TMPFS_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace varnel::testing {

class SmallTmpfs final {
 public:
  // Mounts a tmpfs of `bytes` (whole pages), mode 0700, on a new folder under the temporary
  // folder.
  explicit SmallTmpfs(std::int64_t bytes);
  // Unmounts (lazily, should a file on it still be open); the folder then goes.
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

  // Writes the new file `name` on the volume until the volume has no room left, then gives back
  // `leave` bytes of it (a whole number of pages at least that large), and returns its path.
  // Throws std::system_error when the file cannot be made or written for another reason.
  std::filesystem::path fill(const std::string& name, std::int64_t leave = 0) const;

  // The bytes still free on the volume.
  std::int64_t freeBytes() const;

 private:
  TempDir folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_SMALL_TMPFS_H_
