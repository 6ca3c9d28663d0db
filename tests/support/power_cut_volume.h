// tests/support/power_cut_volume.h
//
// A small ext4 file system of a test's own, on a loop device over an image file in a temporary
// folder, that the test can cut off as a power loss would: once it is mounted again, it holds what
// was synced to the disk before the cut and nothing else. For tests of what a sync promises.
//
//   if (!PowerCutVolume::available()) GTEST_SKIP() << "needs root and loop devices";
//   PowerCutVolume volume;
//   write(volume.path() / "a", ...);  fsync(...);
//   volume.cut();          // every later I/O on it fails; close what is open on it
//   volume.remount();      // "a" is there as synced

#ifndef TESTS_SUPPORT_POWER_CUT_VOLUME_H_
#define TESTS_SUPPORT_POWER_CUT_VOLUME_H_

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace varnel::testing {

// Not thread-safe.
class PowerCutVolume final {
 public:
  // Whether this process can make one: it runs as root, loop devices can be had, and the ext4 and
  // mount tools are installed.
  static bool available();

  // Makes the file system in a new image file and mounts it. Throws std::runtime_error when a step
  // fails.
  PowerCutVolume();
  // Unmounts it (lazily, should something still be open on it); the image goes with its folder.
  ~PowerCutVolume();
  PowerCutVolume(const PowerCutVolume&) = delete;
  PowerCutVolume& operator=(const PowerCutVolume&) = delete;

  // The mounted file system's top folder.
  const std::filesystem::path& path() const { return mountPoint_; }

  // Puts everything written to it so far on the disk (syncfs), for a test's set-up.
  void syncAll() const;

  // Shuts the file system down as a power loss would, without writing its journal to the disk:
  // what was not synced before is lost, and every later read or write on it fails with EIO.
  // Throws std::runtime_error when the kernel refuses.
  void cut() const;

  // Unmounts the file system and mounts it again: it then holds what reached the disk before the
  // cut. REQUIRES: nothing is open on it any more. Throws std::runtime_error when a step fails.
  void remount() const;

 private:
  void mount() const;
  void unmount(bool lazily) const noexcept;

  TempDir folder_;
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_POWER_CUT_VOLUME_H_
