// tests/support/folder_events.h
//
// Records what happens to the entries of some folders (inotify), for tests that must see that a
// file was created and removed in one folder and that nothing at all happened in others. Works on
// any local file system and on FUSE mounts for changes made through this machine's kernel.

#ifndef TESTS_SUPPORT_FOLDER_EVENTS_H_
#define TESTS_SUPPORT_FOLDER_EVENTS_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Varnel/platform/base/file_descriptor.h"

namespace varnel::testing {

// Not thread-safe: one test thread uses it.
class FolderEvents final {
 public:
  // One change of an entry: "create <name>" or "delete <name>" (also for folders and for entries
  // moved in or out), in the watched folder `folder`.
  struct Event {
    std::filesystem::path folder;
    std::string change;

    friend bool operator==(const Event&, const Event&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Event& event) {
      return out << event.folder.string() << ": " << event.change;
    }
  };

  // Watches nothing yet. Throws std::system_error when inotify is not available.
  FolderEvents();

  // Watches the entries of `folder` (not what is below them). Throws std::system_error.
  void watch(const std::filesystem::path& folder);

  // The events that have happened since the previous call, in order; does not wait.
  std::vector<Event> take();

  // Collects events until `done` holds for all events taken so far (also the ones before this
  // call that were not taken), or `timeout` passes; returns them all.
  std::vector<Event> waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void readAvailable(int timeoutMilliseconds);

  FileDescriptor inotify_;
  std::map<int, std::filesystem::path> folders_;
  std::vector<Event> pending_;
};

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_FOLDER_EVENTS_H_
