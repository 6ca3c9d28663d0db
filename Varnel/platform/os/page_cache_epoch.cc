#include "Varnel/platform/os/page_cache_epoch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace varnel {
namespace {

// The unique mount id of Linux 6.8 and later, which the installed headers may not name yet.
constexpr unsigned int kMountIdUnique = 0x00004000U;

std::string bootId() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(file, id) || id.empty()) {
    throw std::system_error(ENOENT, std::generic_category(), "no boot id");
  }
  return id;
}

}  // namespace

std::string pageCacheEpoch(const std::filesystem::path& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID | kMountIdUnique, &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot look at " + path.string());
  }
  // Without the unique id the kernel still fills the plain one.
  const char* kind = (status.stx_mask & kMountIdUnique) != 0 ? "mount" : "mount-number";
  return bootId() + "/" + kind + "-" +
         std::to_string(static_cast<std::uint64_t>(status.stx_mnt_id));
}

}  // namespace varnel
