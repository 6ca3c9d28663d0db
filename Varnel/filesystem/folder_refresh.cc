#include "Varnel/filesystem/folder_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include "Varnel/environment/drive_mount.h"
#include "Varnel/models/api_coding.h"
#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/icu/unicode.h"
#include "Varnel/platform/openssl/uuid.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/folder_entries.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/store/darwin_notifier.h"

namespace varnel::FolderRefresh {
namespace {

// Opens with EINTR retried; -1 with errno on failure.
int openRetrying(int directory, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(directory, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool isPrivateToUs(const struct stat& status) {
  return status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// How deep a folder named like a request is walked to remove it; what lies deeper stays.
constexpr int kMostFolderDepth = 32;

// The names of the ".json" entries of the open folder, in listing order.
std::vector<std::string> requestFileNames(const FileDescriptor& folder) {
  std::vector<std::string> names = folderEntryNames(folder);
  std::erase_if(names, [](const std::string& name) {
    return std::filesystem::path(name).extension() != ".json";
  });
  return names;
}

// Removes the entry `name` of `folder` (on the file system `device`), a folder with everything in
// it, never following a symbolic link and never entering another file system. What cannot be
// removed stays.
void removeEntry(const FileDescriptor& folder, dev_t device, const std::string& name, int depth) {
  // Linux answers EISDIR when the entry is a folder.
  if (::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) return;
  FileDescriptor inner(
      openRetrying(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!inner.valid() || ::fstat(inner.get(), &status) != 0 || status.st_dev != device) return;
  for (const std::string& entry : folderEntryNames(inner)) {
    removeEntry(inner, device, entry, depth - 1);
  }
  ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
}

// The whole content of the regular file `name` in `folder`; nothing when it is missing, not a
// regular file (a symbolic link is not followed, a FIFO does not block) or unreadable.
std::optional<std::string> readRequestFile(const FileDescriptor& folder, const std::string& name) {
  FileDescriptor file(
      openRetrying(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

// The requested paths of every request file, keyed by their canonically composed form (the first
// spelling of each kept); the files are removed whatever they held.
std::map<std::string, std::string> consumeRequests(const std::filesystem::path& queueDirectory) {
  std::map<std::string, std::string> paths;
  FileDescriptor folder(
      openRetrying(AT_FDCWD, queueDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0 || !isPrivateToUs(status)) {
    return paths;
  }
  for (const std::string& name : requestFileNames(folder)) {
    if (std::optional<std::string> content = readRequestFile(folder, name)) {
      try {
        for (std::string& path : APICoding::decode<Request>(*content).paths) {
          if (std::optional<std::string> key = unicode::nfc(path)) {
            paths.emplace(std::move(*key), std::move(path));
          }
        }
      } catch (const DecodingError&) {
        // Dropped with its file below.
      }
    }
    removeEntry(folder, status.st_dev, name, kMostFolderDepth);
  }
  return paths;
}

// The folder named by `pieces` below the open volume root, reached one piece at a time without
// following a symbolic link and without leaving the root's file system; invalid when it cannot be.
FileDescriptor openFolderBeneath(const FileDescriptor& root, dev_t volume,
                                 const std::vector<std::string>& pieces) {
  FileDescriptor folder(::dup(root.get()));
  for (const std::string& piece : pieces) {
    FileDescriptor next(
        openRetrying(folder.get(), piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!next.valid() || ::fstat(next.get(), &status) != 0 || status.st_dev != volume) return {};
    folder = std::move(next);
  }
  return folder;
}

// The non-empty "/"-separated pieces of `path`; nothing when one of them is "." or ".." or the
// path holds a NUL (which would name another entry than the one requested).
std::optional<std::vector<std::string>> piecesOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> pieces;
  // A plain loop rather than a split view, which clang 14 cannot compile with this library.
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = std::min(path.find('/', begin), path.size());
    std::string piece = path.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return std::nullopt;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// Creates the marker in the folder named by `path` and removes it at once; false when the path is
// skipped.
bool touch(const FileDescriptor& root, dev_t volume, const std::string& path) {
  std::optional<std::vector<std::string>> pieces = piecesOf(path);
  if (!pieces) return false;
  FileDescriptor folder = openFolderBeneath(root, volume, *pieces);
  if (!folder.valid()) return false;
  const std::string marker(markerName);
  FileDescriptor file(openRetrying(folder.get(), marker.c_str(),
                                   O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return false;
  file.reset();
  ::unlinkat(folder.get(), marker.c_str(), 0);
  return true;
}

}  // namespace

std::filesystem::path queueDirectory(const AppGroup& group) {
  return group.containerURL() / "refresh";
}

void post(const std::vector<std::string>& paths, const std::filesystem::path& queueDirectory,
          const PostNotification& postNotification) {
  if (paths.empty()) return;
  // The folder above may be made unchecked; the queue folder itself must be ours alone.
  if (queueDirectory.has_parent_path()) createPrivateDirectories(queueDirectory.parent_path());
  ensurePrivateDirectories(queueDirectory, queueDirectory);
  std::string content = APICoding::encode(Request{paths});
  replaceFileAtomically(queueDirectory / (randomUuidString() + ".json"), content);
  postNotification(notificationName);
}

std::vector<std::string> processQueue(const std::filesystem::path& queueDirectory,
                                      const std::string& mountPath, bool requireMounted) {
  std::map<std::string, std::string> paths = consumeRequests(queueDirectory);
  std::vector<std::string> touched;
  if (paths.empty()) return touched;
  if (requireMounted && DriveMount::state(mountPath).kind() != DriveMount::State::Case::mounted) {
    return touched;
  }
  FileDescriptor root(openRetrying(AT_FDCWD, mountPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!root.valid() || ::fstat(root.get(), &status) != 0) return touched;
  for (auto& [key, path] : paths) {
    if (touch(root, status.st_dev, path)) touched.push_back(std::move(path));
  }
  return touched;
}

void drain(SerialQueue& queue, const std::filesystem::path& queueDirectory,
           const std::string& mountPath) {
  std::promise<void> done;
  queue.async([&] {
    processQueue(queueDirectory, mountPath, true);
    done.set_value();
  });
  done.get_future().wait();
}

void observe(const AppGroup& group, const std::string& mountPath, const Clock& clock,
             const Logger& logger, std::stop_token stop) {
  const std::filesystem::path folder = queueDirectory(group);
  NotificationStream signals = DarwinNotifier::observe(notificationName);
  SerialQueue queue(clock);
  drain(queue, folder, mountPath);
  for (;;) {
    NotificationStream::Event event = signals.wait(clock, Instant::max(), stop);
    if (event == NotificationStream::Event::ended) {
      std::optional<std::filesystem::filesystem_error> error = signals.error();
      logger.error(std::string("folder refresh stops: the notification stream ended") +
                   (error ? std::string(": ") + error->what() : std::string()));
    }
    if (event != NotificationStream::Event::signal) return;
    drain(queue, folder, mountPath);
  }
}

}  // namespace varnel::FolderRefresh
