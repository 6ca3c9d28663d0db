// Varnel/diagnostics/diagnostics_services.h
//
// The system services whose answers a diagnostics report carries as they come and that Linux does
// not have: the security assessment of an application, the extension registry's listings of
// file-system modules, the device-management enrolment, and the file-system framework's list of
// installed modules. Each is a small interface, so that the collector asks whatever the platform
// offers; the adapters here are Linux's: each answers in its "not available" form (a tool run that
// never started, with a text saying so, or an error in place of the list) and never makes up a
// fact.

#ifndef VARNEL_DIAGNOSTICS_DIAGNOSTICS_SERVICES_H_
#define VARNEL_DIAGNOSTICS_DIAGNOSTICS_SERVICES_H_

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Varnel/diagnostics/command.h"

namespace varnel {

// The system's security assessment of an application bundle (may it run, and why). Implementations
// may be used from any thread; none throws (but std::bad_alloc).
class SecurityAssessment {
 public:
  virtual ~SecurityAssessment() = default;
  // The assessment tool's run for the bundle at `bundle`, as Command::run gives it.
  virtual Command::Output assess(const std::filesystem::path& bundle,
                                 std::stop_token stop) const = 0;
};

// The system's registry of extensions, as its listing tool prints it. Implementations may be used
// from any thread; none throws (but std::bad_alloc).
class ExtensionRegistry {
 public:
  virtual ~ExtensionRegistry() = default;
  // The tool's listing of every registered file-system module.
  virtual Command::Output fileSystemModules(std::stop_token stop) const = 0;
  // The tool's answer for the module `bundleIdentifier` (every registration, with its path).
  virtual Command::Output module(std::string_view bundleIdentifier, std::stop_token stop) const = 0;
};

// The system's device-management enrolment. Implementations may be used from any thread; none
// throws (but std::bad_alloc).
class DeviceManagement {
 public:
  virtual ~DeviceManagement() = default;
  // The enrolment query's run.
  virtual Command::Output enrollment(std::stop_token stop) const = 0;
};

// The file-system framework's list of installed modules. Implementations may be used from any
// thread; none throws (but std::bad_alloc).
class FileSystemModuleCatalog {
 public:
  // One installed module as the framework reports it. Plain value.
  struct Module {
    std::string bundleID;
    std::string path;  // the file-system path of the module
    bool enabled = false;

    friend bool operator==(const Module&, const Module&) = default;
  };

  // Exactly one of the two holds a value: the modules, in the framework's order, or why the
  // framework could not list them. Plain value.
  struct Listing {
    std::optional<std::vector<Module>> modules;
    std::optional<std::string> error;

    friend bool operator==(const Listing&, const Listing&) = default;
  };

  virtual ~FileSystemModuleCatalog() = default;
  virtual Listing installed(std::stop_token stop) const = 0;
};

// The Linux adapter of all four: nothing is asked of the system, nothing is started.
class UnavailableDiagnosticsServices final : public SecurityAssessment,
                                             public ExtensionRegistry,
                                             public DeviceManagement,
                                             public FileSystemModuleCatalog {
 public:
  static constexpr std::string_view assessmentText =
      "security assessment is not available on this platform";
  static constexpr std::string_view registryText =
      "the extension registry is not available on this platform";
  static constexpr std::string_view deviceManagementText =
      "device management is not available on this platform";
  static constexpr std::string_view moduleListingText =
      "the list of installed file-system modules is not available on this platform";

  // {status -1, assessmentText, no data}.
  Command::Output assess(const std::filesystem::path& bundle, std::stop_token stop) const override;
  // {status -1, registryText, no data}, both.
  Command::Output fileSystemModules(std::stop_token stop) const override;
  Command::Output module(std::string_view bundleIdentifier, std::stop_token stop) const override;
  // {status -1, deviceManagementText, no data}.
  Command::Output enrollment(std::stop_token stop) const override;
  // No modules; the error moduleListingText.
  Listing installed(std::stop_token stop) const override;
};

}  // namespace varnel

#endif  // VARNEL_DIAGNOSTICS_DIAGNOSTICS_SERVICES_H_
