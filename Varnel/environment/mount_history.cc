/*
 * Keeps a bounded list of mount points in one text file, ordered by last use. Recording reads the
 * list through mountPoints, puts the new path at the end, trims the front and replaces the file,
 * with no lock held in between. Reading turns a failure into an empty list, while recording
 * throws.
 */
#include "Varnel/environment/mount_history.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "Varnel/platform/base/file_descriptor.h"
#include "Varnel/platform/os/atomic_file.h"
#include "Varnel/platform/os/private_directory.h"
#include "Varnel/platform/os/regular_file.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel {
namespace {

bool isRecordable(std::string_view mountPoint) {
  // The explicit length 2 makes the NUL part of the set; without it the literal would end at the
  // line feed.
  return mountPoint.starts_with('/') &&
         mountPoint.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

}  // namespace

std::optional<MountHistory> MountHistory::forThisUser() {
  std::optional<std::filesystem::path> state = userStateDirectory();
  if (!state) return std::nullopt;
  return MountHistory(*state / "quillbox" / "mount-points");
}

std::vector<std::string> MountHistory::mountPoints() const {
  std::vector<std::string> points;
  FileDescriptor folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return points;
  std::optional<std::string> text =
      readRegularFile(folder, file_.filename().string(), maxFileBytes);
  if (!text) return points;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (isRecordable(line)) points.push_back(std::move(line));
  }
  return points;
}

void MountHistory::record(std::string_view mountPoint) const {
  if (!isRecordable(mountPoint)) {
    throw std::invalid_argument("a mount point to record must be an absolute path on one line");
  }
  // A record that cannot be read counts as empty here, so the new file then holds only this mount
  // point.
  std::vector<std::string> points = mountPoints();
  // Removing the path before appending it keeps it from appearing twice: recording /a over /a, /b
  // leaves /b, /a.
  std::erase(points, mountPoint);
  points.emplace_back(mountPoint);
  if (points.size() > maxMountPoints) {
    // Drops from the front, where the least recent are: of 65 points the first goes.
    points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(maxMountPoints));
  }
  std::string text;
  for (const std::string& point : points) text += point + "\n";
  // The state folder is the user's own; the record's folder must not be one that others prepared.
  createPrivateDirectories(file_.parent_path().parent_path());
  ensurePrivateDirectories(file_.parent_path(), file_.parent_path());
  FileDescriptor folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    throw std::filesystem::filesystem_error("cannot open the mount history's folder",
                                            file_.parent_path(),
                                            std::error_code(errno, std::generic_category()));
  }
  replaceFileAtomically(folder, file_.filename().string(), text);
}

}  // namespace varnel
