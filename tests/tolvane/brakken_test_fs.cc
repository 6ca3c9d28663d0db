// A tiny FUSE file system that stands in for the product's own in tests: a read-only root folder
// with one file, "hello". Called the way mount(8) calls a file-system helper:
//
//   brakken_test_fs SOURCE MOUNTPOINT [-o OPTIONS]
//
// It mounts with the subtype "Brakken" (the kernel lists it as "fuse.Brakken"), reports every file
// as owned by the uid and gid of the "uid=" and "gid=" options (else by its caller), lets every
// user in (allow_other, so it runs for root only), and keeps serving in the background until the
// volume is unmounted. Exits 0 once mounted, 1 when it cannot mount, 2 on a wrong command line.

#define FUSE_USE_VERSION 31

#include <fcntl.h>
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

constexpr std::string_view kHelloPath = "/hello";
constexpr std::string_view kHelloText = "hello\n";

uid_t owner_uid = getuid();
gid_t owner_gid = getgid();

int getAttributes(const char* path, struct stat* status, fuse_file_info*) {
  std::memset(status, 0, sizeof *status);
  status->st_uid = owner_uid;
  status->st_gid = owner_gid;
  if (std::string_view(path) == "/") {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (std::string_view(path) == kHelloPath) {
    status->st_mode = S_IFREG | 0444;
    status->st_nlink = 1;
    status->st_size = static_cast<off_t>(kHelloText.size());
    return 0;
  }
  return -ENOENT;
}

int readFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::string_view(path) != "/") return -ENOENT;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, kHelloPath.data() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int openFile(const char* path, fuse_file_info* info) {
  if (std::string_view(path) != kHelloPath) return -ENOENT;
  if ((info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

int readFile(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (std::string_view(path) != kHelloPath) return -ENOENT;
  if (offset >= static_cast<off_t>(kHelloText.size())) return 0;
  size_t count = std::min(size, kHelloText.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, kHelloText.data() + offset, count);
  return static_cast<int>(count);
}

// Takes the owner from "uid=N" and "gid=N" in a mount option list; other options are ignored.
void readOwnerOptions(const std::string& options) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    std::string option = options.substr(start, end - start);
    if (option.rfind("uid=", 0) == 0) owner_uid = static_cast<uid_t>(std::stoul(option.substr(4)));
    if (option.rfind("gid=", 0) == 0) owner_gid = static_cast<gid_t>(std::stoul(option.substr(4)));
    start = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT [-o OPTIONS]\n", argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    // mount(8) runs a type's helper for ordinary users too; this one serves everyone, so only
    // root may start it.
    std::fprintf(stderr, "%s: must run as root\n", argv[0]);
    return 1;
  }
  std::string source = argv[1];
  std::string mount_point = argv[2];
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-o") readOwnerOptions(argv[++i]);
  }

  fuse_operations operations{};
  operations.getattr = getAttributes;
  operations.readdir = readFolder;
  operations.open = openFile;
  operations.read = readFile;

  std::string fuse_options = "fsname=" + source + ",subtype=Brakken,allow_other";
  std::vector<char*> fuse_argv = {argv[0], const_cast<char*>("-o"), fuse_options.data()};
  fuse_args arguments = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
  fuse* file_system = fuse_new(&arguments, &operations, sizeof operations, nullptr);
  fuse_opt_free_args(&arguments);
  if (file_system == nullptr) return 1;
  if (fuse_mount(file_system, mount_point.c_str()) != 0) {
    fuse_destroy(file_system);
    return 1;
  }
  // The caller (mount(8)) returns once this parent exits; the child serves until unmounted.
  if (fuse_daemonize(/*foreground=*/0) != 0) return 1;
  fuse_set_signal_handlers(fuse_get_session(file_system));
  int result = fuse_loop(file_system);
  fuse_remove_signal_handlers(fuse_get_session(file_system));
  fuse_unmount(file_system);
  fuse_destroy(file_system);
  return result == 0 ? 0 : 1;
}
