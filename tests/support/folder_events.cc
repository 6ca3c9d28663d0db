/*
 * Turns inotify records into create and delete events. watch() maps each watch descriptor to its
 * folder, readAvailable() uses that map to decode records into pending_, and take() and
 * waitUntil() hand pending_ over, leaving it empty. Changes made before watch() are not seen.
 */
#include "tests/support/folder_events.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace varnel::testing {

FolderEvents::FolderEvents() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!inotify_.valid()) throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

void FolderEvents::watch(const std::filesystem::path& folder) {
  int watch = ::inotify_add_watch(inotify_.get(), folder.c_str(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
  if (watch < 0) throw std::system_error(errno, std::generic_category(), folder.string());
  folders_[watch] = folder;
}

std::vector<FolderEvents::Event> FolderEvents::take() {
  readAvailable(0);
  return std::exchange(pending_, {});
}

std::vector<FolderEvents::Event> FolderEvents::waitUntil(
    const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  readAvailable(0);
  // Tested before any wait, so events already pending can satisfy it at once.
  while (!done(pending_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    readAvailable(static_cast<int>(left.count()));
  }
  return std::exchange(pending_, {});
}

void FolderEvents::readAvailable(int timeoutMilliseconds) {
  pollfd ready{inotify_.get(), POLLIN, 0};
  if (::poll(&ready, 1, timeoutMilliseconds) <= 0) return;
  alignas(inotify_event) char buffer[65536];
  // The descriptor is non-blocking, so this drains the queue until read() fails with EAGAIN.
  for (;;) {
    ssize_t count = ::read(inotify_.get(), buffer, sizeof buffer);
    if (count <= 0) return;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // A record is a 16-byte header plus `len` name bytes: with len 16, the next starts 32 bytes
      // on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      auto folder = folders_.find(event->wd);
      if (folder == folders_.end() || event->len == 0) continue;
      // A rename within one watched folder thus gives "delete" of the old name, then "create" of
      // the new.
      const bool created = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      pending_.push_back(
          {folder->second, std::string(created ? "create " : "delete ") + event->name});
    }
  }
}

}  // namespace varnel::testing
