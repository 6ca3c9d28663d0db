// Varnel/diagnostics/system_facts.h
//
// The facts of the machine that a diagnostics report names or needs: the operating system's
// version and build, the hardware model, the user's home folder, the managed preference files, the
// quarantine mark of a bundle, and where the product's volumes are mounted or have been.
//
// On Linux: the version is the os-release file's name for the system, the build the kernel's
// release (uname), the hardware model the firmware's product name (DMI), the home folder $HOME
// (else the user database's). Linux has neither managed preferences nor a quarantine attribute:
// there are no such files, and no bundle is quarantined.

#ifndef VARNEL_DIAGNOSTICS_SYSTEM_FACTS_H_
#define VARNEL_DIAGNOSTICS_SYSTEM_FACTS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/os/mount_table.h"

namespace varnel {

// Stateless apart from its places; safe to use from several threads at once. Nothing here fails:
// what cannot be read gives "" (or the os-release rules' default).
class SystemFacts final {
 public:
  // Where the facts are read.
  struct Places {
    std::vector<std::filesystem::path> osRelease;  // the first that can be read counts
    std::filesystem::path hardwareModel;
    // The record of the folders this user's drive has been served on (MountHistory); none: no
    // record is read.
    std::optional<std::filesystem::path> mountHistory;
  };

  // The places of DiagnosticsPlaces.
  static Places systemPlaces();

  explicit SystemFacts(Places places);

  // osVersionOf the first os-release file that can be read; "Linux" when none can.
  std::string osVersion() const;

  // The kernel's release (uname), such as "6.1.0-18-amd64"; "" when it cannot be read.
  std::string osBuild() const;

  // The hardware model file's first line, without blanks at either end; "" when it cannot be
  // read or is empty.
  std::string hardwareModel() const;

  // $HOME when it is an absolute path, else the home folder of this process's user in the user
  // database, else "".
  std::string homeDirectory() const;

  // Always empty: Linux has no managed preferences.
  std::vector<std::string> managedPreferences() const;

  // Always false: Linux marks no downloaded file as quarantined.
  bool quarantined(const std::filesystem::path& bundle) const;

  // Where the product's volumes are or were: productVolumesIn this process's mount table, read
  // now, then every folder of the mount history (Places::mountHistory) that is not among them, so
  // that a volume that is gone (after a crash, an unmount) still counts.
  std::vector<std::string> productVolumes() const;

  // The mount points in `table`, in its order, of the file systems of the product's type
  // (DriveMount::isOwnFileSystemType, FUSE's "fuse.<type>" included), wherever they are mounted.
  static std::vector<std::string> productVolumesIn(const std::vector<MountEntry>& table);

  // The system's name in the os-release text `text`: PRETTY_NAME, else NAME followed by a blank
  // and VERSION_ID (either alone when the other is missing), else "Linux", as the os-release rules
  // default. Values may be quoted ('...' or "..." with backslash escapes); comments, blank lines
  // and lines without "=" are passed over, a later assignment of a key wins, and an empty value
  // counts as missing.
  static std::string osVersionOf(std::string_view text);

 private:
  const Places places_;  // constant after construction
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_SYSTEM_FACTS_H_
