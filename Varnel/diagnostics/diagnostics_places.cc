/*
 * Joins the product's slug into candidate crash-report paths, without checking here that the
 * folders exist.
 */
#include "Varnel/diagnostics/diagnostics_places.h"

#include "Varnel/environment/drive_identifiers.h"
#include "Varnel/platform/os/user_directories.h"

namespace varnel::DiagnosticsPlaces {

std::vector<std::filesystem::path> crashReportFolders() {
  std::vector<std::filesystem::path> folders;
  const std::string product(DriveIdentifiers::productSlug);
  // Without a state directory the list still holds the /var/log folder, so it is never empty.
  if (auto state = userStateDirectory()) folders.push_back(*state / product / "DiagnosticReports");
  folders.push_back(std::filesystem::path("/var/log") / product / "DiagnosticReports");
  return folders;
}

}  // namespace varnel::DiagnosticsPlaces
