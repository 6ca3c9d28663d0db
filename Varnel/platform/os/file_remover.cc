#include "Varnel/platform/os/file_remover.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel {

FileRemover::FileRemover() : worker_(1) {}

FileRemover::~FileRemover() = default;

bool FileRemover::remove(const std::filesystem::path& path) {
  // A path descriptor holds the file without opening it (no side effect on a FIFO or a device),
  // and with O_NOFOLLOW it holds a symbolic link itself.
  auto held =
      std::make_shared<FileDescriptor>(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (::unlink(path.c_str()) != 0) return false;
  if (held->valid()) worker_.submit([held](std::stop_token) { held->reset(); });
  return true;
}

}  // namespace varnel
