// Varnel/diagnostics/module_registry.h
//
// The installed copies of a file-system module. A file-system type is served through its mount
// program "mount.<type>", which mount(8) looks for in a few fixed folders; the installed mount
// programs of the product's file-system type are the copies of the product's module. Linux has no
// registry of other modules' bundle identifiers, so for any other module the list is empty.

#ifndef VARNEL_DIAGNOSTICS_MODULE_REGISTRY_H_
#define VARNEL_DIAGNOSTICS_MODULE_REGISTRY_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// Stateless apart from its folders; safe to use from several threads at once.
class ModuleRegistry final {
 public:
  // Looks in `mountProgramFolders`, in order.
  explicit ModuleRegistry(std::vector<std::filesystem::path> mountProgramFolders);

  // Looks where mount(8) does (DiagnosticsPlaces::mountProgramFolders).
  static ModuleRegistry forThisSystem();

  // For the product's module (DriveIdentifiers::fsModuleBundleID): "<folder>/mount.<type>" of
  // each folder in which something exists under that name (symbolic links followed), with the
  // product's file-system type (DriveIdentifiers::fileSystemTypeName); for any other identifier,
  // nothing.
  std::vector<std::string> modulePaths(std::string_view bundleIdentifier) const;

 private:
  const std::vector<std::filesystem::path> folders_;  // constant after construction
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_MODULE_REGISTRY_H_
