#include "Varnel/platform/os/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {
namespace {

[[noreturn]] void throwWriteError(const char* what, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(what, file,
                                          std::error_code(error, std::generic_category()));
}

// ".<name>.XXXXXX", the mkostemp pattern of a temporary file beside `target`. Appended piece by
// piece: `"." + name` trips a false -Wrestrict in GCC 12 at -O3.
std::string temporaryName(const std::filesystem::path& target) {
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  return name;
}

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile final {
 public:
  explicit TemporaryFile(const std::filesystem::path& target)
      : path_(target.parent_path() / temporaryName(target)) {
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

}  // namespace varnel
