// Varnel/filesystem/folder_refresh.h
//
// A small cross-process queue by which any process of the product asks for folders of the mounted
// drive volume to be shown afresh. A requester writes a request file naming the folders into the
// "refresh" folder of the app-group container and posts a notification; the observing process
// drains that folder and, for each named folder inside the mounted volume, creates and at once
// removes a marker file there. That create and remove, made through the volume, is the whole
// refresh signal: nothing else is done to the folder.
//
// Request files: "<upper-case UUID>.json", holding {"paths":[...]}, each path relative to the
// volume's root and "/"-separated ("" names the root). Files of any other extension in the folder
// are left alone. Whichever observer drains first consumes the files; a drain while the volume is
// not mounted drops them.
//
// A requested path never leads outside the volume: a path with a "." or ".." piece (or a NUL) is
// skipped, and the walk from the mount path down to the folder is made one piece at a time without
// following symbolic links and without crossing into another mounted file system.
//
// Stateless; every function may be called from any thread.

#ifndef VARNEL_FILESYSTEM_FOLDER_REFRESH_H_
#define VARNEL_FILESYSTEM_FOLDER_REFRESH_H_

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Varnel/models/coding_field.h"
#include "Varnel/platform/os/clock.h"
#include "Varnel/platform/os/logger.h"
#include "Varnel/platform/os/serial_queue.h"
#include "Varnel/store/app_group.h"

namespace varnel::FolderRefresh {

// Created and removed in each refreshed folder. It begins with "._", so the file-system core
// keeps it on this machine and never uploads it.
inline constexpr std::string_view markerName = "._drive-refresh";
// Posted after a request file has been written.
inline constexpr std::string_view notificationName = "app.quillbox.folder-refresh";

// The content of one request file. Plain value.
struct Request {
  std::vector<std::string> paths;

  static constexpr auto codingFields() {
    return std::tuple{requiredField("paths", &Request::paths)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// How `post` announces a request: given `notificationName`, posts it to the product's processes
// (DarwinNotifier::post, for instance).
using PostNotification = std::function<void(std::string_view name)>;

// The "refresh" folder of the container of `group`. Touches no disk.
std::filesystem::path queueDirectory(const AppGroup& group);

// Asks for `paths` to be refreshed: writes one request file holding them exactly as given
// (duplicates and order kept) into `queueDirectory`, atomically, so a reader sees the whole file
// or none, and then calls `postNotification` with `notificationName`. An empty list does nothing.
// The queue folder is made (mode 0700, with any missing folder above it) when missing; one that
// exists must be a private folder of the effective user (not a symbolic link, no access for group
// or others), so that no other user can read or plant requests.
// Throws, and then posts nothing: std::filesystem::filesystem_error when the folder cannot be
// made or is not private (EPERM) or the file cannot be written; std::invalid_argument when a path
// is not valid UTF-8 and cannot be encoded. Throws what `postNotification` throws.
void post(const std::vector<std::string>& paths, const std::filesystem::path& queueDirectory,
          const PostNotification& postNotification);

// Consumes every request file in `queueDirectory` and refreshes the folders they name inside the
// volume mounted at `mountPath`; returns the paths whose folders were refreshed, in the order
// processed (ascending by their canonically composed text), each as it was requested. Paths equal
// under Unicode canonical equivalence count once. Every ".json" entry is removed whether it could
// be read and decoded or not (it is never followed when it is a symbolic link, and only a regular
// file is read); a folder so named goes with what it holds, down to 32 levels, without following
// a symbolic link or entering another file system. With `requireMounted`, nothing is refreshed
// unless the product's own file system is mounted exactly at `mountPath`; the requests are consumed
// all the same. A queue folder that cannot be listed, or is not private to the effective user,
// counts as empty. A path is skipped when a piece is "." or "..", or the folder is missing, cannot
// be reached without following a symbolic link or leaving the volume's file system, or refuses the
// marker. Never throws but std::bad_alloc.
std::vector<std::string> processQueue(const std::filesystem::path& queueDirectory,
                                      const std::string& mountPath, bool requireMounted);

// Runs processQueue (with `requireMounted` true) on `queue` and waits until it has finished. Two
// drains through one queue never overlap. Never throws but std::bad_alloc.
void drain(SerialQueue& queue, const std::filesystem::path& queueDirectory,
           const std::string& mountPath);

// The observer: drains the queue of `group` for the volume at `mountPath` once at start and again
// after each post of `notificationName`, until `stop` is requested or the notification stream
// ends (logged). Posts that arrive during a drain cause one more drain, not one each. The
// observation starts before the first drain, so a request posted while it starts is never left
// waiting for the next post. `clock` must outlive the call. Never throws but std::bad_alloc.
void observe(const AppGroup& group, const std::string& mountPath, const Clock& clock,
             const Logger& logger, std::stop_token stop);

}  // namespace varnel::FolderRefresh

#endif  // VARNEL_FILESYSTEM_FOLDER_REFRESH_H_
