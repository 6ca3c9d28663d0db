// Tolvane/tolvane_configuration.h
//
// The helper's configuration file: where the volume is mounted and where it is mounted from. A JSON
// object with the optional keys "mountPoint" and "source"; each missing key keeps its default.
// Since the helper runs as root and hands the mount point to users, the file must belong to root
// (or to the user the helper runs as) and be writable by no one else.

#ifndef TOLVANE_TOLVANE_CONFIGURATION_H_
#define TOLVANE_TOLVANE_CONFIGURATION_H_

#include <stdexcept>
#include <string>
#include <string_view>

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/environment/drive_mount.h"

namespace tolvane {

// A configuration file that cannot be used; what() names the file and the reason.
class ConfigurationError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Plain value.
struct TolvaneConfiguration {
  // Where the helper looks when no file is named.
  static constexpr std::string_view defaultPath = "/etc/quillbox/tolvane.json";

  // The folder the volume is mounted on.
  std::string mountPoint{varnel::DriveIdentifiers::volumePath};
  // The folder the volume is mounted from.
  std::string source{varnel::DriveMount::mountSource};

  // Reads the file at `path`. A missing file gives the defaults when `mustExist` is false.
  // Throws ConfigurationError when the file cannot be read, is not a regular file (a FIFO or a
  // device is refused without waiting on it), does not belong to root or to the calling user, is
  // writable by its group or others, holds a NUL byte, is not valid JSON (the reason names the
  // line and column), is not a JSON object, has a key twice, an unknown key or a key of the wrong
  // type, or names a path that holds a NUL or another control character (C0, DEL or C1), is not
  // absolute and plain (no "." or ".." parts, no doubled or trailing "/", not "/" itself: the
  // helper compares mount points by their exact text), is longer than PATH_MAX - 1 bytes or has a
  // part longer than NAME_MAX bytes, or has a symbolic link in an existing folder above it. Keys
  // that the reason names are quoted as JSON strings.
  static TolvaneConfiguration load(const std::string& path, bool mustExist);

  friend bool operator==(const TolvaneConfiguration&, const TolvaneConfiguration&) = default;
};

}  // namespace tolvane

#endif  // TOLVANE_TOLVANE_CONFIGURATION_H_
