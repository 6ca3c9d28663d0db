// A tiny FUSE file system that behaves like a slow network file system towards a staging file:
// one read-write file, "/file", whose reads and writes each move at most 1,000 bytes and of which
// every third call is answered EINTR. Used to show that staging files repeat interrupted calls
// and carry on after short transfers.
//
//   staging_test_fs MOUNTPOINT
//
// Runs for root only; mounts, then keeps serving in the background until the volume is
// unmounted. Exits 0 once mounted, 1 when it cannot mount, 2 on a wrong command line.

#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kFilePath = "/file";
constexpr size_t kMostPerCall = 1000;

// fuse_loop serves one request at a time, so these need no lock.
std::string content;
unsigned calls = 0;

bool interruptThisCall() { return ++calls % 3 == 0; }

int getAttributes(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  status->st_uid = getuid();
  status->st_gid = getgid();
  if (std::string_view(path) == "/") {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::string_view(path) != kFilePath) return -ENOENT;
  status->st_mode = S_IFREG | 0600;
  status->st_nlink = 1;
  status->st_size = static_cast<off_t>(content.size());
  return 0;
}

int openFile(const char* path, fuse_file_info* info) {
  if (std::string_view(path) != kFilePath) return -ENOENT;
  // Every read and write reaches this program unchanged, short answers included.
  info->direct_io = 1;
  return 0;
}

int readFile(const char*, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (interruptThisCall()) return -EINTR;
  if (offset >= static_cast<off_t>(content.size())) return 0;
  size_t count = std::min({size, kMostPerCall, content.size() - static_cast<size_t>(offset)});
  std::memcpy(buffer, content.data() + offset, count);
  return static_cast<int>(count);
}

int writeFile(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (interruptThisCall()) return -EINTR;
  size_t count = std::min(size, kMostPerCall);
  size_t end = static_cast<size_t>(offset) + count;
  if (content.size() < end) content.resize(end, '\0');
  std::memcpy(content.data() + offset, buffer, count);
  return static_cast<int>(count);
}

int truncateFile(const char* path, off_t size, fuse_file_info*) {
  if (std::string_view(path) != kFilePath) return -ENOENT;
  content.resize(static_cast<size_t>(size), '\0');
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MOUNTPOINT\n", argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: must run as root\n", argv[0]);
    return 1;
  }
  fuse_operations operations{};
  operations.getattr = getAttributes;
  operations.open = openFile;
  operations.read = readFile;
  operations.write = writeFile;
  operations.truncate = truncateFile;

  std::string options = "fsname=staging-test,subtype=staging-test";
  std::vector<char*> fuse_argv = {argv[0], const_cast<char*>("-o"), options.data()};
  fuse_args arguments = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  fuse* file_system = fuse_new(&arguments, &operations, sizeof operations, nullptr);
  fuse_opt_free_args(&arguments);
  if (file_system == nullptr) return 1;
  if (fuse_mount(file_system, argv[1]) != 0) {
    fuse_destroy(file_system);
    return 1;
  }
  if (fuse_daemonize(/*foreground=*/0) != 0) return 1;
  int result = fuse_loop(file_system);
  fuse_unmount(file_system);
  fuse_destroy(file_system);
  return result == 0 ? 0 : 1;
}
