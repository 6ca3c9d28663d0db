// Varnel/platform/os/page_cache_epoch.h
//
// Names the life of the memory that holds a file system's writes until they reach its disk, so
// that a program which wrote a file without syncing it can tell, when it starts again, whether
// those writes are certainly still there. A process that was killed leaves them in the kernel's
// cache, and every later read sees them; a power loss, a crash of the system, or a file system
// cut off and mounted again loses whatever of them had not reached the disk. The name changes
// with each of those: it joins the kernel's boot id with the identity of the mount that holds
// the path.
//
//   const std::string epoch = pageCacheEpoch(stagingFolder);
//   ... later, maybe in another process:
//   if (recorded != pageCacheEpoch(stagingFolder)) { /* unsynced writes may be lost or torn */ }

#ifndef VARNEL_PLATFORM_OS_PAGE_CACHE_EPOCH_H_
#define VARNEL_PLATFORM_OS_PAGE_CACHE_EPOCH_H_

#include <filesystem>
#include <string>

namespace varnel {

// The epoch of the cache of the file system that holds `path` (which must exist): equal in every
// process for as long as that mount lives within one boot, different after a reboot or a new
// mount. Kernels from 6.8 on name each mount uniquely for the whole boot; older ones give mount
// numbers that a later mount of the same boot may reuse. Throws std::system_error (generic
// category) when the boot id cannot be read or `path` cannot be looked at. Thread-safe.
std::string pageCacheEpoch(const std::filesystem::path& path);

}  // namespace varnel

#endif  // VARNEL_PLATFORM_OS_PAGE_CACHE_EPOCH_H_
