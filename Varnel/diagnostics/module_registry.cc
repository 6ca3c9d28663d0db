/*
 * Finds a module's installed copies by probing each configured folder, in order, for one program
 * name built from the file-system type. The folders are fixed at construction, while the disk is
 * asked anew on each call.
 */
#include "Varnel/diagnostics/module_registry.h"

#include <sys/stat.h>

#include <utility>

#include "Varnel/diagnostics/diagnostics_places.h"
#include "Varnel/environment/drive_identifiers.h"

namespace varnel {

ModuleRegistry::ModuleRegistry(std::vector<std::filesystem::path> mountProgramFolders)
    : folders_(std::move(mountProgramFolders)) {}

ModuleRegistry ModuleRegistry::forThisSystem() {
  return ModuleRegistry(
      std::vector<std::filesystem::path>(DiagnosticsPlaces::mountProgramFolders.begin(),
                                         DiagnosticsPlaces::mountProgramFolders.end()));
}

std::vector<std::string> ModuleRegistry::modulePaths(std::string_view bundleIdentifier) const {
  if (bundleIdentifier != DriveIdentifiers::fsModuleBundleID) return {};
  const std::string program = "mount." + std::string(DriveIdentifiers::fileSystemTypeName);
  std::vector<std::string> paths;
  for (const std::filesystem::path& folder : folders_) {
    std::string candidate = (folder / program).string();
    struct stat info {};
    // Success shows only that the name exists: a directory or a non-executable file counts too. A
    // failed lookup for whatever reason leaves that folder out.
    if (stat(candidate.c_str(), &info) == 0) paths.push_back(std::move(candidate));
  }
  return paths;
}

}  // namespace varnel
