// Varnel/diagnostics/application_registry.h
//
// The installed applications as the desktop registers them: the lookup of the applications
// registered under a bundle identifier, and the removal of a stale registration. On Linux an
// application is registered by a desktop entry (freedesktop.org) in the "applications" folder of a
// data folder; the entry whose desktop file ID is "<bundle identifier>.desktop" registers that
// application, and the program it starts is the copy it registers. After a removal the folder's
// desktop database is rebuilt, when the tool for it is installed.

#ifndef VARNEL_DIAGNOSTICS_APPLICATION_REGISTRY_H_
#define VARNEL_DIAGNOSTICS_APPLICATION_REGISTRY_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/diagnostics/command.h"

namespace varnel {

// Stateless apart from its collaborators; safe to use from several threads at once.
class ApplicationRegistry final {
 public:
  // How long the desktop database tool may run.
  static constexpr std::chrono::seconds timeout{30};

  // Where the entries are looked for: the user's data folder (only its entries can be removed;
  // nothing when the user has none) and the system's data folders, in order of precedence; and the
  // tool that rebuilds a folder's desktop database.
  struct Folders {
    std::optional<std::filesystem::path> user;
    std::vector<std::filesystem::path> system;
    std::string databaseTool;
  };

  // The folders of DiagnosticsPlaces for the current user (read from the environment now).
  static Folders productFolders();

  // `command`, which must outlive this, runs the database tool.
  ApplicationRegistry(const Command& command, Folders folders);

  // The copies that the entries with the desktop file ID "<bundleIdentifier>.desktop" register,
  // one per data folder that has such an entry (an entry in a subfolder "a/b.desktop" has the ID
  // "a-b.desktop"), in the order of the folders. An entry counts when its type is "Application"
  // and it is not hidden. Its copy is the program it starts (a bare name found in $PATH, else
  // left out), or the application bundle that holds that program (Installation::appBundlePath).
  // Unreadable folders and entries are passed over.
  std::vector<std::string> applicationPaths(std::string_view bundleIdentifier) const;

  // Removes the user's own entries of the product's application (DriveIdentifiers::appBundleID)
  // whose copy is `path` (both standardized), then rebuilds the user's desktop database when the
  // tool is installed. Entries of other folders, and entries of other applications, are never
  // touched. Returns whether an entry was removed.
  bool unregister(const std::string& path) const;

 private:
  // Constant after construction.
  const Command& command_;
  const Folders folders_;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_APPLICATION_REGISTRY_H_
