#include "Varnel/platform/os/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

[[noreturn]] void throwWriteError(const char* what, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(what, file,
                                          std::error_code(error, std::generic_category()));
}

// The temporary files of `target` are named this followed by the six characters that mkostemp
// picks from letters and digits. Appended piece by piece: `"." + name` trips a false -Wrestrict in
// GCC 12 at -O3.
std::string temporaryNamePrefix(const std::filesystem::path& target) {
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += ".";
  return prefix;
}
constexpr std::size_t kTemporarySuffixLength = 6;

bool isTemporaryName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) {
    return false;
  }
  name.remove_prefix(prefix.size());
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile final {
 public:
  explicit TemporaryFile(const std::filesystem::path& target)
      : path_(target.parent_path() /
              (temporaryNamePrefix(target) + std::string(kTemporarySuffixLength, 'X'))) {
    std::string pattern = path_.string();
    descriptor_.reset(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
    if (!descriptor_.valid()) throwWriteError("cannot create temporary file", target, errno);
    path_ = pattern;
  }
  ~TemporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int descriptor() const { return descriptor_.get(); }
  const std::filesystem::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  FileDescriptor descriptor_;
  bool committed_ = false;
};

// Returns 0 or the errno of the failed write.
int writeAll(int descriptor, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t written = ::write(descriptor, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

void replaceFileAtomically(const std::filesystem::path& file, std::string_view contents) {
  TemporaryFile temporary(file);
  if (int error = writeAll(temporary.descriptor(), contents); error != 0) {
    throwWriteError("cannot write file", file, error);
  }
  if (::fsync(temporary.descriptor()) != 0) throwWriteError("cannot sync file", file, errno);
  if (::rename(temporary.path().c_str(), file.c_str()) != 0) {
    throwWriteError("cannot replace file", file, errno);
  }
  temporary.commit();
}

void removeStaleTemporaryFiles(const std::filesystem::path& file) noexcept {
  try {
    const std::string prefix = temporaryNamePrefix(file);
    std::filesystem::path parent = file.parent_path();
    if (parent.empty()) parent = ".";
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(parent.c_str()), ::closedir);
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder.get())) {
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      if (!isTemporaryName(entry->d_name, prefix)) continue;
      struct stat info {};
      if (::fstatat(::dirfd(folder.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode)) {
        continue;
      }
      ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
    }
  } catch (const std::bad_alloc&) {
    // Nothing removed: the next write tries again.
  }
}

}  // namespace varnel
