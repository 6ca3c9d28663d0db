/*
 * Gives a fixed answer from every method and reads none of its arguments, the stop token included,
 * so a call returns at once even when a stop was requested.
 */
#include "Varnel/diagnostics/diagnostics_services.h"

namespace varnel {
namespace {

Command::Output unavailable(std::string_view text) { return {-1, std::string(text), {}}; }

}  // namespace

Command::Output UnavailableDiagnosticsServices::assess(const std::filesystem::path&,
                                                       std::stop_token) const {
  return unavailable(assessmentText);
}

Command::Output UnavailableDiagnosticsServices::fileSystemModules(std::stop_token) const {
  return unavailable(registryText);
}

Command::Output UnavailableDiagnosticsServices::module(std::string_view, std::stop_token) const {
  return unavailable(registryText);
}

Command::Output UnavailableDiagnosticsServices::enrollment(std::stop_token) const {
  return unavailable(deviceManagementText);
}

FileSystemModuleCatalog::Listing UnavailableDiagnosticsServices::installed(std::stop_token) const {
  // The modules stay absent instead of being an empty list, which would claim that none is
  // installed.
  return Listing{std::nullopt, std::string(moduleListingText)};
}

}  // namespace varnel
